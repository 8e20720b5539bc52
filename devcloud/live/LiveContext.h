#pragma once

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

    // A receiver with more than this many bytes waiting unsent gets no further video frames until
    // it has caught up: one frame of a class camera (640x360 I420). Bytes wait here only once the
    // kernel's buffer for the receiver is full (the sockets write straight to it), so a receiver
    // with a whole frame waiting is behind, and a further frame would only wait longer: each
    // receiver costs the service at most about two frames, however many fall behind.
    qint64 videoBacklogLimitBytes = 640 * 360 * 3 / 2;
    // Beyond this a receiver is closed: what it is sent then cannot be dropped (presence, stream and
    // channel messages), and it is not reading.
    qint64 hardBacklogLimitBytes = 64 * 1024 * 1024;

    // Monotonic milliseconds for the send limits; tests inject their own.
    std::function<qint64()> nowMs;
    // Channel, peer and stream messages one sender may have relayed, on each endpoint: a burst of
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
    quint64 messagesOverLimit = 0;

    quint64 framesDropped = 0;
    qint64 peakBacklogBytes = 0;
};
