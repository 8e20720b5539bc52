/*
 * Answers tests' questions about the events recorded so far by scanning m_events in recording
 * order and filtering by name, and waits for events by running the event loop. record() appends an
 * event and then emits recorded(), and waitUntil() listens for that signal to know when to check
 * its condition again.
 */
#include "TestEventLog.h"

#include <QElapsedTimer>
#include <QSignalSpy>

QList<TestEvent> TestEventLog::events(const QString& name) const
{
    QList<TestEvent> found;
    for (const TestEvent& event : m_events) {
        if (event.name == name) {
            found.append(event);
        }
    }
    return found;
}

QStringList TestEventLog::names() const
{
    QStringList found;
    for (const TestEvent& event : m_events) {
        found.append(event.name);
    }
    return found;
}

QList<QStringList> TestEventLog::argsOf(const QString& name) const
{
    QList<QStringList> found;
    for (const TestEvent& event : m_events) {
        if (event.name == name) {
            found.append(event.args);
        }
    }
    return found;
}

// Counts the events of that name, using argsOf() to collect them.
int TestEventLog::count(const QString& name) const
{
    return argsOf(name).size();
}

bool TestEventLog::has(const QString& name, const QStringList& args) const
{
    for (const TestEvent& event : m_events) {
        // Only the leading arguments are compared. For example, args {"a"} matches an event with
        // {"a","b"}, and empty args match any event of that name. An event with fewer arguments
        // than asked for never matches.
        if (event.name == name && event.args.mid(0, args.size()) == args) {
            return true;
        }
    }
    return false;
}

bool TestEventLog::waitFor(const QString& name, const QStringList& args, int timeoutMs)
{
    return waitUntil([&] { return has(name, args); }, timeoutMs);
}

bool TestEventLog::waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    // An event loop rather than QTest::qWaitFor, whose sleeps between polls would slow every round
    // trip through a service running on this thread.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        // The time left is counted from the first check. With a 5000 ms timeout and 1200 ms gone,
        // the next wait is at most 3800 ms.
        const qint64 remainingMs = timeoutMs - elapsed.elapsed();
        if (remainingMs <= 0) {
            return false;
        }
        // Events are recorded only while the loop below runs, so none is missed in between.
        QSignalSpy spy(this, &TestEventLog::recorded);
        // Returns at the first recorded event or at the timeout. Either way the loop checks the
        // condition again.
        spy.wait(static_cast<int>(remainingMs));
    }
    return true;
}

QSet<Qt::HANDLE> TestEventLog::threads() const
{
    QSet<Qt::HANDLE> found;
    for (const TestEvent& event : m_events) {
        found.insert(event.thread);
    }
    return found;
}

void TestEventLog::record(const TestEvent& event)
{
    // The event is appended before the signal, so a waiting condition already sees it.
    m_events.append(event);
    Q_EMIT recorded();
}
