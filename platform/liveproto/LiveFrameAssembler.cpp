/*
 * Puts video frames back together from their parts. take() checks each part's uid, total and
 * offset, then either begins the source's frame (offset 0) or appends to the frame under way, and
 * returns the whole frame once its planes reach total. m_underWay, keyed by source uid, is the
 * only state; forget(), clear() and bytesHeld() work on it too.
 */
#include "LiveFrameAssembler.h"

#include "LiveCodec.h"

namespace liveproto {

namespace {

const QString kOffset = QStringLiteral("offset");
const QString kTotal = QStringLiteral("total");
const QString kUid = QStringLiteral("uid");

} // namespace

LiveFrameAssembler::Result LiveFrameAssembler::take(const LiveMessage& part, LiveMessage* frame, QString* error)
{
    auto refuse = [error](const QString& why) {
        if (error != nullptr)
            *error = why;
        return Result::Refused;
    };
    if (part.kind != Kind::RtcVideoFramePart)
        return refuse(QStringLiteral("not a frame part"));
    qint64 uid = 0;
    // A part without a valid uid is refused before any frame is touched, since there is no source
    // to drop.
    if (!LiveCodec::wholeNumber(part.body.value(kUid), 0, 0xffffffffLL, &uid))
        return refuse(QStringLiteral("frame part without a valid uid"));
    const auto source = quint32(uid);
    qint64 total = 0;
    qint64 offset = 0;
    if (!LiveCodec::wholeNumber(part.body.value(kTotal), 1, LiveCodec::kMaxPayloadBytes, &total)) {
        forget(source);
        return refuse(QStringLiteral("frame part with a total outside 1..%1").arg(LiveCodec::kMaxPayloadBytes));
    }
    // A part must begin inside the frame, carry bytes, and not run past total: with total 100 and
    // offset 60, at most 40 bytes pass, and a 41-byte part is refused and drops the frame.
    if (!LiveCodec::wholeNumber(part.body.value(kOffset), 0, total - 1, &offset) || part.payload.isEmpty() ||
        part.payload.size() > total - offset) {
        forget(source);
        return refuse(QStringLiteral("frame part outside its frame of %1 bytes").arg(total));
    }
    // This stripped body is what every part of one frame must share, and what the whole frame
    // carries.
    QJsonObject body = part.body;
    body.remove(kOffset);
    body.remove(kTotal);

    if (offset == 0) {
        // A new frame of the source: an unfinished one before it is dropped.
        UnderWay& begun = m_underWay[source];
        begun.body = body;
        begun.total = total;
        begun.planes = part.payload;
        // Detached from the message, which may share a larger buffer.
        begun.planes.detach();
    } else {
        const auto it = m_underWay.find(source);
        if (it == m_underWay.end())
            return refuse(QStringLiteral("frame part of a frame never begun"));
        // A following part must start exactly where the planes end (planes of 4096 bytes need
        // offset 4096), with the same total and body.
        if (it->total != total || it->planes.size() != offset || it->body != body) {
            m_underWay.erase(it);
            return refuse(QStringLiteral("frame part out of order"));
        }
        it->planes.append(part.payload);
    }

    // The entry exists on both paths here, so the iterator is valid; a single part whose payload
    // equals total completes at once.
    const auto it = m_underWay.find(source);
    if (it->planes.size() < it->total)
        return Result::Pending;
    frame->kind = Kind::RtcVideoFrame;
    frame->body = it->body;
    frame->payload = it->planes;
    m_underWay.erase(it);
    return Result::Complete;
}

void LiveFrameAssembler::forget(quint32 uid)
{
    m_underWay.remove(uid);
}

void LiveFrameAssembler::clear()
{
    m_underWay.clear();
}

qint64 LiveFrameAssembler::bytesHeld() const
{
    qint64 bytes = 0;
    for (const UnderWay& frame : m_underWay)
        bytes += frame.planes.size();
    return bytes;
}

} // namespace liveproto
