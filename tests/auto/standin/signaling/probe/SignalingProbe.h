#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AgoraAPI;

// One callback of an AgoraAPI as the probe saw it.
struct ProbeEvent
{
    QString name;     // "onLoginSuccess"
    QStringList args; // the arguments in text form, numbers in decimal
    bool onMainThread = false;
    Qt::HANDLE thread = nullptr;
};

// Records every callback of one AgoraAPI on the main thread, for tests to wait on.
//
// Sets all fourteen callbacks of the instance (do it while the instance is logged out). The
// callbacks hand their events over through a guarded link that this probe cuts in its destructor,
// so an instance may outlive its probe; its callbacks then record nothing.
class SignalingProbe : public QObject
{
    Q_OBJECT

public:
    explicit SignalingProbe(AgoraAPI& api);
    ~SignalingProbe() override;

    QList<ProbeEvent> events() const { return m_events; }
    QList<ProbeEvent> events(const QString& name) const;
    // The arguments of every event of that name, in order.
    QList<QStringList> argsOf(const QString& name) const;
    int count(const QString& name) const;
    // True once an event of that name whose leading arguments equal args has been recorded.
    bool has(const QString& name, const QStringList& args = {}) const;
    bool waitFor(const QString& name, const QStringList& args = {}, int timeoutMs = 5000);
    // Runs the event loop until condition holds, checking it after each recorded event.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
    // The threads the callbacks ran on.
    QSet<Qt::HANDLE> threads() const;
    void clear() { m_events.clear(); }

Q_SIGNALS:
    void recorded();

private:
    struct Link;
    void record(const ProbeEvent& event);

    std::shared_ptr<Link> m_link;
    QList<ProbeEvent> m_events;
};
