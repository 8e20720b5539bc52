#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// Extracts the sound track of a video into an audio file in the process: decodes the last audio stream
// of the input, converts it for the "libmp3lame" encoder and writes header, frames and trailer. The output
// format follows the audio path's file name. A failed or interrupted run leaves no output file behind.
//
// Paths are set before start(); getResult() is read after the thread has finished.
class KLAudioMuxer : public QThread
{
public:
    KLAudioMuxer();
    // Asks the thread to end, waits for it and frees every context.
    ~KLAudioMuxer() override;

    void setVideoPath(const QString& path) { videoPath = path; }
    void setAudioPath(const QString& path) { audioPath = path; }
    // 0 when the whole file was written, -1 otherwise (also while running).
    int getResult() const { return result.load(); }

    int openDemuxer();
    int openMuxer();
    // The next decoded frame of the audio stream (pts in microseconds), or null at its end; the caller
    // frees it.
    AVFrame* readFrame();
    // Encodes and writes frame; null writes what is left and the trailer. 0 on success.
    int writeFrame(AVFrame* frame);

protected:
    void run() override;

private:
    int encodeFifo(bool flush);
    // Converts inputSamples of input (null: what the converter still holds) into the fifo through a buffer
    // of capacity samples; the samples written, or -1.
    int convertIntoFifo(const uint8_t** input, int inputSamples, int capacity);
    int writePackets();
    void closeAll();

    QString videoPath;
    QString audioPath;
    AVFormatContext* inputContext = nullptr;
    AVCodecContext* decoderContext = nullptr;
    int audioStreamIndex = -1;
    AVFormatContext* outputContext = nullptr;
    AVCodecContext* encoderContext = nullptr;

    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVPacket* packet = nullptr;
    bool decoderDraining = false;
    bool decoderPending = false;
    bool outputOpened = false;
    bool createdFile = false; // this run made the output file
    long long nextPts = 0;
    std::atomic<int> result{-1};
};
