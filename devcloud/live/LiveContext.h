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

    quint64 framesDropped = 0;
    qint64 peakBacklogBytes = 0;
};
