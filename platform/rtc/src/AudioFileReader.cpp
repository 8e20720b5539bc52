#include "AudioFileReader.h"

#include "MediaInputLimits.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <time.h>

namespace {

// Processor time this thread may spend finding the length of a file whose container does not give it.
constexpr qint64 kLengthBudgetNs = 2000000000;
constexpr int kLengthBudgetSeconds = int(kLengthBudgetNs / 1000000000);

qint64 threadCpuNs()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The loudest sample of the first channel, scaled to 0..255.
int peakOf(const AVFrame* frame)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = std::max(1, frame->ch_layout.nb_channels);
    const int step = planar ? 1 : channels;
    const uint8_t* data = frame->extended_data[0];
    double peak = 0;
    for (int i = 0; i < frame->nb_samples; ++i) {
        const int at = i * step;
        double value = 0;
        switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: value = (reinterpret_cast<const uint8_t*>(data)[at] - 128) / 128.0; break;
        case AV_SAMPLE_FMT_S16: value = reinterpret_cast<const int16_t*>(data)[at] / 32768.0; break;
        case AV_SAMPLE_FMT_S32: value = reinterpret_cast<const int32_t*>(data)[at] / 2147483648.0; break;
        case AV_SAMPLE_FMT_S64:
            value = double(reinterpret_cast<const int64_t*>(data)[at]) / 9223372036854775808.0;
            break;
        case AV_SAMPLE_FMT_FLT: value = reinterpret_cast<const float*>(data)[at]; break;
        case AV_SAMPLE_FMT_DBL: value = reinterpret_cast<const double*>(data)[at]; break;
        default: return 0;
        }
        peak = std::max(peak, std::fabs(value));
    }
    return std::clamp(int(std::lround(peak * 255.0)), 0, 255);
}

} // namespace

struct AudioFileReader::Private
{
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    int sampleRate = 0;
    qint64 decodedSamples = 0;
    bool drained = false; // the decoder was told the file ended
    std::function<bool()> stopNow;
    // While the length is counted: the thread's processor time (threadCpuNs) it must be found by, and
    // whether that passed.
    qint64 countUntilNs = 0;
    bool overBudget = false;

    bool pastBudget()
    {
        if (countUntilNs > 0 && !overBudget && threadCpuNs() > countUntilNs)
            overBudget = true;
        return overBudget;
    }

    // FFmpeg's interrupt callback: asked between reads, and by the judgement of the file.
    static int interrupted(void* opaque)
    {
        auto* self = static_cast<Private*>(opaque);
        if (self->stopNow && self->stopNow())
            return 1;
        return self->pastBudget() ? 1 : 0;
    }

    ~Private()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

AudioFileReader::AudioFileReader() : d(std::make_unique<Private>()) {}

AudioFileReader::~AudioFileReader() = default;

bool AudioFileReader::open(const QString& path, QString* error, const std::function<bool()>& stopNow)
{
    auto fail = [error](const QString& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    d = std::make_unique<Private>();
    d->stopNow = stopNow;
    // The callback's opaque is the Private that owns the input, so it lives as long as the input.
    const AVIOInterruptCB interrupt = {&Private::interrupted, d.get()};
    // The files mixed are a courseware package's sounds: only the file itself, in a self-contained
    // format, so a playlist posing as a sound cannot make the engine read and send out another file.
    std::string refusal;
    int rc = MediaInputLimits::open(&d->format, QFile::encodeName(path).constData(), stopNow ? &interrupt : nullptr,
                                    &refusal);
    if (rc < 0)
        return fail(
            QStringLiteral("cannot open: %1").arg(refusal.empty() ? avError(rc) : QString::fromStdString(refusal)));
    // Asked from here on with or without a stop: it also ends a count of the length past its budget.
    d->format->interrupt_callback = interrupt;
    rc = avformat_find_stream_info(d->format, nullptr);
    if (rc < 0)
        return fail(QStringLiteral("cannot read stream information: %1").arg(avError(rc)));
    const AVCodec* decoder = nullptr;
    d->stream = av_find_best_stream(d->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (d->stream < 0 || decoder == nullptr)
        return fail(QStringLiteral("no audio stream"));
    const AVStream* stream = d->format->streams[d->stream];
    d->codec = avcodec_alloc_context3(decoder);
    if (d->codec == nullptr || avcodec_parameters_to_context(d->codec, stream->codecpar) < 0)
        return fail(QStringLiteral("cannot set up the decoder"));
    rc = avcodec_open2(d->codec, decoder, nullptr);
    if (rc < 0)
        return fail(QStringLiteral("cannot open the decoder: %1").arg(avError(rc)));
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->sampleRate = d->codec->sample_rate;
    if (d->packet == nullptr || d->frame == nullptr || d->sampleRate <= 0)
        return fail(QStringLiteral("no usable audio"));

    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        m_durationMs = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    } else if (d->format->duration != AV_NOPTS_VALUE && d->format->duration > 0) {
        m_durationMs = av_rescale(d->format->duration, 1000, AV_TIME_BASE);
    } else {
        // No length in the container: count it once, then start over. Within a budget of this thread's
        // processor time, since a file of a few megabytes can hold hours of audio.
        d->countUntilNs = threadCpuNs() + kLengthBudgetNs;
        QString why;
        const bool counted = countLength(&why);
        d->countUntilNs = 0;
        if (!counted)
            return fail(why);
    }
    if (m_durationMs <= 0)
        return fail(QStringLiteral("the file holds no audio"));
    return true;
}

bool AudioFileReader::countLength(QString* why)
{
    const auto failed = [this, why](const QString& reading) {
        if (d->overBudget)
            *why = QStringLiteral("its length cannot be found within %1 s").arg(kLengthBudgetSeconds);
        else if (d->stopNow && d->stopNow())
            *why = QStringLiteral("stopped");
        else
            *why = reading;
        return false;
    };
    const AVStream* stream = d->format->streams[d->stream];
    // First by the durations the packets carry: read, never decoded.
    qint64 total = 0;
    bool timed = true;
    while (timed) {
        if (d->pastBudget())
            return failed(QString());
        const int rc = av_read_frame(d->format, d->packet);
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0)
            return failed(QStringLiteral("cannot read: %1").arg(avError(rc)));
        if (d->packet->stream_index == d->stream) {
            const qint64 duration = d->packet->duration;
            if (duration <= 0 || duration > std::numeric_limits<qint64>::max() / 2 - total)
                timed = false;
            else
                total += duration;
        }
        av_packet_unref(d->packet);
    }
    if (!rewind())
        return failed(QStringLiteral("cannot seek back to the start"));
    if (timed) {
        m_durationMs = av_rescale_q(total, stream->time_base, AVRational{1, 1000});
        return true;
    }
    // Packets without a duration: the samples decoded are counted.
    int peak = 0;
    Step step = Step::Decoded;
    while (step == Step::Decoded)
        step = decodeUntil(std::numeric_limits<qint64>::max() / 2, &peak);
    if (step == Step::Error)
        return failed(QStringLiteral("cannot decode"));
    m_durationMs = decodedMs();
    if (!rewind())
        return failed(QStringLiteral("cannot seek back to the start"));
    return true;
}

qint64 AudioFileReader::decodedMs() const
{
    return d->sampleRate > 0 ? d->decodedSamples * 1000 / d->sampleRate : 0;
}

AudioFileReader::Step AudioFileReader::decodeUntil(qint64 untilMs, int* peak)
{
    *peak = 0;
    if (d->codec == nullptr)
        return Step::Error;
    while (decodedMs() < untilMs) {
        if (d->pastBudget())
            return Step::Error;
        int rc = avcodec_receive_frame(d->codec, d->frame);
        if (rc == 0) {
            d->decodedSamples += d->frame->nb_samples;
            *peak = std::max(*peak, peakOf(d->frame));
            av_frame_unref(d->frame);
            continue;
        }
        if (rc == AVERROR_EOF)
            return Step::End;
        if (rc != AVERROR(EAGAIN))
            return Step::Error;
        if (d->drained)
            return Step::End;
        rc = av_read_frame(d->format, d->packet);
        if (rc == AVERROR_EOF) {
            d->drained = true;
            avcodec_send_packet(d->codec, nullptr);
            continue;
        }
        if (rc < 0)
            return Step::Error;
        if (d->packet->stream_index == d->stream)
            rc = avcodec_send_packet(d->codec, d->packet);
        av_packet_unref(d->packet);
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
            return Step::Error;
    }
    return Step::Decoded;
}

bool AudioFileReader::rewind()
{
    if (d->codec == nullptr)
        return false;
    if (av_seek_frame(d->format, d->stream, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(d->format, -1, INT64_MIN, 0, 0, 0) < 0)
        return false;
    avcodec_flush_buffers(d->codec);
    d->decodedSamples = 0;
    d->drained = false;
    return true;
}
