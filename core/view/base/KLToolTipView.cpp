/*
 * Implements a frameless, translucent tooltip that stores its text and a display deadline. The
 * deadline is measured with a replaceable clock. The owner polls isTimeOver() to decide when to
 * remove it.
 */
#include "KLToolTipView.h"

#include "ui_KLToolTipView.h"

#include <QDateTime>

namespace {

KLToolTipView::Clock& tooltipClock()
{
    static KLToolTipView::Clock c;
    return c;
}

qint64 now()
{
    // A set test clock replaces the system clock for every tooltip.
    return tooltipClock() ? tooltipClock()() : QDateTime::currentMSecsSinceEpoch();
}

} // namespace

void KLToolTipView::setClock(Clock c)
{
    tooltipClock() = std::move(c);
}

KLToolTipView::KLToolTipView(QWidget* parent) : QWidget(parent), m_ui(new Ui_KLToolTipView)
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

KLToolTipView::~KLToolTipView() = default;

void KLToolTipView::setText(const QString& text)
{
    m_text = text;
    m_ui->labelTips->setText(text);
}

void KLToolTipView::setDelay(const qint64& ms)
{
    m_duration = ms;
    m_start = now();
}

bool KLToolTipView::isTimeOver()
{
    // For example, with setDelay(3000) at time 1000 the tooltip is over from time 4000 on. A delay
    // of 0 is over at once.
    return now() - m_start >= m_duration;
}
