#pragma once

#include <QtGlobal>

#include <memory>

class QImage;

// One decoded picture of the local player, converted to ARGB32. Always held by the shared pointer make()
// returns, whose deleter frees the picture with the record.
struct KLVideoFrame
{
    QImage* image = nullptr; // owned; shares its pixels only with copies that are never written to
    qint64 pts = 0;          // presentation time, microseconds
    qint64 duration = 0;     // picture period from the stream's frame rate, microseconds
    bool first = false;      // first picture of a pass through the file

    // Keeps a copy of image (implicitly shared: a writer of either side detaches first).
    static std::shared_ptr<KLVideoFrame> make(const QImage& image, qint64 ptsUs, qint64 durationUs, bool first);
};
