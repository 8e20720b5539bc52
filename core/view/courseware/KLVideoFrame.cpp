/*
 * Builds the shared record in memory taken from av_malloc with placement new. The deleter undoes
 * each step in reverse: it deletes the owned QImage copy, runs the destructor, then calls av_free.
 */
#include "KLVideoFrame.h"

#include <QImage>

extern "C" {
#include <libavutil/mem.h>
}

#include <new>

std::shared_ptr<KLVideoFrame> KLVideoFrame::make(const QImage& image, qint64 ptsUs, qint64 durationUs, bool first)
{
    void* memory = av_malloc(sizeof(KLVideoFrame));
    if (memory == nullptr)
        return nullptr;
    auto* frame = new (memory) KLVideoFrame;
    frame->image = new QImage(image);
    frame->pts = ptsUs;
    frame->duration = durationUs;
    frame->first = first;
    return std::shared_ptr<KLVideoFrame>(frame, [](KLVideoFrame* record) {
        delete record->image;
        record->~KLVideoFrame();
        av_free(record);
    });
}
