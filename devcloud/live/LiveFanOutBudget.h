#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class LivePeer;

// Shares the live service's thread between channels. A message relayed to a channel costs the service a
// queue entry and a write for each member, so a crowd whose members all send within their own limits
// asks of the thread the square of its size; read as fast as it arrives, it would hold every other
// channel's messages back behind it (and queue far more than its receivers take).
//
// Each channel may be relayed kDeliveriesPerPass messages-to-a-member in one pass of the event loop.
// Past that, its members' reading is held until the next pass (LiveSocket::holdReading): what they send
// meanwhile waits in the kernel, which slows them down as a slow service would. The next pass resumes
// them, those not served in the pass before first, so every member gets its turn. A pass thus spends on a
// channel at most its share and the relay of one more message, whatever the size of the crowd, and the
// messages of other channels are read and relayed in every pass.
//
// Lives on the live service's thread.
class LiveFanOutBudget : public QObject
{
    Q_OBJECT
public:
    explicit LiveFanOutBudget(QObject* parent = nullptr);
    ~LiveFanOutBudget() override;

    // channel (any key naming it) was relayed deliveries messages-to-a-member; true when it has spent its
    // share of this pass, and its members are to wait for the next (holdUntilNextPass).
    bool spend(const QString& channel, qint64 deliveries);
    // What peer sends is not read again before the next pass.
    void holdUntilNextPass(LivePeer* peer);
    // Times a member's reading was held, and the most one channel was relayed in one pass, for the
    // service's figures.
    quint64 holdCount() const { return m_holds; }
    qint64 peakSpentPerPass() const { return m_peakSpent; }

    static constexpr qint64 kDeliveriesPerPass = 10000;
    // A share is also spent once the pass has lasted kPassMs and the channel had kMinDeliveriesPerPass: on a
    // slow or loaded machine 10,000 relays take the thread far longer than on a fast one (half a second in a
    // sanitizer build beside other work), and every other channel waits for them. A crowd of any size still
    // gets a message to every member of it each pass.
    static constexpr qint64 kPassMs = 20;
    static constexpr qint64 kMinDeliveriesPerPass = 256;

private:
    void startPass();
    void nextPass();

    QHash<QString, qint64> m_spent; // this pass, by channel
    QList<QPointer<LivePeer>> m_held; // in the order they are resumed
    QSet<LivePeer*> m_heldSet;
    bool m_passQueued = false;
    QElapsedTimer m_passClock; // since this pass's first relay
    quint64 m_holds = 0;
    qint64 m_peakSpent = 0;
};
