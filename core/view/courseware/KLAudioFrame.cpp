/*
 * Builds an audio frame whose record and sample buffer both live in FFmpeg memory. It copies the
 * bytes and returns a shared pointer whose deleter frees both in reverse order.
 */
#include "KLAudioFrame.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <cstring>
#include <new>

std::shared_ptr<KLAudioFrame> KLAudioFrame::make(const uint8_t* bytes, int len, qint64 ptsUs, qint64 durationUs,
                                                 bool first)
{
    if (len < 0)
        return nullptr;
    void* memory = av_malloc(sizeof(KLAudioFrame));
    if (memory == nullptr)
        return nullptr;
    auto* frame = new (memory) KLAudioFrame;
    // At least one byte is allocated, so an empty frame still has a buffer to free.
    frame->data = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(len > 0 ? len : 1)));
    if (frame->data == nullptr) {
        frame->~KLAudioFrame();
        av_free(memory);
        return nullptr;
    }
    if (len > 0)
        std::memcpy(frame->data, bytes, static_cast<size_t>(len));
    frame->len = len;
    frame->pts = ptsUs;
    frame->duration = durationUs;
    frame->first = first;
    return std::shared_ptr<KLAudioFrame>(frame, [](KLAudioFrame* record) {
        av_free(record->data);
        record->~KLAudioFrame();
        av_free(record);
    });
}
