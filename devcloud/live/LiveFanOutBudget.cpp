#include "LiveFanOutBudget.h"

#include "LivePeer.h"

LiveFanOutBudget::LiveFanOutBudget(QObject* parent) : QObject(parent) {}

LiveFanOutBudget::~LiveFanOutBudget() = default;

bool LiveFanOutBudget::spend(const QString& channel, qint64 deliveries)
{
    startPass();
    qint64& spent = m_spent[channel];
    spent += deliveries;
    m_peakSpent = qMax(m_peakSpent, spent);
    return spent >= kDeliveriesPerPass ||
           (spent >= kMinDeliveriesPerPass && m_passClock.isValid() && m_passClock.elapsed() >= kPassMs);
}

void LiveFanOutBudget::holdUntilNextPass(LivePeer* peer)
{
    if (peer == nullptr || m_heldSet.contains(peer))
        return;
    m_heldSet.insert(peer);
    m_held.append(peer);
    peer->holdReading();
    ++m_holds;
    startPass();
}

void LiveFanOutBudget::startPass()
{
    if (m_passQueued)
        return;
    m_passQueued = true;
    m_passClock.start();
    // Posted: it runs in the event loop's next pass, after the sockets that are ready in this one.
    QMetaObject::invokeMethod(this, &LiveFanOutBudget::nextPass, Qt::QueuedConnection);
}

void LiveFanOutBudget::nextPass()
{
    m_passQueued = false;
    m_spent.clear();
    QList<QPointer<LivePeer>> held;
    held.swap(m_held);
    m_heldSet.clear();
    // A peer resumed below may spend its channel's share again, which holds its channel's members again,
    // those not resumed yet included: they keep waiting, and go first in the next pass.
    QList<QPointer<LivePeer>> waited;
    QSet<LivePeer*> waitedSet;
    for (const QPointer<LivePeer>& peer : held) {
        if (peer.isNull())
            continue;
        if (m_heldSet.contains(peer.data())) {
            waited.append(peer);
            waitedSet.insert(peer.data());
            continue;
        }
        peer->resumeReading();
    }
    if (waited.isEmpty())
        return;
    for (const QPointer<LivePeer>& peer : qAsConst(m_held)) {
        if (!peer.isNull() && !waitedSet.contains(peer.data()))
            waited.append(peer);
    }
    m_held.swap(waited);
}
