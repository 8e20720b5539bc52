#pragma once

#include <QDate>
#include <QWidget>

#include <memory>

class Ui_KLLessonDateItem;

// One day cell of the week strip: day of the month, weekday, and a badge (a teacher's lesson count or a
// student's dot).
class KLLessonDateItem : public QWidget
{
    Q_OBJECT
public:
    explicit KLLessonDateItem(QWidget* parent);
    ~KLLessonDateItem() override;

    void setDate(const QDate& date);
    QDate getDate() const { return date; }
    void setSelected(bool flag);
    bool isSelected() const { return selected; }
    void setLessonNum(int count);
    void setHasLesson(bool flag);

    Ui_KLLessonDateItem* form() const { return ui.get(); }

private:
    std::unique_ptr<Ui_KLLessonDateItem> ui;
    bool selected = false;
    QDate date;
};
