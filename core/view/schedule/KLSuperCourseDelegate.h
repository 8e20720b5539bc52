#pragma once

#include "KLSuperCourseInfo.h"

#include <QColor>
#include <QFont>
#include <QMap>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>

#include <QLabel>

// Draws the rows of the staff course list (number, times, course name, students, teacher, enter button),
// colours names by attendance status, shows small tooltips as the mouse moves, and reports presses on the
// course name (openLessonID) and the enter button (joinLessonID). Main thread only.
class KLSuperCourseDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // The cells of one row; an empty rectangle where a cell is absent.
    struct Cells
    {
        QRect num, time, courseName, firstStudent, secondStudent, teacher, join;
    };

    explicit KLSuperCourseDelegate(QObject* parent);
    ~KLSuperCourseDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    static Cells getRenderRect(const QRect& row, int studentCount);
    static QColor getNameColor(const QString& status);
    static QString getTooltipsSuffix(const QString& status);

    void showTooltips(const QString& text, const QPoint& point);
    void removeTooltips();
    void setParentWidget(QWidget* widget) { tipParent = widget; }
    QLabel* tooltip() const { return tipLabel; }
    int hoverLesson() const { return hoverLessonId; }

signals:
    void openLessonID(int lessonID);
    void joinLessonID(int lessonID);
    void updateLessonUI(int lessonID);

private:
    QFont textFont;
    QRect tipCell;
    QPointer<QWidget> tipParent;
    QPointer<QLabel> tipLabel;
    int hoverLessonId = 0;
};
