/*
 * Stores one engine's events in arrival order behind a mutex, so engine threads can record while
 * the test thread reads or waits. An event's seq is its index in the list. afterSeq arguments
 * therefore select a suffix, and nextSeq()-1 marks "everything so far".
 */
#include "RtcTimeline.h"

#include <QMutexLocker>
#include <QTest>
#include <QThread>

void RtcTimeline::record(const QByteArray& name, const QVariantList& args)
{
    QMutexLocker lock(&m_mutex);
    // Seq is taken from the size under the lock, so numbers are dense and unique even when threads
    // record at once.
    m_events.append({qint64(m_events.size()), name, args, QThread::currentThreadId()});
}

QVector<RtcEvent> RtcTimeline::events(const QByteArray& name, qint64 afterSeq) const
{
    QMutexLocker lock(&m_mutex);
    QVector<RtcEvent> result;
    // Reading starts at afterSeq+1, clamped at 0; afterSeq -1 means from the start, and an
    // afterSeq at or past the end gives an empty list.
    for (qint64 i = std::max<qint64>(0, afterSeq + 1); i < m_events.size(); ++i) {
        if (name.isEmpty() || m_events.at(int(i)).name == name)
            result.append(m_events.at(int(i)));
    }
    return result;
}

int RtcTimeline::count(const QByteArray& name, qint64 afterSeq) const
{
    // Copies the matching events only to count them.
    return events(name, afterSeq).size();
}

qint64 RtcTimeline::nextSeq() const
{
    QMutexLocker lock(&m_mutex);
    return m_events.size();
}

RtcEvent RtcTimeline::waitFor(const QByteArray& name, const std::function<bool(const RtcEvent&)>& match,
                              qint64 afterSeq, int timeoutMs) const
{
    // Stays default-constructed, seq -1, unless a match is found before the time-out.
    RtcEvent found;
    (void)QTest::qWaitFor(
        [&] {
            // Each poll rescans all matching events after afterSeq and takes the earliest that
            // satisfies match. A null match accepts the first one.
            for (const RtcEvent& event : events(name, afterSeq)) {
                if (!match || match(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}
