#pragma once

#include <QWidget>

// The strip behind a row's courseware bar, filled from the left as the package downloads.
class KLLessonProgressWidget : public QWidget
{
public:
    explicit KLLessonProgressWidget(QWidget* parent);
    // 0 to 1; repaints later.
    void setProgress(float progress);
    float getProgress() const { return progress; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float progress = 0.f;
};
