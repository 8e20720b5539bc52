#pragma once

#include "RtcStandInMedia.h"

#include <QByteArray>
#include <QImage>

#include <array>
#include <memory>

struct HYLiveVideoFrame;

// An I420 frame as the media SDK hands it over. Each plane is a malloc'd block of exactly stride ×
// rows bytes, so a read past a plane fails under AddressSanitizer; the bytes of each row beyond
// the picture hold kPadding, a value no picture sample has, so padding that leaks into a picture
// shows.
class SdkI420Frame
{
public:
    static constexpr unsigned char kPadding = 0xFF;

    // Samples follow a pattern that differs per plane, row and column, seeded by seed.
    SdkI420Frame(int width, int height, int yPadding, int chromaPadding, int rotation, int seed = 0);
    ~SdkI420Frame();
    SdkI420Frame(const SdkI420Frame&) = delete;
    SdkI420Frame& operator=(const SdkI420Frame&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    int rotation() const { return m_rotation; }
    int chromaWidth() const { return (m_width + 1) / 2; }
    int chromaHeight() const { return (m_height + 1) / 2; }
    int stride(int plane) const { return m_strides[size_t(plane)]; }
    unsigned char* plane(int plane) const { return m_planes[size_t(plane)]; }

    // Sets one luma sample (and leaves chroma neutral around it) for geometry checks.
    void fillLuma(unsigned char value);
    void fillChroma(unsigned char u, unsigned char v);
    void setLuma(int x, int y, unsigned char value);

    agora::media::IVideoFrameObserver::VideoFrame videoFrame();

    // What the views should show, computed with libyuv alone and the media library's order of
    // work: the CPU view's ARGB picture and the OpenGL view's tight I420 planes (Y, U, V).
    QImage referenceArgb(bool mirror) const;
    std::array<QByteArray, 3> referenceI420(bool mirror, int* width, int* height) const;

private:
    int m_width;
    int m_height;
    int m_rotation;
    std::array<int, 3> m_strides;
    std::array<unsigned char*, 3> m_planes;
};

// Compare a delivered frame with a reference; on a mismatch *why names the first difference.
bool sameArgb(const HYLiveVideoFrame& frame, const QImage& reference, QString* why);
bool sameI420(const HYLiveVideoFrame& frame, const std::array<QByteArray, 3>& planes, int width, int height,
              QString* why);
// The ARGB picture of an I420 frame (tight or not), through libyuv.
QImage argbOfI420(const HYLiveVideoFrame& frame);
