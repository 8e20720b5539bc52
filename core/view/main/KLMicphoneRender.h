#pragma once

#include <QWidget>

// The microphone level bar of the device test: a row of 4-px bars with 4-px gaps, the first
// width / 8 * level of them lit in purple, the rest grey. Main thread only.
class KLMicphoneRender : public QWidget
{
    Q_OBJECT
public:
    explicit KLMicphoneRender(QWidget* parent);

    // 1.0 lights every bar (so does more); 0 or less lights none. Schedules a repaint.
    void setLevel(double level);
    double level() const { return m_level; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_level = 0.0;
};
