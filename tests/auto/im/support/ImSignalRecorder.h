#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class HYLiveImClientObject;
class HYLiveImObject;

// One signal as the recorder saw it.
struct ImEvent
{
    QString name;     // "onLoginSuccess"
    QStringList args; // the arguments in text form ("true"/"false" for bools)
    bool onMainThread = false;
};

// Records the signals of messaging engines and of the signalling client on one timeline.
//
// Signals emitted on the main thread are recorded at once (so a test can tell what came within a
// call); those of other threads are handed over queued through a link that the destructor cuts,
// so the process-wide client may outlive the recorder.
class ImSignalRecorder : public QObject
{
    Q_OBJECT

public:
    ImSignalRecorder();
    ~ImSignalRecorder() override;

    void watch(HYLiveImObject& engine);
    void watch(HYLiveImClientObject& client);

    QList<ImEvent> events() const { return m_events; }
    QStringList names() const;
    QList<QStringList> argsOf(const QString& name) const;
    int count(const QString& name) const;
    // True once an event of that name whose leading arguments equal args has been recorded.
    bool has(const QString& name, const QStringList& args = {}) const;
    bool waitFor(const QString& name, const QStringList& args = {}, int timeoutMs = 5000);
    // Runs the event loop until condition holds, checking it after each recorded event.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
    void clear() { m_events.clear(); }

Q_SIGNALS:
    void recorded();

private:
    struct Link;
    // Records the signal's arguments under name.
    template <typename Sender, typename... Args>
    void hook(Sender& sender, void (Sender::*signal)(Args...), const char* name);
    void record(const ImEvent& event);

    std::shared_ptr<Link> m_link;
    QList<ImEvent> m_events;
};
