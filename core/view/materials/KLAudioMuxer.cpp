/*
 * Runs the extraction on its own thread. run opens the input and keeps the decoder of its last
 * audio stream, then opens an output whose format follows the audio path. It then pulls decoded
 * frames through readFrame and pushes each into writeFrame until the input ends. Each frame goes
 * through the resampler into a sample fifo; encodeFifo cuts encoder-sized frames from it, stamped
 * with a running sample count, and writePackets moves every ready packet into the output. A null
 * frame flushes converter, fifo and encoder and writes the trailer, and closeAll frees every
 * context and resets the shared state whichever step failed.
 */
#include "KLAudioMuxer.h"

#include "KLMediaInput.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace {

// Used when the input's rate is unknown or not among the encoder's listed rates: a 96000 Hz track
// missing from the list is resampled to 44100 Hz.
constexpr int kFallbackSampleRate = 44100;
// A source bit rate that is zero, unknown or above kMaxBitRate becomes this value: a 1411200 bit/s
// PCM track is encoded at 128000.
constexpr long long kFallbackBitRate = 128000;
constexpr long long kMaxBitRate = 320000;

// A codec without a rate list accepts any rate; the list ends at its first zero entry.
bool supportsRate(const AVCodec* codec, int rate)
{
    if (codec->supported_samplerates == nullptr)
        return true;
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
        if (*r == rate)
            return true;
    }
    return false;
}

} // namespace

KLAudioMuxer::KLAudioMuxer()
{
    // Paired with the deinit in the destructor; the quiet log level is process-wide, not per
    // object.
    avformat_network_init();
    av_log_set_level(AV_LOG_QUIET);
}

KLAudioMuxer::~KLAudioMuxer()
{
    // The thread is stopped before closeAll, which would otherwise free contexts that run may
    // still be using.
    requestInterruption();
    wait();
    closeAll();
    avformat_network_deinit();
}

void KLAudioMuxer::run()
{
    // Both are reset first, so a second start() of the same object neither reports nor deletes on
    // the strength of the previous run.
    result = -1;
    createdFile = false;
    // openMuxer is reached only when openDemuxer succeeded; either failing leaves status -1 and
    // goes straight to cleanup.
    int status = openDemuxer() == 0 && openMuxer() == 0 ? 0 : -1;
    while (status == 0) {
        // Checked once per frame, so an interruption stops at the next frame boundary and the
        // partial output is removed below.
        if (isInterruptionRequested()) {
            status = -1;
            break;
        }
        AVFrame* frame = readFrame();
        if (frame == nullptr)
            break;
        // A write error ends the loop with status -1 and skips the flush.
        status = writeFrame(frame);
        av_frame_free(&frame);
    }
    // The flush also runs when readFrame returned null for a read or decode error, since its null
    // does not tell that apart from the end of input.
    if (status == 0)
        status = writeFrame(nullptr);
    // Closing first releases the output handle, so the file is no longer held open when it is
    // removed.
    closeAll();
    if (status == 0)
        result = 0;
    else if (createdFile)
        QFile::remove(audioPath); // a header without its sound must not pass for an extracted track
}

int KLAudioMuxer::openDemuxer()
{
    // Only a local file in a self-contained format: a playlist posing as a video names other files.
    if (KLMediaInput::open(&inputContext, videoPath) != 0)
        return -1;
    // The failure paths in this loop and the next call closeAll themselves, so the input is not
    // left open when they return.
    if (avformat_find_stream_info(inputContext, nullptr) < 0) {
        closeAll();
        return -1;
    }
    // Every audio stream is opened in turn and each replaces the previous decoder, so the last one
    // is extracted; any audio stream whose decoder cannot be opened fails the whole run.
    for (unsigned i = 0; i < inputContext->nb_streams; ++i) {
        const AVStream* stream = inputContext->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        AVCodecContext* context = decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr;
        if (context == nullptr || avcodec_parameters_to_context(context, stream->codecpar) < 0) {
            avcodec_free_context(&context);
            closeAll();
            return -1;
        }
        // Lets the decoder read packet timestamps in the stream's own time base.
        context->pkt_timebase = stream->time_base;
        if (avcodec_open2(context, decoder, nullptr) != 0) {
            avcodec_free_context(&context);
            closeAll();
            return -1;
        }
        avcodec_free_context(&decoderContext);
        decoderContext = context;
        audioStreamIndex = static_cast<int>(i);
    }
    // No audio stream at all: there is nothing to extract.
    if (decoderContext == nullptr) {
        closeAll();
        return -1;
    }
    packet = av_packet_alloc();
    return packet != nullptr ? 0 : -1;
}

int KLAudioMuxer::openMuxer()
{
    // Failures below return without freeing what was made; run calls closeAll afterwards.
    if (decoderContext == nullptr)
        return -1;
    // The path in the local file-system encoding, used both to pick the output format and to open
    // the file.
    const QByteArray name = QFile::encodeName(audioPath);
    if (avformat_alloc_output_context2(&outputContext, nullptr, nullptr, name.constData()) < 0 ||
        outputContext == nullptr)
        return -1;
    const AVCodec* encoder = avcodec_find_encoder_by_name("libmp3lame");
    if (encoder == nullptr)
        return -1;
    encoderContext = avcodec_alloc_context3(encoder);
    if (encoderContext == nullptr)
        return -1;

    // MP3 carries one or two channels, at the rates the encoder lists, up to 320 kbit/s.
    const int channels = qBound(1, decoderContext->ch_layout.nb_channels, 2);
    // A 5.1 source (6 channels) is clamped to 2 and a mono source stays at 1; the resampler below
    // does the downmix.
    av_channel_layout_default(&encoderContext->ch_layout, channels);
    const int rate = decoderContext->sample_rate;
    encoderContext->sample_rate = rate > 0 && supportsRate(encoder, rate) ? rate : kFallbackSampleRate;
    // The encoder's first listed sample format, shared by the converter output and the fifo.
    encoderContext->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16P;
    const long long bitRate = decoderContext->bit_rate;
    encoderContext->bit_rate = bitRate > 0 && bitRate <= kMaxBitRate ? bitRate : kFallbackBitRate;
    // A time base of one sample makes every pts set in encodeFifo a plain sample count.
    encoderContext->time_base = AVRational{1, encoderContext->sample_rate};
    if (outputContext->oformat->flags & AVFMT_GLOBALHEADER)
        encoderContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoderContext, encoder, nullptr) < 0)
        return -1;

    AVStream* stream = avformat_new_stream(outputContext, nullptr);
    if (stream == nullptr)
        return -1;
    stream->time_base = AVRational{1, encoderContext->sample_rate};
    if (avcodec_parameters_from_context(stream->codecpar, encoderContext) < 0)
        return -1;

    AVChannelLayout inLayout;
    // An unspecified channel order is replaced by the default layout for its channel count, giving
    // the resampler a concrete layout.
    if (decoderContext->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, decoderContext->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&inLayout, &decoderContext->ch_layout) < 0)
        return -1;
    // The converter maps the decoder's layout, format and rate to the encoder's in one step.
    const int made =
        swr_alloc_set_opts2(&swr, &encoderContext->ch_layout, encoderContext->sample_fmt, encoderContext->sample_rate,
                            &inLayout, decoderContext->sample_fmt, decoderContext->sample_rate, 0, nullptr);
    // Released whether or not the allocation worked.
    av_channel_layout_uninit(&inLayout);
    if (made < 0 || swr_init(swr) < 0)
        return -1;
    // Starts with room for one sample; writes grow it as needed.
    fifo = av_audio_fifo_alloc(encoderContext->sample_fmt, channels, 1);
    if (fifo == nullptr)
        return -1;

    // createdFile is set only after the file was actually opened, so an earlier failure never
    // removes a file that was already at the path.
    if (!(outputContext->oformat->flags & AVFMT_NOFILE)) {
        if (avio_open(&outputContext->pb, name.constData(), AVIO_FLAG_WRITE) < 0)
            return -1;
        outputOpened = true;
        createdFile = true;
    }
    return avformat_write_header(outputContext, nullptr) < 0 ? -1 : 0;
}

AVFrame* KLAudioMuxer::readFrame()
{
    if (decoderContext == nullptr || packet == nullptr)
        return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr)
        return nullptr;
    // decoderPending means a packet was accepted and frames may be waiting; decoderDraining means
    // the end of input was sent and the decoder is being emptied.
    for (;;) {
        if (decoderPending || decoderDraining) {
            const int received = avcodec_receive_frame(decoderContext, frame);
            if (received == 0) {
                const AVStream* stream = inputContext->streams[audioStreamIndex];
                const long long pts = frame->best_effort_timestamp;
                // Microseconds: a pts of 88200 in a 1/44100 time base is 2 s, stored as 2000000; a
                // missing timestamp becomes 0.
                frame->pts = pts == AV_NOPTS_VALUE
                                 ? 0
                                 : static_cast<long long>(std::trunc(pts * av_q2d(stream->time_base) * 1000000.0));
                // 1152 samples at 44100 Hz give about 26122 microseconds; an unknown rate gives 0.
                frame->pkt_duration =
                    decoderContext->sample_rate > 0
                        ? static_cast<long long>(frame->nb_samples * (1.0 / decoderContext->sample_rate) * 1000000.0)
                        : 0;
                return frame;
            }
            // EAGAIN means this packet's frames are used up and another packet is read; while
            // draining, or on any other code, the stream is over.
            decoderPending = false;
            if (decoderDraining || received != AVERROR(EAGAIN)) {
                av_frame_free(&frame);
                return nullptr;
            }
        }
        if (av_read_frame(inputContext, packet) < 0) {
            // The end of the input: whatever the decoder still holds comes out next.
            decoderDraining = avcodec_send_packet(decoderContext, nullptr) == 0;
            if (!decoderDraining) {
                av_frame_free(&frame);
                return nullptr;
            }
            continue;
        }
        // Packets of other streams are only released.
        if (packet->stream_index == audioStreamIndex) {
            const int sent = avcodec_send_packet(decoderContext, packet);
            // A damaged packet loses its own sound, not the rest of the track.
            decoderPending = sent == 0;
        }
        // Released on every pass, so the next av_read_frame starts with an empty packet.
        av_packet_unref(packet);
    }
}

int KLAudioMuxer::convertIntoFifo(const uint8_t** input, int inputSamples, int capacity)
{
    uint8_t** converted = nullptr;
    int lineSize = 0;
    // The buffer holds capacity samples, and at least one is allocated even when the converter
    // reports nothing pending.
    if (av_samples_alloc_array_and_samples(&converted, &lineSize, encoderContext->ch_layout.nb_channels,
                                           qMax(capacity, 1), encoderContext->sample_fmt, 0) < 0)
        return -1;
    // With null input the converter emits what it still buffers, possibly fewer samples than
    // capacity.
    const int samples = swr_convert(swr, converted, capacity, input, inputSamples);
    const bool written =
        samples >= 0 && av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted), samples) == samples;
    // The sample planes are one allocation rooted at converted[0], freed before the pointer array.
    av_freep(&converted[0]);
    av_freep(&converted);
    return written ? samples : -1;
}

int KLAudioMuxer::writeFrame(AVFrame* frame)
{
    if (encoderContext == nullptr || swr == nullptr || fifo == nullptr)
        return -1;
    if (frame != nullptr) {
        // An upper bound on the converter's output for these samples plus those it already
        // buffers.
        const int capacity = swr_get_out_samples(swr, frame->nb_samples);
        if (capacity < 0)
            return -1;
        if (convertIntoFifo(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, capacity) < 0)
            return -1;
        // Only whole encoder frames are sent here; a remainder waits in the fifo for the next
        // frame or the flush.
        return encodeFifo(false);
    }

    // The converter's own delay, the last short frame, the encoder's delay, then the trailer.
    for (;;) {
        // Repeated until the converter yields nothing, since one call may not empty it.
        const int samples = convertIntoFifo(nullptr, 0, qMax(swr_get_out_samples(swr, 0), 1));
        if (samples < 0)
            return -1;
        if (samples == 0)
            break;
    }
    if (encodeFifo(true) != 0)
        return -1;
    // The null frame puts the encoder into draining, and writePackets then stops at AVERROR_EOF.
    if (avcodec_send_frame(encoderContext, nullptr) < 0 || writePackets() != 0)
        return -1;
    return av_write_trailer(outputContext) == 0 ? 0 : -1;
}

int KLAudioMuxer::encodeFifo(bool flush)
{
    // 1152 is used when the encoder reports no fixed frame size.
    const int frameSize = encoderContext->frame_size > 0 ? encoderContext->frame_size : 1152;
    // With 3000 samples queued and frames of 1152, two frames go and 696 stay; with flush set, a
    // third frame of 696 follows.
    while (av_audio_fifo_size(fifo) >= frameSize || (flush && av_audio_fifo_size(fifo) > 0)) {
        const int samples = qMin(frameSize, av_audio_fifo_size(fifo));
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr)
            return -1;
        frame->nb_samples = samples;
        frame->format = encoderContext->sample_fmt;
        frame->sample_rate = encoderContext->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoderContext->ch_layout) < 0 ||
            av_frame_get_buffer(frame, 0) < 0 ||
            av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), samples) != samples) {
            av_frame_free(&frame);
            return -1;
        }
        // pts counts samples in the 1/rate time base: 0, 1152, 2304 and so on.
        frame->pts = nextPts;
        nextPts += samples;
        // The frame is freed right after sending; the encoder keeps its own reference.
        const int sent = avcodec_send_frame(encoderContext, frame);
        av_frame_free(&frame);
        if (sent < 0 || writePackets() != 0)
            return -1;
    }
    return 0;
}

int KLAudioMuxer::writePackets()
{
    AVPacket* out = av_packet_alloc();
    if (out == nullptr)
        return -1;
    int status = 0;
    for (;;) {
        const int received = avcodec_receive_packet(encoderContext, out);
        // EAGAIN means the encoder needs more input and EOF that it is drained; both end this call
        // without error.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0) {
            status = -1;
            break;
        }
        // The muxer may change the stream's time base in avformat_write_header, so packets are
        // rescaled from the sample-count base.
        av_packet_rescale_ts(out, encoderContext->time_base, outputContext->streams[0]->time_base);
        // The output has a single stream, at index 0.
        out->stream_index = 0;
        if (av_interleaved_write_frame(outputContext, out) < 0) {
            status = -1;
            break;
        }
    }
    av_packet_free(&out);
    return status;
}

void KLAudioMuxer::closeAll()
{
    // Each free call nulls its pointer, so closeAll may run more than once, as run and the
    // destructor both do.
    swr_free(&swr);
    if (fifo != nullptr) {
        av_audio_fifo_free(fifo);
        fifo = nullptr;
    }
    av_packet_free(&packet);
    avcodec_free_context(&decoderContext);
    avcodec_free_context(&encoderContext);
    avformat_close_input(&inputContext);
    if (outputContext != nullptr) {
        // pb is closed only when this object opened it.
        if (outputOpened)
            avio_closep(&outputContext->pb);
        avformat_free_context(outputContext);
        outputContext = nullptr;
    }
    outputOpened = false;
    // Flags and counters are reset so a later run starts again from the first sample.
    decoderDraining = false;
    decoderPending = false;
    audioStreamIndex = -1;
    nextPts = 0;
}
