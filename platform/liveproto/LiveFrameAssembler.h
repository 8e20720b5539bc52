#pragma once

#include "LiveMessage.h"

#include <QHash>
#include <QString>

namespace liveproto {

// Puts together the video frames a client takes in parts (RtcVideoFramePart), as the live service sends
// them to a client that joined with {frameParts: true}. It holds one frame under way per source (uid) at
// most, never more than the frame's announced size, and that size at most LiveCodec::kMaxPayloadBytes.
// A part that begins a frame (offset 0) drops an unfinished one of its source; a part that does not follow
// the one before it (out of order, overlapping, of a frame never begun, with other fields, or past the
// frame's total) is refused and drops the frame under way of its source, so one broken frame costs
// nothing beyond itself. Not thread-safe: one owner, one thread.
class LiveFrameAssembler
{
public:
    enum class Result
    {
        Pending,  // taken; the frame is not whole yet
        Complete, // *frame holds the whole frame
        Refused   // *error says why
    };

    // Takes one part. On Complete, *frame is the RtcVideoFrame message the parts make: the parts' body
    // without offset and total, and the planes as payload.
    Result take(const LiveMessage& part, LiveMessage* frame, QString* error);
    // Drops the frame under way of source (it left), or all of them.
    void forget(quint32 uid);
    void clear();

    int framesUnderWay() const { return m_underWay.size(); }
    // Bytes of planes held for frames under way.
    qint64 bytesHeld() const;

private:
    struct UnderWay
    {
        QJsonObject body; // without offset and total
        qint64 total = 0;
        QByteArray planes;
    };
    QHash<quint32, UnderWay> m_underWay;
};

} // namespace liveproto
