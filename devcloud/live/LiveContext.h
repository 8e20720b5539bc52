#pragma once

#include "LiveFanOutBudget.h"
#include "LiveTokens.h"

#include <QString>
#include <QtGlobal>

#include <functional>

// State the two endpoints of the live service share: the credential checker, the clock and the
// limits and counters the service exposes. Owned by LiveService; used on its thread only.
struct LiveContext
{
    explicit LiveContext(const QByteArray& secret) : tokens(secret) {}

    LiveTokens tokens;
    std::function<qint64()> nowSecs;
    // Whether a live uid may be in a channel (media or signalling); empty admits everyone.
    std::function<bool(const QString& channel, quint32 uid)> admits;
    // Each channel's share of a pass of the event loop, on either endpoint: a crowd's stream messages,
    // levels, mutes and frames on the media endpoint cost the thread as its channel messages on signalling do.
    LiveFanOutBudget fanOut;

    // Video frames wait for a receiver in a slot per sender, the newest replacing the one before
    // (LiveSocket), and one is begun only when the receiver's socket has nothing else waiting and at
    // most this many bytes of messages wait after it: one frame of a class camera (640x360 I420).
    // Messages go first then, as a frame missed is superseded by the next and a message is not. A
    // receiver that is behind holds one frame under way at most, and the slots' frames are one buffer
    // per frame, however many receivers wait for it.
    qint64 videoBacklogLimitBytes = 640 * 360 * 3 / 2;
    // Beyond this a receiver is closed: what it is sent then cannot be dropped (presence, stream and
    // channel messages, answers to its own requests), and it is not reading. A receiver that reads has
    // far less waiting: a frame under way (at most the codec's 4 MB payload, counted once for all its
    // receivers), and what the senders' byte limit lets through, 1 MB at once from each sender. 16 MB keeps a member
    // that floods its own connections without reading them (one on each endpoint) at 32 MB of the service's memory.
    qint64 hardBacklogLimitBytes = 16 * 1024 * 1024;
    // Beyond this in total, over all connections, the connections holding the most are dropped until
    // it is under again (LiveBacklog): one address may open 128 connections, and 128 times the bound
    // above is 2 GB. A class that reads holds a few megabytes at most (its cameras' frames, once each,
    // whatever number of receivers are behind, and at most the byte burst of a sender that sends much
    // for each of 12 receivers), so 32 MB leaves room for a few such classes and keeps the service
    // under 100 MB however many stop reading.
    qint64 totalBacklogLimitBytes = 32 * 1024 * 1024;

    // Monotonic milliseconds for the send limits; tests inject their own.
    std::function<qint64()> nowMs;
    // Channel, peer and stream messages one sender may have relayed, on each endpoint (the account on
    // the signalling endpoint, the uid in its channel on the media one): a burst of
    // sendBurst at once, then sendPerSecond a second; beyond that they are dropped and the sender is
    // told (SendLimited). A class's busiest legitimate senders, as the client sends:
    // - a teacher drawing fast: one message per finished stroke or text, at most about 10 a second
    //   (a stroke takes a press, a move and a release), plus page turns and chat lines, a few a second;
    // - a late joiner: every member that sees it join sends it the class state, the teacher up to
    //   2 x 13 microphone and drawing rights of a class of 13, a hand-up and 4 catch-up answers
    //   (state, page, drawing layer, medium), about 33 messages; a class whose 12 students come back
    //   together after a network cut costs the teacher 12 x 33, about 400 at once; their requests
    //   are 2 each;
    // - answers to catch-up requests are sent once per request (page requests at most once a second
    //   per requester).
    // So a burst of 500 and 50 a second pass all of them with room to spare, while a member that
    // floods reaches every other member with at most 50 messages a second, which costs a client
    // little; a hosted service limits a sender to about as many.
    int sendPerSecond = 50;
    int sendBurst = 500;
    // The bytes of those messages, limited the same way, so what one sender makes the service send each
    // receiver fits a receiver that reads 100 KB a second: 40 KB a second on each endpoint (a member
    // may send on both), so a flooding sender leaves each receiver 20 KB a second for everything else,
    // and a burst of 1 MB, which a receiver at 100 KB a second takes in ten seconds. A class's senders
    // stay far under it: a teacher's strokes and page turns are under 1 KB each, 10 a second at most;
    // the ~400 messages of a late joiner's catch-up are a few hundred KB; a message's body is 64 KB at
    // most. Beyond it messages are dropped as beyond sendPerSecond, and counted there.
    int sendBytesPerSecond = 40 * 1024;
    int sendByteBurst = 1024 * 1024;
    quint64 messagesOverLimit = 0;
    // Of messagesOverLimit, those dropped for their bytes.
    quint64 messagesOverByteLimit = 0;

    // What a member's state makes the service tell the others, per sender on each endpoint: its joins
    // and leaves of a channel, its mutes, its audio level. The sender is the member the service
    // vouches for, in all its channels at once: the account on the signalling endpoint, the uid on
    // the media one (not the uid in each channel: a member that hops between channels, or joins again,
    // does not get a fresh budget). Beyond the figures below only the newest state of each waits and
    // goes when the sender's bucket has refilled (LiveStateLimiter), so the others always learn the
    // last one; a member that floods reaches each other member with at most these many a second. A class's busiest
    // legitimate senders, as the client and its stand-ins send:
    // - joins and leaves: a member enters once; a member whose network drops and comes back costs a
    //   leave and a join, and the media stand-in tries to join again every 500 ms, so a link that
    //   keeps failing makes at most about 4 a second (only a join that succeeds, and its drop, reach
    //   the others); a login that replaces an older one leaves and joins once; a whole class that
    //   comes back together is 12 senders of 2 each. A burst of 20 and 5 a second pass all of them.
    int presencePerSecond = 5;
    int presenceBurst = 20;
    // - mutes: a member switches its microphone or camera by hand, or its client does at the
    //   teacher's command, one change each; a join that replaces an older connection may add one.
    //   The stand-in sends only changes. A burst of 20 and 10 a second pass several clicks a second.
    int mutePerSecond = 10;
    int muteBurst = 20;
    // - audio level: the media stand-in reports its microphone's level every 200 ms, 5 a second; a
    //   client whose timer fell behind may send a few at once. A burst of 10 and 10 a second.
    int levelPerSecond = 10;
    int levelBurst = 10;
    // Video frames one sender may have relayed: a camera makes 15 a second and the client sends at
    // most each one. 30 a second with a burst of 30 pass it twice over. Frames beyond are dropped,
    // not held: the next frame supersedes them.
    int framePerSecond = 30;
    int frameBurst = 30;
    // State events not sent at once for being over their sender's limit (their slot's last state
    // still went, or goes, later), and video frames dropped for it.
    quint64 eventsHeld = 0;
    quint64 framesOverLimit = 0;

    quint64 framesDropped = 0;
    qint64 peakBacklogBytes = 0;
};
