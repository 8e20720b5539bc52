/*
 * Records video frames as events whose arguments describe the frame's geometry plus one checksum
 * over the visible bytes of its three planes. The checksum lets tests compare frame content
 * without storing pixels.
 */
#include "RecordingObserver.h"

namespace {

// Folds rows×columns bytes into the running value as value*31+byte, wrapping modulo 2^32, and
// skips the stride padding past columns. For example, seed 7 and bytes 1, 2 give 7*31+1 = 218,
// then 218*31+2 = 6760.
quint32 sum(const void* plane, int stride, int columns, int rows, quint32 seed)
{
    quint32 checksum = seed;
    const auto* bytes = static_cast<const uchar*>(plane);
    for (int y = 0; y < rows; ++y) {
        // The row offset is widened to 64 bits so that y*stride cannot overflow int on large
        // frames.
        for (int x = 0; x < columns; ++x)
            checksum = checksum * 31 + bytes[qint64(y) * stride + x];
    }
    return checksum;
}

} // namespace

RecordingObserver::RecordingObserver(RtcTimeline& timeline) : m_timeline(timeline) {}

QVariantList RecordingObserver::describe(const VideoFrame& frame)
{
    // Chroma planes are half size rounded up, so a 5×3 frame has 3×2 chroma.
    const int chromaWidth = (frame.width + 1) / 2;
    const int chromaHeight = (frame.height + 1) / 2;
    // The planes are chained Y, then U, then V, each seeded with the previous result, so swapping
    // U and V changes the checksum.
    quint32 checksum = sum(frame.yBuffer, frame.yStride, frame.width, frame.height, 7);
    checksum = sum(frame.uBuffer, frame.uStride, chromaWidth, chromaHeight, checksum);
    checksum = sum(frame.vBuffer, frame.vStride, chromaWidth, chromaHeight, checksum);
    return {frame.width, frame.height, frame.rotation, frame.yStride, frame.uStride, frame.vStride, checksum};
}

bool RecordingObserver::onCaptureVideoFrame(VideoFrame& videoFrame)
{
    m_timeline.record("CaptureFrame", describe(videoFrame));
    // Returning true lets the frame go on unchanged; the observer never alters it.
    return true;
}

bool RecordingObserver::onRenderVideoFrame(unsigned int uid, VideoFrame& videoFrame)
{
    m_timeline.record("RenderFrame", QVariantList{uid} + describe(videoFrame));
    return true;
}
