#include "KLLessonRows.h"

#include "KLLessonListItem.h"

#include <QListWidget>
#include <QStackedWidget>

#include <algorithm>

QVector<KLLessonListItem*> KLLessonRows::rebuild(QListWidget* list, QStackedWidget* stack, QWidget* hasCourse,
                                                 QWidget* noCourse, QVector<KLAppLessonInfo> lessons)
{
    list->clear();
    stack->setCurrentWidget(lessons.isEmpty() ? noCourse : hasCourse);
    std::stable_sort(lessons.begin(), lessons.end(),
                     [](const KLAppLessonInfo& a, const KLAppLessonInfo& b) { return a.startTime < b.startTime; });
    QVector<KLLessonListItem*> rows;
    for (int i = 0; i < lessons.size(); ++i) {
        auto* row = new KLLessonListItem(list);
        auto* item = new QListWidgetItem();
        item->setSizeHint(QSize(820, row->height()));
        row->setInfo(lessons.at(i));
        list->insertItem(i, item);
        list->setItemWidget(item, row);
        rows.append(row);
    }
    return rows;
}

KLLessonListItem* KLLessonRows::rowOf(QListWidget* list, int tchLessonId)
{
    for (int i = 0; i < list->count(); ++i) {
        auto* row = qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
        if (row != nullptr && row->getInfo().tchLessonId == tchLessonId)
            return row;
    }
    return nullptr;
}
