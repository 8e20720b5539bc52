/*
 * Runs the local player's input loop on its own thread. It opens the file, keeps at most one video
 * and one audio decoder, and reads one packet at a time. Each decoded frame gets a microsecond
 * time, then becomes a queued ARGB32 picture or queued 16-bit stereo chunks. The loop pauses while
 * a queue is at its limit, and close() ends any pause through the shared wait condition. At the
 * end of the file the decoders are flushed, the loop waits until both outputs have taken
 * everything, and the file is opened again.
 */
#include "KLVideoDemuxer.h"

#include "KLAudioFrame.h"
#include "KLMediaInput.h"
#include "KLPcmFactory.h"
#include "KLVideoFrame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cmath>

namespace {

// Microseconds one picture lasts at the stream's nominal rate; 0 when the rate is unknown.
qint64 framePeriodUs(const AVStream* stream)
{
    const AVRational rate = stream->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    // The result is in whole microseconds, truncated: a rate of 30000/1001 gives 1001 * 1000000 /
    // 30000 = 33366.
    return static_cast<qint64>(rate.den) * 1000000 / rate.num;
}

} // namespace

KLVideoDemuxer::KLVideoDemuxer(QObject* parent) : QThread(parent) {}

KLVideoDemuxer::~KLVideoDemuxer()
{
    // close() comes first so that run() leaves its loop, and wait() so that the thread no longer
    // uses the contexts; only then are they freed.
    close();
    wait();
    closeDemuxer();
    sws_freeContext(sws);
}

void KLVideoDemuxer::open(const QString& file)
{
    path = file;
    start(QThread::InheritPriority);
}

void KLVideoDemuxer::close()
{
    // The request is made under the mutex that pauseFor() holds across its check and its wait, so
    // the wake cannot fall between the two.
    QMutexLocker locker(&wakeMutex);
    if (!isInterruptionRequested())
        requestInterruption();
    wake.wakeAll();
}

bool KLVideoDemuxer::pauseFor(unsigned long ms)
{
    QMutexLocker locker(&wakeMutex);
    if (isInterruptionRequested())
        return false;
    wake.wait(&wakeMutex, ms);
    return !isInterruptionRequested();
}

int KLVideoDemuxer::openDemuxer()
{
    // These are reset at every pass, because run() reopens the file after each end.
    firstVideo = true;
    firstAudio = true;
    videoClock = 0.0;
    pendingCodec = nullptr;
    videoStream = -1;
    audioStream = -1;

    // However long the path; only a local file in a self-contained format (a playlist is refused).
    if (KLMediaInput::open(&formatContext, path) != 0)
        return -1;
    if (avformat_find_stream_info(formatContext, nullptr) < 0) {
        closeDemuxer();
        return -1;
    }
    const auto isCover = [](const AVStream* stream) {
        return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
               (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    };
    bool hasFilm = false;
    // This first scan only finds out whether a video stream other than a cover exists. The second
    // scan needs that answer even for a cover stored before the film.
    for (unsigned i = 0; i < formatContext->nb_streams; ++i)
        hasFilm = hasFilm || (formatContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                              !isCover(formatContext->streams[i]));
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        AVStream* stream = formatContext->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
            continue;
        // A sound file's cover picture is its picture; a film's cover (tagging tools store it after the
        // film) would otherwise replace the film, which then never shows.
        if (hasFilm && isCover(stream))
            continue;
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        AVCodecContext* codec = decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr;
        // Pictures decode on as many threads as the machine has; the queue takes every frame they give.
        if (codec != nullptr && type == AVMEDIA_TYPE_VIDEO)
            codec->thread_count = 0;
        if (codec == nullptr || avcodec_parameters_to_context(codec, stream->codecpar) < 0 ||
            avcodec_open2(codec, decoder, nullptr) != 0) {
            avcodec_free_context(&codec);
            closeDemuxer();
            return -1;
        }
        codec->pkt_timebase = stream->time_base;
        // When a file holds several streams of one type, each later one frees and replaces the
        // earlier one, so the last stream of each type is decoded.
        AVCodecContext*& slot = type == AVMEDIA_TYPE_VIDEO ? videoCodec : audioCodec;
        avcodec_free_context(&slot);
        slot = codec;
        (type == AVMEDIA_TYPE_VIDEO ? videoStream : audioStream) = static_cast<int>(i);
    }
    if (videoCodec == nullptr && audioCodec == nullptr) {
        closeDemuxer();
        return -1;
    }
    emit onVideoOpened();
    return 0;
}

void KLVideoDemuxer::closeDemuxer()
{
    pendingCodec = nullptr;
    avcodec_free_context(&videoCodec);
    avcodec_free_context(&audioCodec);
    avformat_close_input(&formatContext);
}

bool KLVideoDemuxer::audioTaken() const
{
    return audioQueue != nullptr && !audioQueue->isClosed();
}

bool KLVideoDemuxer::readAheadFull() const
{
    if (videoQueue != nullptr && videoQueue->size() >= kMaxPictures)
        return true;
    return audioTaken() && audioQueue->size() >= kMaxAudioChunks;
}

bool KLVideoDemuxer::outputsDrained() const
{
    const bool pictures = videoQueue == nullptr || videoQueue->isEmpty();
    const bool sound = !audioTaken() || audioQueue->isEmpty();
    return pictures && sound;
}

void KLVideoDemuxer::run()
{
    if (openDemuxer() != 0)
        return;
    AVFrame* frame = av_frame_alloc();
    while (frame != nullptr && !isInterruptionRequested()) {
        if (videoCodec == nullptr && !audioTaken())
            break; // sound only, and nothing takes the sound
        if (readAheadFull()) {
            waitingForRoom = true;
            pauseFor(kReadAheadWaitMs);
            continue;
        }
        waitingForRoom = false;
        const int result = readFrame(frame);
        if (result == Picture) {
            addToVideoQueue(frame);
        } else if (result == Audio) {
            addToAudioQueue(frame);
        } else {
            // This branch is reached at the file's end and on any read or decode error alike.
            // Frames still inside the decoders are queued first. The loop then waits in 10 ms
            // slices until both outputs have taken everything, so the next pass's first frames
            // cannot overtake the last ones.
            drainDecoders();
            while (!outputsDrained() && pauseFor(10)) {
            }
            closeDemuxer();
            // A reopen that fails ends the thread, which then frees the frame and closes whatever
            // is open.
            if (isInterruptionRequested() || openDemuxer() != 0)
                break;
        }
        av_frame_unref(frame);
    }
    av_frame_free(&frame);
    closeDemuxer();
}

int KLVideoDemuxer::readFrame(AVFrame* frame)
{
    for (;;) {
        if (pendingCodec != nullptr) {
            // A decoder keeps handing out frames of the packet already sent. EAGAIN means it wants
            // the next packet, and any other error, end of stream included, ends the pass.
            const int received = avcodec_receive_frame(pendingCodec, frame);
            if (received == 0)
                return stamp(pendingCodec, frame);
            pendingCodec = nullptr;
            if (received != AVERROR(EAGAIN))
                return EndOfStream;
        }
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr)
            return EndOfStream;
        if (av_read_frame(formatContext, packet) < 0) {
            av_packet_free(&packet);
            return EndOfStream;
        }
        AVCodecContext* codec = nullptr;
        if (packet->stream_index == videoStream)
            codec = videoCodec;
        else if (packet->stream_index == audioStream)
            codec = audioCodec;
        if (codec == nullptr) {
            av_packet_free(&packet);
            continue;
        }
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_free(&packet);
        // EAGAIN on send is taken like success: the decoder is asked for frames on the next turn.
        if (sent != 0 && sent != AVERROR(EAGAIN))
            return EndOfStream;
        // Every frame the packet gives is taken before the next packet is read.
        pendingCodec = codec;
    }
}

int KLVideoDemuxer::stamp(AVCodecContext* codec, AVFrame* frame)
{
    // A picture with a missing or zero time takes the running clock. At 25 fps (a period of 40000
    // µs) the clock moves 0.04 s per picture, and 0.06 s when repeat_pict is 1.
    if (codec == videoCodec) {
        const AVStream* stream = formatContext->streams[videoStream];
        const double timeBase = av_q2d(stream->time_base);
        const qint64 period = framePeriodUs(stream);
        double ts = frame->best_effort_timestamp == AV_NOPTS_VALUE ? 0.0 : frame->best_effort_timestamp * timeBase;
        // A real time of 0.0 also counts as missing; at the start of a pass the clock is 0 too, so
        // the first picture still gets 0.
        if (ts != 0.0)
            videoClock = ts;
        else
            ts = videoClock;
        // A picture without a time follows the last one by the nominal period.
        videoClock = ts + (period / 1000000.0) * (1.0 + 0.5 * frame->repeat_pict);
        frame->pts = static_cast<qint64>(std::trunc(ts * 1000000.0));
        frame->pkt_duration = period;
        lastVideoPts = frame->pts;
        return Picture;
    }
    const AVStream* stream = formatContext->streams[audioStream];
    // The decoder's rate comes first and the frame's rate is the fallback. For example, 1024
    // samples at 48000 Hz last trunc(21333.3) = 21333 µs.
    const int rate = audioCodec->sample_rate > 0 ? audioCodec->sample_rate : frame->sample_rate;
    const qint64 duration =
        rate > 0 ? static_cast<qint64>(std::trunc(frame->nb_samples * (1.0 / rate) * 1000000.0)) : 0;
    // A frame without a time follows the previous one directly: the previous start plus the
    // previous duration.
    qint64 pts = lastAudioPts + lastAudioDuration;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        pts = static_cast<qint64>(std::trunc(frame->best_effort_timestamp * av_q2d(stream->time_base) * 1000000.0));
    frame->pts = pts;
    frame->pkt_duration = duration;
    lastAudioPts = pts;
    lastAudioDuration = duration;
    return Audio;
}

void KLVideoDemuxer::drainDecoders()
{
    pendingCodec = nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr)
        return;
    for (AVCodecContext* codec : {videoCodec, audioCodec}) {
        // A null packet puts the decoder into draining, and receiving then yields every buffered
        // frame until it reports the end.
        if (codec == nullptr || avcodec_send_packet(codec, nullptr) < 0)
            continue;
        while (!isInterruptionRequested() && avcodec_receive_frame(codec, frame) == 0) {
            if (stamp(codec, frame) == Picture)
                addToVideoQueue(frame);
            else
                addToAudioQueue(frame);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
}

void KLVideoDemuxer::addToVideoQueue(AVFrame* frame)
{
    if (videoQueue == nullptr || frame->width <= 0 || frame->height <= 0)
        return;
    // swscale reads every pixel format, planar or packed, and writes the byte order of ARGB32 here.
    sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                               frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr)
        return;
    // A pooled image of the same size is written into when one is free; otherwise a new ARGB32
    // image is made.
    QImage image = takePictureBuffer(QSize(frame->width, frame->height));
    if (image.isNull())
        return;
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {image.bytesPerLine(), 0, 0, 0};
    if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides) != frame->height)
        return;

    // The image is pooled before the push. The pool's copy stays shared while the queue, the view
    // or a signal holds the record, so it is reused only once they let go.
    keepPictureBuffer(image);
    const bool first = firstVideo;
    std::shared_ptr<KLVideoFrame> record = KLVideoFrame::make(image, frame->pts, frame->pkt_duration, first);
    if (!record)
        return;
    firstVideo = false;
    if (first)
        emit onVideoFirstFrame(image);
    videoQueue->push(record);
}

QImage KLVideoDemuxer::takePictureBuffer(const QSize& size)
{
    // Only a slot that holds the sole reference qualifies. The slot is emptied so that
    // keepPictureBuffer() can fill it again.
    for (QImage& kept : pictures) {
        // Held here only: no queue, view or signal reads it any more. Taken out, so writing into it does
        // not copy it first.
        if (!kept.isNull() && kept.isDetached() && kept.size() == size) {
            // The last reader let go on another thread: its reads come before the writes here.
            std::atomic_thread_fence(std::memory_order_acquire);
            QImage taken(std::move(kept));
            kept = QImage();
            return taken;
        }
    }
    return QImage(size, QImage::Format_ARGB32);
}

void KLVideoDemuxer::keepPictureBuffer(const QImage& image)
{
    // The pool has 10 + 4 = 14 slots. Once all are filled and none is empty, a new picture is not
    // pooled and is freed when its readers let go.
    constexpr int kKept = kMaxPictures + 4; // the queue, the pacing thread, the view and the poster
    for (QImage& kept : pictures) {
        if (kept.isNull()) {
            kept = image;
            return;
        }
    }
    if (pictures.size() < kKept)
        pictures.append(image);
}

void KLVideoDemuxer::addToAudioQueue(AVFrame* frame)
{
    if (!audioTaken())
        return;
    // The converter is made at the first sound frame and kept across passes, with its input format
    // read from the audio decoder at that time.
    if (!pcm) {
        pcm = std::make_unique<KLPcmFactory>();
        pcm->setInChannels(audioCodec->ch_layout.nb_channels);
        pcm->setInSampleFormat(audioCodec->sample_fmt);
        pcm->setInSampleRate(audioCodec->sample_rate);
        pcm->setOutChannels(2);
        pcm->setOutSampleFormat(AV_SAMPLE_FMT_S16);
        pcm->setOutSampleRate(kOutSampleRate);
    }
    if (!pcm->create() || !pcm->trans(frame))
        return;
    // Every full chunk leaves at once: a source below 44100 Hz gives more than one per decoded frame.
    while (AVFrame* chunk = pcm->readFrame(kChunkSamples)) {
        // Two channels of 16-bit samples: a full chunk of 1024 sample frames is 1024 * 2 * 2 =
        // 4096 bytes.
        const int bytes = chunk->nb_samples * 2 * static_cast<int>(sizeof(int16_t));
        std::shared_ptr<KLAudioFrame> record =
            KLAudioFrame::make(chunk->data[0], bytes, frame->pts, frame->pkt_duration, firstAudio);
        av_frame_free(&chunk);
        if (!record)
            return;
        firstAudio = false;
        audioQueue->push(record);
    }
}
