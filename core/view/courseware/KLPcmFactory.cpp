/*
 * Converts decoded audio frames to one fixed output format with libswresample and queues the
 * result in an audio FIFO, from which frames of a chosen size are read back. create() must succeed
 * before trans() accepts anything. trans() converts each frame into a scratch buffer that only
 * grows, then appends it to the FIFO, which is made on first use. readFrame() hands out a frame
 * only once the FIFO holds enough samples.
 */
#include "KLPcmFactory.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

KLPcmFactory::~KLPcmFactory()
{
    swr_free(&swr);
    if (fifo != nullptr)
        av_audio_fifo_free(fifo);
    freeBuffers();
}

bool KLPcmFactory::create()
{
    // A failed call leaves swr null, so trans() refuses every frame until create() succeeds.
    if (swr != nullptr)
        return true;
    if (inChannels <= 0 || inSampleRate <= 0 || outChannels <= 0 || outSampleRate <= 0 ||
        inSampleFormat == AV_SAMPLE_FMT_NONE || outSampleFormat == AV_SAMPLE_FMT_NONE)
        return false;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    // Only channel counts are known, so each side gets the default layout for its count.
    av_channel_layout_default(&inLayout, inChannels);
    av_channel_layout_default(&outLayout, outChannels);
    const int made = swr_alloc_set_opts2(&swr, &outLayout, outSampleFormat, outSampleRate, &inLayout, inSampleFormat,
                                         inSampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (made < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return false;
    }
    return true;
}

bool KLPcmFactory::allocBuffers(qint64 samples)
{
    freeBuffers();
    // Caps one conversion at 16,777,216 samples per channel, which keeps the count within the int
    // passed on.
    if (samples <= 0 || samples > (1 << 24))
        return false;
    if (av_samples_alloc_array_and_samples(&dst, &dstLineSize, outChannels, static_cast<int>(samples), outSampleFormat,
                                           0) < 0) {
        dst = nullptr;
        return false;
    }
    dstCapacity = samples;
    return true;
}

void KLPcmFactory::freeBuffers()
{
    if (dst != nullptr) {
        av_freep(&dst[0]);
        av_freep(&dst);
    }
    dstCapacity = 0;
}

bool KLPcmFactory::trans(const AVFrame* frame)
{
    if (swr == nullptr || frame == nullptr || frame->nb_samples <= 0 || frame->sample_rate <= 0)
        return false;
    // The duration is added in microseconds: 1024 samples at 48000 Hz add 21333.
    endPts = frame->pts + static_cast<qint64>(frame->nb_samples * (1.0 / frame->sample_rate) * 1000000.0);
    // Room for the resampler's buffered delay plus this frame, scaled to the output rate and
    // rounded up. For example, 1024 samples at 44100 Hz with no delay need 1115 at 48000 Hz.
    const qint64 needed = av_rescale_rnd(swr_get_delay(swr, frame->sample_rate) + frame->nb_samples, outSampleRate,
                                         frame->sample_rate, AV_ROUND_UP);
    if (needed > dstCapacity && !allocBuffers(needed))
        return false;
    const int converted = swr_convert(swr, dst, static_cast<int>(dstCapacity),
                                      const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0)
        return false;
    if (fifo == nullptr) {
        fifo = av_audio_fifo_alloc(outSampleFormat, outChannels, 1);
        if (fifo == nullptr)
            return false;
    }
    return av_audio_fifo_write(fifo, reinterpret_cast<void**>(dst), converted) == converted;
}

int KLPcmFactory::available() const
{
    return fifo != nullptr ? av_audio_fifo_size(fifo) : 0;
}

AVFrame* KLPcmFactory::readFrame(int nbSamples)
{
    if (nbSamples <= 0 || available() < nbSamples)
        return nullptr;
    // The caller owns the returned frame, which holds the oldest queued samples in the output
    // format.
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr)
        return nullptr;
    frame->nb_samples = nbSamples;
    av_channel_layout_default(&frame->ch_layout, outChannels);
    frame->format = outSampleFormat;
    frame->sample_rate = outSampleRate;
    if (av_frame_get_buffer(frame, 0) < 0 ||
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), nbSamples) != nbSamples) {
        av_frame_free(&frame);
        return nullptr;
    }
    return frame;
}
