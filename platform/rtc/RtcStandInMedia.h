#pragma once

#include "RtcStandInTypes.h"

#include <cstdint>

namespace agora {
namespace media {

// Receives every video frame the engine captures or receives, on one of the engine's threads.
// The frame's buffers are valid only during the call: copy what you keep.
class IVideoFrameObserver
{
public:
    enum FrameFormat
    {
        kFrameI420 = 0, // planar 4:2:0, planes Y, U, V
    };

    // One frame. Chroma planes hold (height + 1) / 2 rows of (width + 1) / 2 samples; a stride may
    // be larger than its plane's width.
    struct VideoFrame
    {
        FrameFormat type;
        int width;   // pixels
        int height;  // pixels
        int yStride; // bytes per row
        int uStride;
        int vStride;
        void* yBuffer;
        void* uBuffer;
        void* vBuffer;
        int rotation; // clockwise degrees still to apply before display: 0, 90, 180 or 270
        int64_t timestampMs;
    };

    // The local camera's frame, while the preview or the camera test runs. The result is ignored.
    virtual bool onCaptureVideoFrame(VideoFrame& videoFrame) = 0;
    // A frame of the channel member uid. The result is ignored.
    virtual bool onRenderVideoFrame(unsigned int uid, VideoFrame& videoFrame) = 0;

protected:
    ~IVideoFrameObserver() = default;
};

// The media side of an engine (queryInterface with kMediaEngineId). Releasing it keeps
// what was registered through it.
class IMediaHub
{
public:
    virtual void release() = 0;
    // One observer per engine; a later call replaces it and nullptr removes it. Once the call has
    // returned, the previous observer gets no further call and may be destroyed.
    virtual int registerVideoFrameObserver(IVideoFrameObserver* observer) = 0;

protected:
    ~IMediaHub() = default;
};

} // namespace media
} // namespace agora
