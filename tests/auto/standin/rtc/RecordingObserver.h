#pragma once

#include "RtcTimeline.h"

#include "RtcStandInMedia.h"

// Writes every frame into a timeline as "CaptureFrame" (args: width, height, rotation, yStride,
// uStride, vStride, checksum) or "RenderFrame" (the same after the uid). Reads every byte of every
// plane, so a frame whose buffers are shorter than its fields say fails under AddressSanitizer.
class RecordingObserver : public agora::media::IVideoFrameObserver
{
public:
    explicit RecordingObserver(RtcTimeline& timeline);

    bool onCaptureVideoFrame(VideoFrame& videoFrame) override;
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& videoFrame) override;

private:
    static QVariantList describe(const VideoFrame& frame);

    RtcTimeline& m_timeline;
};
