/*
 * Exercises KLPcmFactory, which converts decoded audio frames to a configured output format and
 * hands the result back in chunks of a requested sample count. Each test sets the input and output
 * sides with setters, calls create(), feeds frames through trans() and drains readFrame() until it
 * returns null, while available() tells how many converted samples are waiting. toneFrame builds
 * the input frames, so each data row can vary the source format, rate and channel count.
 */
#include "KLPcmFactory.h"

#include <QtTest>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cmath>

namespace {

// A decoded frame of a 440 Hz tone: nbSamples samples per channel, starting at sample offset.
AVFrame* toneFrame(AVSampleFormat format, int rate, int channels, int nbSamples, qint64 offset)
{
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = nbSamples;
    // The layout must be set before av_frame_get_buffer, which sizes the planes from the format,
    // the sample count and the channel count; if that fails, the frame is freed and null is
    // returned.
    av_channel_layout_default(&frame->ch_layout, channels);
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    // Timestamps are in microseconds, taken from the sample offset and truncated: offset 1024 at
    // 48000 Hz gives 21333.
    frame->pts = offset * 1000000 / rate;
    const bool planar = av_sample_fmt_is_planar(format);
    for (int i = 0; i < nbSamples; ++i) {
        // The phase uses the absolute index offset + i, so consecutive frames continue one
        // unbroken sine; an amplitude of 0.5 stays well inside both float and 16-bit range.
        const double value = 0.5 * std::sin(2.0 * M_PI * 440.0 * double(offset + i) / rate);
        for (int c = 0; c < channels; ++c) {
            // Planar formats keep one plane per channel, indexed by sample; packed formats
            // interleave all channels in plane 0, so sample 3 of the right stereo channel sits at
            // index 7.
            const int plane = planar ? c : 0;
            const int index = planar ? i : i * channels + c;
            if (format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_FLT)
                reinterpret_cast<float*>(frame->extended_data[plane])[index] = float(value);
            else
                reinterpret_cast<int16_t*>(frame->extended_data[plane])[index] = int16_t(value * 32767);
        }
    }
    return frame;
}

} // namespace

class tst_KLPcmFactory : public QObject
{
    Q_OBJECT

private slots:
    void converts_data();
    void converts();
    void tooFewSamplesGiveNoChunk();
    void refusesUnsetFormats();
};

void tst_KLPcmFactory::converts_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frameSamples");

    QTest::newRow("48 kHz mono float planar, 1024-sample frames") << int(AV_SAMPLE_FMT_FLTP) << 48000 << 1 << 1024;
    QTest::newRow("44.1 kHz stereo 16-bit packed") << int(AV_SAMPLE_FMT_S16) << 44100 << 2 << 1152;
    QTest::newRow("22.05 kHz stereo 16-bit planar") << int(AV_SAMPLE_FMT_S16P) << 22050 << 2 << 1024;
    QTest::newRow("8 kHz mono 16-bit, 160-sample frames") << int(AV_SAMPLE_FMT_S16) << 8000 << 1 << 160;
}

void tst_KLPcmFactory::converts()
{
    QFETCH(int, format);
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(int, frameSamples);

    KLPcmFactory pcm;
    pcm.setInSampleFormat(AVSampleFormat(format));
    pcm.setInSampleRate(rate);
    pcm.setInChannels(channels);
    pcm.setOutChannels(2);
    pcm.setOutSampleFormat(AV_SAMPLE_FMT_S16);
    pcm.setOutSampleRate(44100);
    QVERIFY(pcm.create());
    QVERIFY(pcm.create()); // a second call keeps the converter

    // Two seconds in, in the source's frames; chunks of 1024 out.
    const qint64 total = 2 * rate;
    int chunks = 0;
    int framesWithoutChunk = 0;
    for (qint64 offset = 0; offset < total; offset += frameSamples) {
        AVFrame* in = toneFrame(AVSampleFormat(format), rate, channels, frameSamples, offset);
        QVERIFY(in);
        QVERIFY(pcm.trans(in));
        // The end time is this frame's start pts plus its length in microseconds: at 48 kHz with
        // offset 1024 that is 21333 + 21333 = 42666.
        QCOMPARE(pcm.getEndPts(), (offset * 1000000 / rate) + qint64(frameSamples * (1.0 / rate) * 1000000.0));
        av_frame_free(&in);
        int here = 0;
        // Chunks are pulled until readFrame returns null, when fewer than 1024 converted samples
        // remain.
        while (AVFrame* chunk = pcm.readFrame(1024)) {
            QCOMPARE(chunk->nb_samples, 1024);
            QCOMPARE(chunk->sample_rate, 44100);
            QCOMPARE(chunk->format, int(AV_SAMPLE_FMT_S16));
            QCOMPARE(chunk->ch_layout.nb_channels, 2);
            // The output is packed 16-bit stereo, so indexes 100 and 101 are the left and right
            // values of the same sample.
            const auto* samples = reinterpret_cast<const int16_t*>(chunk->data[0]);
            // Mono goes to both sides alike.
            if (channels == 1)
                QCOMPARE(samples[100], samples[101]);
            av_frame_free(&chunk);
            ++here;
        }
        chunks += here;
        if (here == 0)
            ++framesWithoutChunk;
    }
    // The 88200 output samples of two seconds make 86 full chunks; a tolerance of 2 allows for
    // what the converter still holds.
    const int expected = 2 * 44100 / 1024;
    QVERIFY2(qAbs(chunks - expected) <= 2, qPrintable(QString::number(chunks)));
    QVERIFY(pcm.available() < 1024);
    // At 48 kHz each 1024-sample frame becomes about 941 output samples.
    if (rate == 48000)
        QVERIFY(framesWithoutChunk > 0); // 1024 samples at 48 kHz are fewer than 1024 at 44.1 kHz
}

// Only the input side is configured here; the output keeps the factory's defaults.
void tst_KLPcmFactory::tooFewSamplesGiveNoChunk()
{
    KLPcmFactory pcm;
    pcm.setInSampleFormat(AV_SAMPLE_FMT_S16);
    pcm.setInSampleRate(44100);
    pcm.setInChannels(2);
    QVERIFY(pcm.create());
    // Nothing has been fed yet, so even the first read finds no chunk.
    QVERIFY(!pcm.readFrame(1024));
    AVFrame* in = toneFrame(AV_SAMPLE_FMT_S16, 44100, 2, 1000, 0);
    QVERIFY(pcm.trans(in));
    av_frame_free(&in);
    // The 1000 input samples fill no 1024-sample chunk, and a request for zero samples gives no
    // frame either.
    QVERIFY(!pcm.readFrame(1024));
    QVERIFY(!pcm.readFrame(0));
    // Asking for exactly the buffered count returns those samples as one short frame.
    AVFrame* rest = pcm.readFrame(pcm.available());
    QVERIFY(rest);
    av_frame_free(&rest);
}

void tst_KLPcmFactory::refusesUnsetFormats()
{
    KLPcmFactory pcm;
    // create() fails while no input format is set, and fails again with a channel count of zero;
    // trans() then refuses a valid frame.
    QVERIFY(!pcm.create()); // no input format
    pcm.setInSampleFormat(AV_SAMPLE_FMT_S16);
    pcm.setInSampleRate(44100);
    pcm.setInChannels(0);
    QVERIFY(!pcm.create());
    AVFrame* in = toneFrame(AV_SAMPLE_FMT_S16, 44100, 2, 100, 0);
    QVERIFY(!pcm.trans(in));
    av_frame_free(&in);
}

QTEST_GUILESS_MAIN(tst_KLPcmFactory)
#include "tst_klpcmfactory.moc"
