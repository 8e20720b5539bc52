#pragma once

#include "StageLinkExport.h"

#include <QVector>

#include <cstddef>
#include <memory>

class HYFramePool;

// One video frame, always held through std::shared_ptr and never changed once handed on, so the
// render threads and the views can share it.
//
// I420 frames have three planes (Y, U, V); their chroma planes hold (height + 1) / 2 rows of
// (width + 1) / 2 samples. ARGB (0xAARRGGBB words in machine byte order, QImage::Format_ARGB32)
// and RGB24 frames have one plane.
struct STAGELINK_EXPORT HYLiveVideoFrame
{
    enum PixelType
    {
        I420 = 0,
        ARGB = 1,
        RGB24 = 2,
    };

    HYLiveVideoFrame() = default;
    // Frees every plane, or gives it back to the pool it came from.
    ~HYLiveVideoFrame();
    HYLiveVideoFrame(const HYLiveVideoFrame&) = delete;
    HYLiveVideoFrame& operator=(const HYLiveVideoFrame&) = delete;

    // Allocated with malloc; owned by the frame.
    QVector<unsigned char*> planes;
    // Set only by HYFramePool::frame: where the planes go back to, and the size of each (bytes).
    std::shared_ptr<HYFramePool> pool;
    QVector<size_t> planeBytes;
    // Bytes per row of each plane.
    QVector<int> strides;
    int width = 0;  // pixels
    int height = 0; // pixels
    int pixelType = I420;
    // Clockwise degrees (0, 90, 180 or 270) still to apply before display.
    int rotation = 0;
    // Still to be flipped left to right before display (after the rotation).
    bool mirror = false;

    static int chromaWidth(int width) { return (width + 1) / 2; }
    static int chromaHeight(int height) { return (height + 1) / 2; }
};
