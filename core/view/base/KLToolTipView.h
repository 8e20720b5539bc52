#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class Ui_KLToolTipView;

// A small dark tooltip label shown over its parent for a while; its owner hides and deletes it once
// isTimeOver(). Main thread only.
class KLToolTipView : public QWidget
{
    Q_OBJECT
public:
    explicit KLToolTipView(QWidget* parent);
    ~KLToolTipView() override;

    void setText(const QString& text);
    const QString& text() const { return m_text; }
    // Display time in ms, counted from now.
    void setDelay(const qint64& ms);
    bool isTimeOver();

    // Test seam: the clock (ms since the epoch) the display time is measured with; null restores the
    // system clock.
    using Clock = std::function<qint64()>;
    static void setClock(Clock clock);

private:
    std::unique_ptr<Ui_KLToolTipView> m_ui;
    QString m_text;
    qint64 m_start = 0;    // ms since the epoch when the display time was set
    qint64 m_duration = 0; // ms
};
