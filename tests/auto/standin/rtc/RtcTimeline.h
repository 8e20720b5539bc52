#pragma once

#include <QByteArray>
#include <QMutex>
#include <QVariantList>
#include <QVector>
#include <QtGlobal>

#include <functional>

// One engine's callbacks in the order they came, from whichever thread made them. Tests wait on
// it from the main thread (which keeps running its event loop, so an in-process service works).
struct RtcEvent
{
    qint64 seq = -1;
    QByteArray name;
    QVariantList args;
    Qt::HANDLE thread = nullptr;
};

class RtcTimeline
{
public:
    // The first open of a file starts a media judge, which may take up to its 60-s start limit on a
    // loaded machine, then 8 s a file.
    static constexpr int kWaitMs = 75000;

    void record(const QByteArray& name, const QVariantList& args = QVariantList());

    // Events named name (every event when empty) after sequence number afterSeq, in order.
    QVector<RtcEvent> events(const QByteArray& name = QByteArray(), qint64 afterSeq = -1) const;
    int count(const QByteArray& name, qint64 afterSeq = -1) const;
    // The sequence number the next event will get.
    qint64 nextSeq() const;

    // Waits (running the event loop) for an event named name after afterSeq that satisfies
    // match; the event, or one with seq -1 on time-out.
    RtcEvent waitFor(const QByteArray& name, const std::function<bool(const RtcEvent&)>& match = nullptr,
                     qint64 afterSeq = -1, int timeoutMs = kWaitMs) const;

private:
    mutable QMutex m_mutex;
    QVector<RtcEvent> m_events;
};
