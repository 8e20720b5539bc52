#include "SyntheticCamera.h"

#include <algorithm>

I420Image SyntheticCamera::nextFrame(int width, int height, int rotation)
{
    I420Image image = I420Image::blank(width, height);
    image.rotation = rotation;
    const int shift = m_frame * 4;
    auto* base = reinterpret_cast<uchar*>(image.planes.data());
    // Diagonal luma bands that travel with the frame count, and a bright square that crosses the
    // picture, so both a whole frame and a corner of it change.
    const int square = std::max(1, std::min(width, height) / 4);
    const int squareX = (m_frame * 3) % std::max(1, width);
    const int squareY = height / 3;
    for (int y = 0; y < height; ++y) {
        uchar* row = base + qint64(y) * image.yStride;
        for (int x = 0; x < width; ++x) {
            const bool inSquare = x >= squareX && x < squareX + square && y >= squareY && y < squareY + square;
            row[x] = inSquare ? 235 : uchar(16 + ((x + y + shift) & 0x7f));
        }
    }
    const int cw = I420Image::chromaWidth(width);
    const int ch = I420Image::chromaHeight(height);
    for (int y = 0; y < ch; ++y) {
        uchar* u = base + image.uOffset() + qint64(y) * image.uStride;
        uchar* v = base + image.vOffset() + qint64(y) * image.vStride;
        for (int x = 0; x < cw; ++x) {
            u[x] = uchar(64 + (x * 128) / cw);
            v[x] = uchar(192 - (y * 128) / ch);
        }
    }
    ++m_frame;
    return image;
}
