/*
 * A day cell of the week strip. It holds a date label and a weekday label whose text depends on
 * the role, a selected or unselected label style, and one badge label that carries either a count
 * or an empty mark.
 */
#include "KLLessonDateItem.h"

#include "KLWeekCalendar.h"
#include "ui_KLLessonDateItem.h"

#include "KLAppConfig.h"

KLLessonDateItem::KLLessonDateItem(QWidget* parent) : QWidget(parent), ui(new Ui_KLLessonDateItem)
{
    ui->setupUi(this);
    // Empty until the week is known: the form's sample day is no date.
    ui->labelDate->clear();
    ui->labelWeek->clear();
    ui->label->hide();
}

KLLessonDateItem::~KLLessonDateItem() = default;

void KLLessonDateItem::setDate(const QDate& value)
{
    date = value;
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    ui->labelWeek->setText(KLWeekCalendar::weekdayText(date, role));
    ui->labelDate->setText(KLWeekCalendar::dayText(date));
}

void KLLessonDateItem::setSelected(bool flag)
{
    selected = flag;
    // Only the label colour differs between the two states.
    ui->rootView->setStyleSheet(
        flag ? QStringLiteral("QLabel{outline : none;font:16px \"微软雅黑\" ;color:white;background:transparent;}")
             : QStringLiteral("QLabel{outline : none;font:16px \"微软雅黑\" ;color:#8c8c8c;background:transparent;}"));
}

void KLLessonDateItem::setLessonNum(int count)
{
    // A count of 0 hides the badge instead of showing "0".
    ui->label->setText(QString::number(count));
    ui->label->setVisible(count != 0);
}

void KLLessonDateItem::setHasLesson(bool flag)
{
    // The same label without text serves as a mark, shown only when flag is set.
    ui->label->setText(QString());
    ui->label->setVisible(flag);
}
