/*
 * Builds I420 frames laid out the way the media SDK delivers them, works out with libyuv alone
 * what each view should end up with, and compares delivered frames with those references. The
 * constructor fills every plane with a pattern that depends on position and fills the row tails
 * with kPadding. videoFrame hands out raw pointers into those planes, so what it returns is valid
 * only while the SdkI420Frame lives. referenceArgb follows the CPU order (mirror, convert, rotate)
 * and referenceI420 the OpenGL order (rotate, mirror), and both give tight results. sameArgb and
 * sameI420 compare only the picture bytes of each row, so padding in a delivered frame does not
 * count.
 */
#include "SdkI420Frame.h"

#include "HYLiveVideoFrame.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>

namespace {

// Tight planes for a picture of width by height, with chroma sizes rounded up. Example: 641x481
// gives a 641x481 Y plane and two 321x241 chroma planes, each row exactly as wide as the picture.
std::array<QByteArray, 3> tightPlanes(int width, int height)
{
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    return {QByteArray(width * height, '\0'), QByteArray(cw * ch, '\0'), QByteArray(cw * ch, '\0')};
}

// Gives libyuv the writable unsigned pointer it takes; data() detaches a shared array first, so
// the pointer is into this array's own buffer.
uchar* bytes(QByteArray& array)
{
    return reinterpret_cast<uchar*>(array.data());
}

} // namespace

// m_strides is initialised after m_width in declaration order, so chromaWidth() already sees the
// width. Example: 641 wide with paddings 7 and 3 gives strides of 648, 324 and 324.
SdkI420Frame::SdkI420Frame(int width, int height, int yPadding, int chromaPadding, int rotation, int seed)
    : m_width(width), m_height(height),
      m_rotation(rotation), m_strides{width + yPadding, chromaWidth() + chromaPadding, chromaWidth() + chromaPadding}
{
    const int rows[3] = {height, chromaHeight(), chromaHeight()};
    const int widths[3] = {width, chromaWidth(), chromaWidth()};
    for (int p = 0; p < 3; ++p) {
        // Each block is exactly stride × rows bytes with nothing spare, so a read one byte past a
        // plane leaves the block.
        m_planes[size_t(p)] = static_cast<unsigned char*>(std::malloc(size_t(m_strides[size_t(p)]) * size_t(rows[p])));
        for (int y = 0; y < rows[p]; ++y) {
            unsigned char* row = m_planes[size_t(p)] + size_t(y) * size_t(m_strides[size_t(p)]);
            // Example: at x = 0, y = 0 in plane 0 with seed 0 the sample is 16, and at x = 1 it is
            // 23; columns at or beyond the plane's picture width get kPadding.
            for (int x = 0; x < m_strides[size_t(p)]; ++x) {
                // 16..239 for samples: never the padding value.
                row[x] = x < widths[p] ? static_cast<unsigned char>(16 + (x * 7 + y * 13 + p * 61 + seed * 31) % 224)
                                       : kPadding;
            }
        }
    }
}

SdkI420Frame::~SdkI420Frame()
{
    for (unsigned char* plane : m_planes)
        std::free(plane);
}

void SdkI420Frame::fillLuma(unsigned char value)
{
    // Only the picture width of each row is written, so the padding tails keep kPadding.
    for (int y = 0; y < m_height; ++y)
        std::memset(m_planes[0] + size_t(y) * size_t(m_strides[0]), value, size_t(m_width));
}

void SdkI420Frame::fillChroma(unsigned char u, unsigned char v)
{
    for (int y = 0; y < chromaHeight(); ++y) {
        std::memset(m_planes[1] + size_t(y) * size_t(m_strides[1]), u, size_t(chromaWidth()));
        std::memset(m_planes[2] + size_t(y) * size_t(m_strides[2]), v, size_t(chromaWidth()));
    }
}

void SdkI420Frame::setLuma(int x, int y, unsigned char value)
{
    // Indexed through the stride, not the width: sample (x, y) sits at y × stride + x.
    m_planes[0][size_t(y) * size_t(m_strides[0]) + size_t(x)] = value;
}

agora::media::IVideoFrameObserver::VideoFrame SdkI420Frame::videoFrame()
{
    // Value-initialised first, so every member not set below is zero. The buffers are this
    // object's own planes, not copies.
    agora::media::IVideoFrameObserver::VideoFrame frame{};
    frame.type = agora::media::IVideoFrameObserver::kFrameI420;
    frame.width = m_width;
    frame.height = m_height;
    frame.yStride = m_strides[0];
    frame.uStride = m_strides[1];
    frame.vStride = m_strides[2];
    frame.yBuffer = m_planes[0];
    frame.uBuffer = m_planes[1];
    frame.vBuffer = m_planes[2];
    frame.rotation = m_rotation;
    frame.timestampMs = 0;
    return frame;
}

QImage SdkI420Frame::referenceArgb(bool mirror) const
{
    // The CPU path: flip, convert, then turn; after a flip the turn goes the other way.
    const uchar* y = m_planes[0];
    const uchar* u = m_planes[1];
    const uchar* v = m_planes[2];
    int ys = m_strides[0], us = m_strides[1], vs = m_strides[2];
    std::array<QByteArray, 3> mirrored;
    // Mirroring into tight planes first means that from here on each stride equals its plane's
    // width.
    if (mirror) {
        mirrored = tightPlanes(m_width, m_height);
        libyuv::I420Mirror(y, ys, u, us, v, vs, bytes(mirrored[0]), m_width, bytes(mirrored[1]), chromaWidth(),
                           bytes(mirrored[2]), chromaWidth(), m_width, m_height);
        y = bytes(mirrored[0]);
        u = bytes(mirrored[1]);
        v = bytes(mirrored[2]);
        ys = m_width;
        us = vs = chromaWidth();
    }
    QImage upright(m_width, m_height, QImage::Format_ARGB32);
    libyuv::I420ToARGB(y, ys, u, us, v, vs, upright.bits(), upright.bytesPerLine(), m_width, m_height);
    // A flip reverses the sense of a turn, so a mirrored picture is turned by the opposite angle:
    // rotation 90 gives 270, and 0 stays 0 through the modulo.
    const int turn = mirror ? (360 - m_rotation) % 360 : m_rotation;
    if (turn == 0)
        return upright;
    // Quarter turns swap the sides: a 64x36 picture turned 90 becomes 36x64.
    const bool swap = turn == 90 || turn == 270;
    QImage turned(swap ? m_height : m_width, swap ? m_width : m_height, QImage::Format_ARGB32);
    // libyuv's RotationMode values are the angles in degrees, so the turn converts directly; the
    // width and height passed are the source's.
    libyuv::ARGBRotate(upright.constBits(), upright.bytesPerLine(), turned.bits(), turned.bytesPerLine(), m_width,
                       m_height, libyuv::RotationMode(turn));
    return turned;
}

// Returns tight planes and reports the turned size through width and height, which the caller
// needs for sameI420.
std::array<QByteArray, 3> SdkI420Frame::referenceI420(bool mirror, int* width, int* height) const
{
    // The OpenGL path: turn, then flip.
    const bool swap = m_rotation == 90 || m_rotation == 270;
    // Example: 641x481 at rotation 90 gives w = 481, h = 641 and chroma rows cw = 241 wide.
    const int w = swap ? m_height : m_width;
    const int h = swap ? m_width : m_height;
    const int cw = (w + 1) / 2;
    std::array<QByteArray, 3> turned = tightPlanes(w, h);
    if (m_rotation == 0) {
        // Rotation 0 is a plain copy, which also packs the padded source into tight rows.
        libyuv::I420Copy(m_planes[0], m_strides[0], m_planes[1], m_strides[1], m_planes[2], m_strides[2],
                         bytes(turned[0]), w, bytes(turned[1]), cw, bytes(turned[2]), cw, w, h);
    } else {
        // I420Rotate takes the source size; the destination strides are the tight widths of the
        // turned picture.
        libyuv::I420Rotate(m_planes[0], m_strides[0], m_planes[1], m_strides[1], m_planes[2], m_strides[2],
                           bytes(turned[0]), w, bytes(turned[1]), cw, bytes(turned[2]), cw, m_width, m_height,
                           libyuv::RotationMode(m_rotation));
    }
    *width = w;
    *height = h;
    if (!mirror)
        return turned;
    std::array<QByteArray, 3> flipped = tightPlanes(w, h);
    // The flip works on planes that are already turned, which is the turn-then-flip order that
    // differs from referenceArgb.
    libyuv::I420Mirror(bytes(turned[0]), w, bytes(turned[1]), cw, bytes(turned[2]), cw, bytes(flipped[0]), w,
                       bytes(flipped[1]), cw, bytes(flipped[2]), cw, w, h);
    return flipped;
}

bool sameArgb(const HYLiveVideoFrame& frame, const QImage& reference, QString* why)
{
    // A CPU delivery must carry exactly one packed ARGB plane.
    if (frame.pixelType != HYLiveVideoFrame::ARGB || frame.planes.size() != 1) {
        *why = QStringLiteral("not an ARGB frame");
        return false;
    }
    if (frame.width != reference.width() || frame.height != reference.height()) {
        *why = QStringLiteral("size %1x%2, expected %3x%4")
                   .arg(frame.width)
                   .arg(frame.height)
                   .arg(reference.width())
                   .arg(reference.height());
        return false;
    }
    // Compares width × 4 bytes per row, stepping by the frame's own stride, so any bytes past the
    // picture in a delivered row do not count.
    for (int y = 0; y < frame.height; ++y) {
        const uchar* row = frame.planes[0] + size_t(y) * size_t(frame.strides[0]);
        if (std::memcmp(row, reference.constScanLine(y), size_t(frame.width) * 4) != 0) {
            *why = QStringLiteral("row %1 differs").arg(y);
            return false;
        }
    }
    return true;
}

bool sameI420(const HYLiveVideoFrame& frame, const std::array<QByteArray, 3>& planes, int width, int height,
              QString* why)
{
    if (frame.pixelType != HYLiveVideoFrame::I420 || frame.planes.size() != 3) {
        *why = QStringLiteral("not an I420 frame");
        return false;
    }
    if (frame.width != width || frame.height != height) {
        *why = QStringLiteral("size %1x%2, expected %3x%4").arg(frame.width).arg(frame.height).arg(width).arg(height);
        return false;
    }
    // The reference planes are tight, so each expected row starts at row × plane width; chroma
    // sizes round up as in tightPlanes.
    const int widths[3] = {width, (width + 1) / 2, (width + 1) / 2};
    const int rows[3] = {height, (height + 1) / 2, (height + 1) / 2};
    for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < rows[p]; ++y) {
            const uchar* row = frame.planes[p] + size_t(y) * size_t(frame.strides[p]);
            const char* expected = planes[size_t(p)].constData() + size_t(y) * size_t(widths[p]);
            if (std::memcmp(row, expected, size_t(widths[p])) != 0) {
                *why = QStringLiteral("plane %1 row %2 differs").arg(p).arg(y);
                return false;
            }
        }
    }
    return true;
}

QImage argbOfI420(const HYLiveVideoFrame& frame)
{
    // Uses the frame's strides, so padded and tight frames both convert; the caller must pass a
    // frame with three I420 planes.
    QImage image(frame.width, frame.height, QImage::Format_ARGB32);
    libyuv::I420ToARGB(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.planes[2],
                       frame.strides[2], image.bits(), image.bytesPerLine(), frame.width, frame.height);
    return image;
}
