#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// One callback or signal as a test saw it.
struct TestEvent
{
    QString name;     // "onLoginSuccess"
    QStringList args; // the arguments in text form
    bool onMainThread = false;
    Qt::HANDLE thread = nullptr;
};

// A timeline of events recorded on the main thread, for tests to query and wait on.
class TestEventLog : public QObject
{
    Q_OBJECT

public:
    QList<TestEvent> events() const { return m_events; }
    QList<TestEvent> events(const QString& name) const;
    QStringList names() const;
    // The arguments of every event of that name, in order.
    QList<QStringList> argsOf(const QString& name) const;
    int count(const QString& name) const;
    // True once an event of that name whose leading arguments equal args has been recorded.
    bool has(const QString& name, const QStringList& args = {}) const;
    bool waitFor(const QString& name, const QStringList& args = {}, int timeoutMs = 5000);
    // Runs the event loop until condition holds, checking it after each recorded event.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
    // The threads the events came from.
    QSet<Qt::HANDLE> threads() const;
    void clear() { m_events.clear(); }

Q_SIGNALS:
    void recorded();

protected:
    // Main thread only.
    void record(const TestEvent& event);

private:
    QList<TestEvent> m_events;
};
