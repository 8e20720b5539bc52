/*
 * Counts class-message events per sender and per kind of event, and writes one log line per sender
 * at the end of each interval. The first count after a flush opens an interval and starts the
 * single-shot timer. The interval is closed by flush, which logs and clears the tallies. flush
 * runs on the timer's timeout, from a later count whose interval is over, or when leaveClass ends
 * a class. Sender and kind texts pass through KLAgoraLogText before they become keys, so received
 * text cannot start a forged log line.
 */
#include "KLAgoraTrafficLog.h"

#include "KLAgoraLogText.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace {

// Shared keys for what goes beyond kMaxSenders senders or kMaxKindsPerSender kinds of one sender;
// they hold no received text.
const QString kOtherSenders = QStringLiteral("other senders");
const QString kOtherKinds = QStringLiteral("other kinds");

QString field(const QString& text)
{
    return KLAgoraLogText::escaped(text, KLAgoraLogText::kFieldChars);
}

} // namespace

KLAgoraTrafficLog::KLAgoraTrafficLog() : timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &KLAgoraTrafficLog::flush);
}

KLAgoraTrafficLog& KLAgoraTrafficLog::instance()
{
    static KLAgoraTrafficLog log;
    return log;
}

void KLAgoraTrafficLog::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void KLAgoraTrafficLog::setIntervalMs(qint64 newIntervalMs)
{
    intervalMs = newIntervalMs;
}

qint64 KLAgoraTrafficLog::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void KLAgoraTrafficLog::received(const QString& sender, const QString& type, const QString& kind, int bytes)
{
    QString what = QStringLiteral("received ") + field(type);
    if (!kind.isEmpty())
        what += QLatin1Char(' ') + field(kind);
    count(sender, what, bytes);
}

void KLAgoraTrafficLog::refused(const QString& sender, const QString& why)
{
    count(sender, QStringLiteral("refused ") + why, 0);
}

// A negative uid is logged as the transports show it: -1 becomes 4294967295.
void KLAgoraTrafficLog::refused(int sender, const QString& why)
{
    // Unsigned, as the transports name the uid.
    refused(QString::number(quint32(sender)), why);
}

void KLAgoraTrafficLog::overBudget(const QString& sender, int bytes)
{
    count(sender, QStringLiteral("dropped unread over the sender's budget"), bytes);
}

QString KLAgoraTrafficLog::eventText(Event event)
{
    switch (event) {
    case Event::JoinedMedia: return QStringLiteral("joined the media channel");
    case Event::LeftMedia: return QStringLiteral("left the media channel");
    case Event::MicrophoneMuted: return QStringLiteral("muted the microphone");
    case Event::MicrophoneUnmuted: return QStringLiteral("unmuted the microphone");
    case Event::CameraMuted: return QStringLiteral("turned the camera off");
    case Event::CameraUnmuted: return QStringLiteral("turned the camera on");
    case Event::AudioLevel: return QStringLiteral("audio level");
    case Event::JoinedSignalling: return QStringLiteral("joined the signalling channel");
    case Event::LeftSignalling: return QStringLiteral("left the signalling channel");
    }
    return QString();
}

void KLAgoraTrafficLog::event(const QString& sender, Event event)
{
    count(sender, eventText(event), 0);
}

void KLAgoraTrafficLog::count(const QString& sender, const QString& what, int bytes)
{
    const qint64 nowMs = now();
    // A clock set back before the interval's start also ends the interval, rather than leaving it
    // open until the clock catches up.
    if (counting && (nowMs - intervalStartMs >= intervalMs || nowMs < intervalStartMs))
        flush();
    if (!counting) {
        counting = true;
        intervalStartMs = nowMs;
        timer->start(int(intervalMs));
    }
    QString senderKey = field(sender);
    // A sender not yet tracked once kMaxSenders are is counted under kOtherSenders; a new kind of
    // a sender that already has kMaxKindsPerSender kinds goes to kOtherKinds.
    if (!tallies.contains(senderKey) && tallies.size() >= kMaxSenders)
        senderKey = kOtherSenders;
    Kinds& kinds = tallies[senderKey];
    Tally& tally = kinds.contains(what) || kinds.size() < kMaxKindsPerSender ? kinds[what] : kinds[kOtherKinds];
    ++tally.count;
    tally.bytes += bytes;
}

void KLAgoraTrafficLog::flush()
{
    // Stopped first, so no timeout fires while nothing is counted; the next count restarts it for
    // a fresh interval.
    timer->stop();
    if (!counting)
        return;
    // Rounded up to whole seconds: 1500 ms read as 2 s, 0 ms as 0 s, and a clock set back as 0 s.
    const qint64 seconds = (std::max<qint64>(now() - intervalStartMs, 0) + 999) / 1000;
    counting = false;
    for (auto sender = tallies.cbegin(); sender != tallies.cend(); ++sender) {
        QStringList parts;
        for (auto kind = sender->cbegin(); kind != sender->cend(); ++kind) {
            QString part = QStringLiteral("%1 x%2").arg(kind.key(), QString::number(kind->count));
            // Refusals and events carry 0 bytes, so their parts show only the count.
            if (kind->bytes > 0)
                part += QStringLiteral(" (%1 bytes)").arg(kind->bytes);
            parts << part;
        }
        // One pass of arg(): a "%1" in a received type stays text.
        qInfo().noquote() << QStringLiteral("class messages of %1 in %2 s: %3")
                                 .arg(sender.key(), QString::number(seconds), parts.join(QStringLiteral("; ")));
    }
    tallies.clear();
}

// Ends the interval without writing anything: the counts are lost.
void KLAgoraTrafficLog::discard()
{
    timer->stop();
    counting = false;
    tallies.clear();
}
