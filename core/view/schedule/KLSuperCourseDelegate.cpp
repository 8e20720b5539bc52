/*
 * Paints each row of the staff course list as fixed cells and turns mouse input over those cells
 * into signals and tooltips. getRenderRect is the single place that lays out the cells; paint and
 * editorEvent both call it with the row's rectangle and student count, so hit tests match what is
 * drawn. Names are coloured by status through getNameColor, and tooltips show the readable status
 * text from statusNames. Hover state is held in hoverLessonId and tipCell: hoverLessonId picks the
 * button colour, and tipCell keeps one tooltip label alive while the mouse stays inside one cell.
 */
#include "KLSuperCourseDelegate.h"

#include <QDateTime>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace {

// Maps server status keys to the Chinese text shown in tooltips. A key not listed gives an empty
// suffix.
const QMap<QString, QString>& statusNames()
{
    static const QMap<QString, QString> names = {{QStringLiteral("wait"), QStringLiteral("等待上课")},
                                                 {QStringLiteral("inclass"), QStringLiteral("正在上课")},
                                                 {QStringLiteral("temp_leave"), QStringLiteral("上课离开")},
                                                 {QStringLiteral("normal"), QStringLiteral("正常上课")},
                                                 {QStringLiteral("absent"), QStringLiteral("缺席")},
                                                 {QStringLiteral("leaveEarly"), QStringLiteral("早退")},
                                                 {QStringLiteral("teacher_ask_leave"), QStringLiteral("教师提前请假")},
                                                 {QStringLiteral("teacher_on_leave"), QStringLiteral("教师临时请假")},
                                                 {QStringLiteral("cancel"), QStringLiteral("课程取消")},
                                                 {QStringLiteral("late"), QStringLiteral("教师迟到")},
                                                 {QStringLiteral("student_ask_leave"), QStringLiteral("学生提前请假")},
                                                 {QStringLiteral("student_on_leave"), QStringLiteral("学生临时请假")},
                                                 {QStringLiteral("student_absent"), QStringLiteral("学生缺席")}};
    return names;
}

QString timeText(qint64 ms)
{
    // Start and end stamps are shown as local 24-hour "hh:mm".
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("hh:mm"));
}

QString studentText(const KLSuperUserInfo& student)
{
    // Example: englishName "Amy", name "A", consultant "B" gives "Amy(A)-(B)".
    return QStringLiteral("%1(%2)-(%3)").arg(student.englishName, student.name, student.studyConsultantName);
}

} // namespace

KLSuperCourseDelegate::KLSuperCourseDelegate(QObject* parent) : QStyledItemDelegate(parent)
{
    textFont.setFamily(QStringLiteral("Microsoft YaHei"));
    textFont.setPixelSize(14);
}

KLSuperCourseDelegate::~KLSuperCourseDelegate()
{
    // The label may still be alive in its parent widget, so it is destroyed with the delegate.
    // QPointer gives null if it is already gone.
    delete tipLabel.data();
}

// Offsets are fixed pixels from the row's left edge; only the join cell follows the row's width.
// QRect(QPoint, QPoint) is inclusive, so left+20..left+69 is 50 px wide. With one student the cell
// is full height; with two it is split into rows top..top+31 and top+32..top+63. Any other count
// leaves both student cells null, so nothing is drawn there and no tooltip is shown. Example: a
// row 800 wide at x 0 puts the join cell at 680..779.
KLSuperCourseDelegate::Cells KLSuperCourseDelegate::getRenderRect(const QRect& row, int studentCount)
{
    Cells cells;
    const int top = row.top();
    const int left = row.left();
    cells.num = QRect(QPoint(left + 20, top), QPoint(left + 69, top + 64));
    cells.time = QRect(QPoint(left + 80, top), QPoint(left + 179, top + 64));
    cells.courseName = QRect(QPoint(left + 190, top), QPoint(left + 369, top + 64));
    if (studentCount == 1) {
        cells.firstStudent = QRect(QPoint(left + 380, top), QPoint(left + 629, top + 64));
    } else if (studentCount == 2) {
        cells.firstStudent = QRect(QPoint(left + 380, top), QPoint(left + 629, top + 31));
        cells.secondStudent = QRect(QPoint(left + 380, top + 32), QPoint(left + 629, top + 63));
    }
    cells.teacher = QRect(QPoint(left + 640, top), QPoint(left + 739, top + 64));
    cells.join = QRect(QPoint(left + row.width() - 120, top), QPoint(left + row.width() - 21, top + 64));
    return cells;
}

QColor KLSuperCourseDelegate::getNameColor(const QString& status)
{
    // Green for in class or normal attendance.
    if (status == QLatin1String("inclass") || status == QLatin1String("normal"))
        return QColor(0, 194, 82);
    // Any status containing "leave" (so also "leaveEarly" and the ask/on-leave kinds) or "cancel"
    // is amber.
    if (status.contains(QLatin1String("leave")) || status == QLatin1String("cancel"))
        return QColor(230, 177, 0);
    if (status == QLatin1String("wait"))
        return QColor(Qt::black);
    // Every other status, including absent, late and an empty string, is red.
    return QColor(0xFF, 0, 0);
}

QString KLSuperCourseDelegate::getTooltipsSuffix(const QString& status)
{
    return statusNames().value(status);
}

QSize KLSuperCourseDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Fixed row height of 65 px; the width follows the view.
    Q_UNUSED(index)
    return QSize(option.rect.width(), 65);
}

void KLSuperCourseDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The model hands the whole course through Qt::UserRole; an index without it gives a default
    // course with no students.
    const KLSuperCourseInfo course = index.data(Qt::UserRole).value<KLSuperCourseInfo>();
    const Cells cells = getRenderRect(option.rect, course.students.size());
    const int flags = Qt::AlignLeft | Qt::AlignVCenter;

    painter->setPen(Qt::black);
    painter->setFont(textFont);
    // Row numbers are 1-based display positions, so they follow the current search, not the
    // lesson.
    painter->drawText(cells.num, flags, QString::number(index.row() + 1));
    painter->drawText(cells.time, flags,
                      QStringLiteral("%1 - %2").arg(timeText(course.startTime), timeText(course.endTime)));

    if (course.isRegular()) {
        painter->setPen(QColor(0, 0, 255));
        QRect bounds;
        // drawText reports the bounds of the drawn text, so the underline is only as long as the
        // name, one pixel below it.
        painter->drawText(cells.courseName, flags, course.courseLessonName, &bounds);
        painter->drawLine(bounds.left(), bounds.bottom() + 1, bounds.right() + 1, bounds.bottom() + 1);
    } else {
        painter->setPen(Qt::black);
        painter->setFont(textFont);
        painter->drawText(cells.courseName, flags, course.courseLessonName);
    }

    if (!cells.firstStudent.isNull()) {
        painter->setPen(getNameColor(course.students.at(0).studentStatus));
        painter->drawText(cells.firstStudent, flags, studentText(course.students.at(0)));
    }
    if (!cells.secondStudent.isNull()) {
        painter->setPen(getNameColor(course.students.at(1).studentStatus));
        painter->drawText(cells.secondStudent, flags, studentText(course.students.at(1)));
    }

    painter->setPen(getNameColor(course.teacherStatus));
    painter->drawText(cells.teacher, flags, course.teacherName);

    const QPoint centre = cells.join.center();
    // A 100×30 button centred in the join cell; it is darker green while the mouse is over this
    // row's button.
    const QRect button(QPoint(centre.x() - 50, centre.y() - 15), QPoint(centre.x() + 49, centre.y() + 14));
    const QColor fill = hoverLessonId == course.lessonId ? QColor(0x01, 0xB0, 0x4C) : QColor(0, 194, 82);
    // save/restore keeps the antialiasing and brush from affecting the text drawn after it.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(fill);
    painter->setBrush(fill);
    painter->drawRoundedRect(button, 2, 2);
    painter->restore();
    QFont buttonFont = textFont;
    buttonFont.setPixelSize(12);
    painter->setFont(buttonFont);
    painter->setPen(Qt::white);
    painter->drawText(button, Qt::AlignCenter, QStringLiteral("进入课堂"));
}

bool KLSuperCourseDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index)
{
    Q_UNUSED(model)
    if (event == nullptr)
        return true;
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseMove &&
        event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonDblClick)
        return true;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pos = mouse->localPos().toPoint();
    const KLSuperCourseInfo course = index.data(Qt::UserRole).value<KLSuperCourseInfo>();
    // The same layout as paint, so a click hits the same cell the user sees.
    const Cells cells = getRenderRect(option.rect, course.students.size());

    // A press on the name opens the course and a press on the button joins it; a press anywhere
    // else does nothing. Release and double-click are consumed without action.
    if (event->type() == QEvent::MouseButtonPress) {
        if (cells.courseName.contains(pos))
            emit openLessonID(course.lessonId);
        else if (cells.join.contains(pos))
            emit joinLessonID(course.lessonId);
        return true;
    }
    if (event->type() != QEvent::MouseMove)
        return true;

    // A full-height single-student cell puts the tooltip 48 px below its top; a half-height cell
    // puts it just below its bottom edge.
    const bool single = course.students.size() == 1;
    bool inTipCell = false;
    if (!cells.firstStudent.isNull() && cells.firstStudent.contains(pos)) {
        inTipCell = true;
        // tipCell remembers the cell whose tooltip is up, so further moves inside it keep the same
        // label and do not rebuild it.
        if (cells.firstStudent != tipCell) {
            tipCell = cells.firstStudent;
            const KLSuperUserInfo& student = course.students.at(0);
            const QPoint at(cells.firstStudent.left(),
                            single ? cells.firstStudent.top() + 48 : cells.firstStudent.bottom() + 1);
            showTooltips(student.phoneNum + QLatin1Char(' ') + getTooltipsSuffix(student.studentStatus), at);
        }
    }
    if (!cells.secondStudent.isNull() && cells.secondStudent.contains(pos)) {
        inTipCell = true;
        if (cells.secondStudent != tipCell) {
            tipCell = cells.secondStudent;
            const KLSuperUserInfo& student = course.students.at(1);
            showTooltips(student.phoneNum + QLatin1Char(' ') + getTooltipsSuffix(student.studentStatus),
                         QPoint(cells.secondStudent.left(), cells.secondStudent.bottom() + 1));
        }
    }
    // The hover id changes only on entering or leaving a button. Each change asks the owner to
    // repaint the row through updateLessonUI, which swaps the button colour.
    if (cells.join.contains(pos)) {
        if (hoverLessonId != course.lessonId) {
            hoverLessonId = course.lessonId;
            emit updateLessonUI(course.lessonId);
        }
    } else if (hoverLessonId != 0) {
        hoverLessonId = 0;
        emit updateLessonUI(course.lessonId);
    }
    if (cells.courseName.contains(pos)) {
        inTipCell = true;
        if (cells.courseName != tipCell) {
            tipCell = cells.courseName;
            showTooltips(QStringLiteral("id:%1").arg(course.lessonId),
                         QPoint(cells.courseName.left(), cells.courseName.top() + 48));
        }
    }
    if (cells.teacher.contains(pos)) {
        inTipCell = true;
        if (cells.teacher != tipCell) {
            tipCell = cells.teacher;
            showTooltips(getTooltipsSuffix(course.teacherStatus),
                         QPoint(cells.teacher.left(), cells.teacher.top() + 48));
        }
    }
    // Over a cell without a tooltip, such as the number, time or button, the label is removed.
    if (!inTipCell)
        removeTooltips();
    return true;
}

void KLSuperCourseDelegate::showTooltips(const QString& text, const QPoint& point)
{
    // At most one label exists: the old one is deleted later, not at once, because this may run
    // inside its event handling.
    if (tipLabel)
        tipLabel->deleteLater();
    auto* label = new QLabel(tipParent);
    // The label lets the mouse through, so moves keep reaching the view beneath it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Phone numbers and lesson ids from the server: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("QLabel{font:bold 16px \"微软雅黑\";background:white;border:1px solid grey;"
                                        "border-radius:3px;padding:5px;color:grey;}"));
    label->setText(text);
    label->adjustSize();
    label->move(point);
    label->show();
    // Held in a QPointer, so it reads null once Qt has deleted the label.
    tipLabel = label;
}

void KLSuperCourseDelegate::removeTooltips()
{
    if (tipLabel)
        tipLabel->deleteLater();
    // Cleared at once, so tooltip() reports null even before the deferred delete runs.
    tipLabel = nullptr;
}
