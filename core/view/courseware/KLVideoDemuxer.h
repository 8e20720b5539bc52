#pragma once

#include "KLSyncQueue.h"

#include <QImage>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <memory>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct KLAudioFrame;
struct KLVideoFrame;
struct SwsContext;
class KLPcmFactory;

// The local player's input thread: reads one file, decodes its pictures into ARGB32 images and its sound
// into 44100 Hz 16-bit stereo chunks of 1024 sample frames, and fills the two queues the player's output
// threads empty. At the end of the file it waits for both queues to drain and starts the file again,
// until close(). Pictures of any pixel format and size are converted.
//
// Reading ahead stops at kMaxPictures queued pictures or kMaxAudioChunks queued chunks. A closed audio
// queue (no audio output) takes nothing: the sound is then skipped, and a file without pictures ends the
// thread, since nothing of it can be played.
//
// The queues are set before open() and must outlive the thread. onVideoOpened is emitted on this thread
// at every pass; connect it directly when the receiver must act before the first picture is queued.
class KLVideoDemuxer : public QThread
{
    Q_OBJECT

public:
    static constexpr int kMaxPictures = 10;
    static constexpr int kMaxAudioChunks = 128;
    static constexpr int kChunkSamples = 1024;
    static constexpr int kOutSampleRate = 44100;
    // How long a full read-ahead waits before it looks again (close() ends the wait at once).
    static constexpr unsigned long kReadAheadWaitMs = 50;

    explicit KLVideoDemuxer(QObject* parent = nullptr);
    // Stops the thread and waits for it.
    ~KLVideoDemuxer() override;

    void setVideoFrameQueue(KLSyncQueue<std::shared_ptr<KLVideoFrame>>* queue) { videoQueue = queue; }
    void setAudioFrameQueue(KLSyncQueue<std::shared_ptr<KLAudioFrame>>* queue) { audioQueue = queue; }

    // Starts the thread on path.
    void open(const QString& path);
    // Asks the thread to end; it does so within one wait slice.
    void close();
    // Whether the thread waits for the outputs to take from a full read-ahead. Any thread.
    bool isWaitingForRoom() const { return waitingForRoom.load(); }

signals:
    void onVideoOpened();
    void onVideoFirstFrame(QImage img);
    void onVideoOpenFailed();

protected:
    void run() override;

private:
    enum ReadResult
    {
        Picture = 0,
        Audio = 1,
        EndOfStream = -1
    };

    int openDemuxer();
    void closeDemuxer();
    int readFrame(AVFrame* frame);
    int stamp(AVCodecContext* codec, AVFrame* frame);
    void addToVideoQueue(AVFrame* frame);
    void addToAudioQueue(AVFrame* frame);
    void drainDecoders();
    bool readAheadFull() const;
    bool outputsDrained() const;
    bool audioTaken() const;
    // Waits ms or until close(); false when the thread should end.
    bool pauseFor(unsigned long ms);

    QImage takePictureBuffer(const QSize& size);
    void keepPictureBuffer(const QImage& image);

    QString path;
    AVFormatContext* formatContext = nullptr;
    AVCodecContext* videoCodec = nullptr;
    AVCodecContext* audioCodec = nullptr;
    AVCodecContext* pendingCodec = nullptr; // a decoder that may hold more frames of the last packet
    std::unique_ptr<KLPcmFactory> pcm;
    SwsContext* sws = nullptr;
    int videoStream = -1;
    int audioStream = -1;
    double videoClock = 0.0; // seconds: time of the next picture when a picture carries none
    KLSyncQueue<std::shared_ptr<KLVideoFrame>>* videoQueue = nullptr;
    bool firstVideo = true;
    KLSyncQueue<std::shared_ptr<KLAudioFrame>>* audioQueue = nullptr;
    bool firstAudio = true;
    qint64 lastVideoPts = 0;
    qint64 lastAudioPts = 0;
    qint64 lastAudioDuration = 0;
    // Pictures converted into earlier and released by every reader, written into again: a fresh
    // picture-sized allocation costs more than the conversion.
    QVector<QImage> pictures;

    std::atomic<bool> waitingForRoom{false};
    QMutex wakeMutex;
    QWaitCondition wake;
};
