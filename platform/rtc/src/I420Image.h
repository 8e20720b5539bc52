#pragma once

#include "RtcStandInMedia.h"

#include <QByteArray>

// One planar 4:2:0 picture in one buffer: Y, then U, then V. Chroma planes hold (height + 1) / 2
// rows of (width + 1) / 2 samples, so odd sizes keep their last row and column.
struct I420Image
{
    int width = 0;
    int height = 0;
    int yStride = 0;
    int uStride = 0;
    int vStride = 0;
    int rotation = 0;
    QByteArray planes;

    static int chromaWidth(int width) { return (width + 1) / 2; }
    static int chromaHeight(int height) { return (height + 1) / 2; }
    // Bytes the planes need with these strides.
    static qint64 planeBytes(int height, int yStride, int uStride, int vStride);

    // A black picture with tight strides.
    static I420Image blank(int width, int height);

    bool isNull() const { return width <= 0 || height <= 0; }
    int uOffset() const { return yStride * height; }
    int vOffset() const { return uOffset() + uStride * chromaHeight(height); }

    // Half the size in each direction (at least 1 x 1), every other sample kept.
    I420Image halved() const;

    // A frame for an observer, pointing into planes: valid while this image is alive and unchanged.
    agora::media::IVideoFrameObserver::VideoFrame asVideoFrame(qint64 timestampMs);
};
