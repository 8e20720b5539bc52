/*
 * Static helpers for the day lists: fill a list with one row widget per lesson, find rows and
 * cached lessons by lesson id, turn reply entries into students, read a request's lesson id and
 * hold back list rebuilds while a row's dialog is open. rebuild clears the list before filling it,
 * so rows returned by an earlier call belong to the items it removes. deferWhileModal uses the
 * owner's flag so that only one rebuild is queued per open dialog.
 */
#include "KLLessonRows.h"

#include "KLLessonListItem.h"
#include "KLRowModalScope.h"

#include "KLHttpRequest.h"
#include "MBEventDispatcher.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QStackedWidget>

#include <algorithm>

QVector<KLLessonListItem*> KLLessonRows::rebuild(QListWidget* list, QStackedWidget* stack, QWidget* hasCourse,
                                                 QWidget* noCourse, QVector<KLAppLessonInfo> lessons)
{
    // The old items go first; the rows are then made again from lessons.
    list->clear();
    stack->setCurrentWidget(lessons.isEmpty() ? noCourse : hasCourse);
    // stable_sort keeps lessons with equal startTime in their given order. lessons is taken by
    // value, so the caller's vector is not reordered.
    std::stable_sort(lessons.begin(), lessons.end(),
                     [](const KLAppLessonInfo& a, const KLAppLessonInfo& b) { return a.startTime < b.startTime; });
    QVector<KLLessonListItem*> rows;
    for (int i = 0; i < lessons.size(); ++i) {
        auto* row = new KLLessonListItem(list);
        auto* item = new QListWidgetItem();
        // The width is fixed at 820 and the height is the row's own height right after
        // construction.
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
        // Items without a lesson row widget give null from qobject_cast and are skipped.
        auto* row = qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
        if (row != nullptr && row->getInfo().tchLessonId == tchLessonId)
            return row;
    }
    return nullptr;
}

// The pointer points into cache's vectors, so it is only usable until that map or day vector
// changes.
KLAppLessonInfo* KLLessonRows::lessonOf(QMap<QDate, QVector<KLAppLessonInfo>>& cache, int tchLessonId)
{
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        for (KLAppLessonInfo& info : it.value()) {
            if (info.tchLessonId == tchLessonId)
                return &info;
        }
    }
    return nullptr;
}

KLAppUserInfo KLLessonRows::studentOf(const QJsonObject& student)
{
    KLAppUserInfo user;
    user.role = 1;
    user.id = student.value(QStringLiteral("id")).toInt();
    // Id 5 gives uid 41, the same formula doJoinClass uses for the students it puts in a room.
    user.uid = user.id * 8 + 1;
    user.avatarUrl = student.value(QStringLiteral("profilePictureUrl")).toString();
    user.name = student.value(QStringLiteral("englishName")).toString();
    user.age = student.value(QStringLiteral("age")).toInt();
    return user;
}

int KLLessonRows::requestLessonId(QObject* sender)
{
    auto* request = qobject_cast<KLHttpRequest*>(sender);
    // A request whose user data is missing or not numeric also gives 0.
    return request != nullptr ? request->getUserData().toInt() : 0;
}

bool KLLessonRows::deferWhileModal(QObject* context, bool& waiting, const std::function<void()>& rebuild)
{
    // With no dialog open the caller rebuilds at once.
    if (!KLRowModalScope::isOpen())
        return false;
    // While a run is already queued, later calls only return true, so rebuild runs once however
    // often it was asked for.
    if (!waiting) {
        waiting = true;
        // waiting lives in context, and the work is dropped with context.
        bool* flag = &waiting;
        KLRowModalScope::runWhenClosed(context, [flag, rebuild] {
            *flag = false;
            rebuild();
        });
    }
    return true;
}

QString KLLessonRows::loadFailedText()
{
    return QCoreApplication::translate("QObject", "The lessons could not be loaded, please refresh or log in again");
}

void KLLessonRows::showLoadFailed()
{
    // A fixed text: what the server said goes to the log only, never into the tooltip's rich-text label.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_SHOW_TOOLTIPS"), MBAny(loadFailedText()));
}
