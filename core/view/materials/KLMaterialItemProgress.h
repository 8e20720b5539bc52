#pragma once

#include <QWidget>

// The painted progress strip of a recording row: a light rounded track with the filled part over it.
// Main thread only.
class KLMaterialItemProgress : public QWidget
{
public:
    explicit KLMaterialItemProgress(QWidget* parent);
    ~KLMaterialItemProgress() override;

    // A fraction, 0 to 1; above 1 paints past the right edge, where the widget clips it.
    void setProgress(float progress);
    float progress() const { return m_progress; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_progress = 0.0f;
};
