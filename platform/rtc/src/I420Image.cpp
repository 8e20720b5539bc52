/*
 * Builds, shrinks and exposes planar 4:2:0 pictures kept in one buffer. blank sizes that buffer
 * from tight strides and fills it black; halved fills such a blank picture by keeping every other
 * sample of each plane; asVideoFrame hands out pointers into the same buffer rather than a copy.
 */
#include "I420Image.h"

#include <algorithm>
#include <cstring>

qint64 I420Image::planeBytes(int height, int yStride, int uStride, int vStride)
{
    // U and V both have chromaHeight rows, so their strides are summed; a 5 x 3 picture with tight
    // strides needs 5*3 + (3+3)*2 = 27 bytes.
    return qint64(yStride) * height + (qint64(uStride) + vStride) * chromaHeight(height);
}

I420Image I420Image::blank(int width, int height)
{
    I420Image image;
    image.width = width;
    image.height = height;
    image.yStride = width;
    image.uStride = chromaWidth(width);
    image.vStride = chromaWidth(width);
    const qint64 bytes = planeBytes(height, image.yStride, image.uStride, image.vStride);
    image.planes = QByteArray(int(bytes), Qt::Uninitialized);
    // Zero luma with chroma at the neutral value 128 gives black.
    std::memset(image.planes.data(), 0, size_t(image.uOffset()));
    std::memset(image.planes.data() + image.uOffset(), 128, size_t(bytes - image.uOffset()));
    return image;
}

I420Image I420Image::halved() const
{
    // Integer halving turns a side of 1 into 0, so each side is held to at least 1.
    I420Image out = blank(std::max(1, width / 2), std::max(1, height / 2));
    out.rotation = rotation;
    const auto* src = reinterpret_cast<const uchar*>(planes.constData());
    auto* dst = reinterpret_cast<uchar*>(out.planes.data());
    for (int y = 0; y < out.height; ++y) {
        // The min keeps the sampled row and column inside the source picture.
        const uchar* srcRow = src + qint64(std::min(2 * y, height - 1)) * yStride;
        uchar* dstRow = dst + qint64(y) * out.yStride;
        for (int x = 0; x < out.width; ++x)
            dstRow[x] = srcRow[std::min(2 * x, width - 1)];
    }
    const int srcChromaW = chromaWidth(width);
    const int srcChromaH = chromaHeight(height);
    const int outChromaW = chromaWidth(out.width);
    const int outChromaH = chromaHeight(out.height);
    const struct
    {
        int srcOffset;
        int srcStride;
        int dstOffset;
        int dstStride;
    } chroma[2] = {{uOffset(), uStride, out.uOffset(), out.uStride}, {vOffset(), vStride, out.vOffset(), out.vStride}};
    for (const auto& plane : chroma) {
        for (int y = 0; y < outChromaH; ++y) {
            // Output chroma row y reads source chroma row 2y, so output row 1 reads source row 2.
            const uchar* srcRow = src + plane.srcOffset + qint64(std::min(2 * y, srcChromaH - 1)) * plane.srcStride;
            uchar* dstRow = dst + plane.dstOffset + qint64(y) * plane.dstStride;
            for (int x = 0; x < outChromaW; ++x)
                dstRow[x] = srcRow[std::min(2 * x, srcChromaW - 1)];
        }
    }
    return out;
}

agora::media::IVideoFrameObserver::VideoFrame I420Image::asVideoFrame(qint64 timestampMs)
{
    agora::media::IVideoFrameObserver::VideoFrame frame{};
    frame.type = agora::media::IVideoFrameObserver::kFrameI420;
    frame.width = width;
    frame.height = height;
    frame.yStride = yStride;
    frame.uStride = uStride;
    frame.vStride = vStride;
    // The non-const data() detaches a shared QByteArray, so the frame points into this image's own
    // bytes.
    char* base = planes.data();
    frame.yBuffer = base;
    frame.uBuffer = base + uOffset();
    frame.vBuffer = base + vOffset();
    frame.rotation = rotation;
    frame.timestampMs = timestampMs;
    return frame;
}
