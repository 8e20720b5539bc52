#pragma once

#include <QtGlobal>

#include <cstdint>

extern "C" {
#include <libavutil/samplefmt.h>
}

struct AVAudioFifo;
struct AVFrame;
struct SwrContext;

// Converts decoded audio to one output format and gathers the converted samples, so they can be taken in
// chunks of a fixed size. Used by one thread at a time.
class KLPcmFactory
{
public:
    KLPcmFactory() = default;
    virtual ~KLPcmFactory();
    KLPcmFactory(const KLPcmFactory&) = delete;
    KLPcmFactory& operator=(const KLPcmFactory&) = delete;

    void setInSampleRate(int rate) { inSampleRate = rate; }
    void setInChannels(int channels) { inChannels = channels; }
    void setInSampleFormat(AVSampleFormat format) { inSampleFormat = format; }
    void setOutSampleRate(int rate) { outSampleRate = rate; }
    void setOutChannels(int channels) { outChannels = channels; }
    void setOutSampleFormat(AVSampleFormat format) { outSampleFormat = format; }
    int getInSampleRate() const { return inSampleRate; }
    int getInChannels() const { return inChannels; }
    AVSampleFormat getInSampleFormat() const { return inSampleFormat; }
    int getOutSampleRate() const { return outSampleRate; }
    int getOutChannels() const { return outChannels; }
    AVSampleFormat getOutSampleFormat() const { return outSampleFormat; }

    // Sets the converter up for the formats above; true when it is ready (also when it already was).
    bool create();
    // Converts every sample of frame into the gathered output; false when nothing could be converted.
    bool trans(const AVFrame* frame);
    // A new frame of exactly nbSamples gathered samples (the caller frees it), or null when fewer are
    // gathered.
    AVFrame* readFrame(int nbSamples);
    // Samples gathered and not yet read.
    int available() const;
    // Microseconds: when the last converted samples end.
    qint64 getEndPts() const { return endPts; }

private:
    bool allocBuffers(qint64 samples);
    void freeBuffers();

    SwrContext* swr = nullptr;
    uint8_t** dst = nullptr;
    int inSampleRate = 0;
    int inChannels = 0;
    AVSampleFormat inSampleFormat = AV_SAMPLE_FMT_NONE;
    int outSampleRate = 44100;
    int outChannels = 2;
    qint64 dstCapacity = 0;
    AVSampleFormat outSampleFormat = AV_SAMPLE_FMT_S16;
    int dstLineSize = 0;
    AVAudioFifo* fifo = nullptr;
    qint64 endPts = 0;
};
