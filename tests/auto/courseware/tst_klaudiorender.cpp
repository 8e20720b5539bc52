#include "KLAudioRender.h"

#include "KLAudioFrame.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

using AudioQueue = KLSyncQueue<std::shared_ptr<KLAudioFrame>>;

namespace {

constexpr int kChunkFrames = 1024;

qint64 chunkPts(int index)
{
    return qint64(index) * kChunkFrames * 1000000 / 44100;
}

std::shared_ptr<KLAudioFrame> chunk(int index, bool first)
{
    std::vector<int16_t> samples(kChunkFrames * 2);
    for (int i = 0; i < kChunkFrames; ++i)
        samples[2 * i] = samples[2 * i + 1] = int16_t(8000 * std::sin(0.06 * (index * kChunkFrames + i)));
    return KLAudioFrame::make(reinterpret_cast<const uint8_t*>(samples.data()), 4096, chunkPts(index),
                              qint64(kChunkFrames) * 1000000 / 44100, first);
}

bool withoutDevice()
{
    return qgetenv("ALSOFT_DRIVERS") == "tolvane-none";
}

} // namespace

// Media is decoded and played on threads of their own; loaded or sanitized machines are slow.
constexpr int kWaitMs = 30000;

class tst_KLAudioRender : public QObject
{
    Q_OBJECT

private slots:
    void clockFollowsTheSamplesPlayed();
    void clockReachesTheEndWhenTheSourceRunsDry();
    void clockIsNegativeBeforeTheFirstChunk();
    void pausedPlaysSilenceAndTakesNothing();
    void closeEndsAThreadWaitingForSound();
    void twoRendersShareTheDevice();
    void withoutDeviceTheQueueClosesAndTheThreadEnds();
};

void tst_KLAudioRender::clockFollowsTheSamplesPlayed()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    // Ten seconds of sound: the clock reaches their end on the samples played, and at every moment reads
    // the last chunk handed over less at most the ten queued buffers.
    const int total = 10 * 44100 / kChunkFrames;
    AudioQueue queue;
    for (int i = 0; i < total; ++i)
        queue.push(chunk(i, i == 0));
    KLAudioRender render;
    render.setAudioQueue(&queue);
    render.open();

    qint64 last = -1;
    int readings = 0;
    const bool reachedEnd = QTest::qWaitFor(
        [&] {
            const int handedBefore = total - queue.size();
            const qint64 clock = render.getAudioTime();
            const int handedAfter = total - queue.size();
            if (clock < 0)
                return false;
            ++readings;
            const qint64 newest = chunkPts(handedAfter - 1);
            const qint64 oldest = chunkPts(handedBefore - 1) - KLAudioRender::kBufferCount * chunkPts(1);
            if (clock > newest || clock < oldest - chunkPts(1)) {
                qWarning() << "clock" << clock << "outside" << oldest << newest;
                return true;
            }
            // Never backwards by more than the rounding of one hand-over.
            if (clock < last - 2000) {
                qWarning() << "clock went back from" << last << "to" << clock;
                return true;
            }
            last = clock;
            return queue.isEmpty() && clock >= chunkPts(total - 1) - 1000;
        },
        30000);
    QVERIFY(reachedEnd);
    QVERIFY(queue.isEmpty());
    QVERIFY2(last >= chunkPts(total - 1) - 1000 && last <= chunkPts(total - 1), qPrintable(QString::number(last)));
    QVERIFY(readings > 10);
}

void tst_KLAudioRender::clockReachesTheEndWhenTheSourceRunsDry()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    // Once the last chunk is handed over, the render thread is held after its round, so nothing takes the
    // played buffers off the source: it plays what it holds and runs dry with all of them still queued.
    // The clock then reads the end of the sound and never went back on the way there (a source that ran
    // dry reads its offset as 0 again, and counting its queued buffers as unheard would take the clock
    // back by all of them).
    const int total = 40;
    AudioQueue queue;
    for (int i = 0; i < total; ++i)
        queue.push(chunk(i, i == 0));
    KLAudioRender render;
    QSemaphore resume;
    std::atomic<bool> held{false};
    render.setRoundHook([&] {
        if (!held && render.getBuffersRefilled() >= total) {
            held = true;
            resume.tryAcquire(1, 120000);
        }
    });
    render.setAudioQueue(&queue);
    render.open();
    QVERIFY(QTest::qWaitFor([&] { return held.load(); }, kWaitMs));

    const qint64 end = chunkPts(total - 1);
    qint64 last = -1;
    qint64 wentBackFrom = -1;
    qint64 wentBackTo = -1;
    const bool settled = QTest::qWaitFor(
        [&] {
            const qint64 clock = render.getAudioTime();
            if (clock < last - 2000) {
                wentBackFrom = last;
                wentBackTo = clock;
                return true;
            }
            last = qMax(last, clock);
            return clock == end;
        },
        kWaitMs);
    resume.release();
    QVERIFY2(wentBackFrom < 0,
             qPrintable(QStringLiteral("the clock went back from %1 to %2 us").arg(wentBackFrom).arg(wentBackTo)));
    QVERIFY2(
        settled,
        qPrintable(
            QStringLiteral("the clock stopped at %1 us, the sound ends at %2 us").arg(render.getAudioTime()).arg(end)));
    QCOMPARE(render.getAudioTime(), end);
}

void tst_KLAudioRender::clockIsNegativeBeforeTheFirstChunk()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    AudioQueue queue;
    KLAudioRender render;
    render.setAudioQueue(&queue);
    render.open();
    QTRY_VERIFY_WITH_TIMEOUT(render.isOutputReady(), kWaitMs);
    QVERIFY(render.getAudioTime() < 0);
    queue.push(chunk(100, true));
    QTRY_VERIFY_WITH_TIMEOUT(render.getAudioTime() >= 0, kWaitMs);
    QVERIFY(render.getAudioTime() <= chunkPts(100));
}

void tst_KLAudioRender::pausedPlaysSilenceAndTakesNothing()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    AudioQueue queue;
    KLAudioRender render;
    render.setAudioQueue(&queue);
    render.pause(true);
    QVERIFY(render.getIsPaused());
    render.open();
    QTRY_VERIFY_WITH_TIMEOUT(render.isOutputReady(), kWaitMs);
    for (int i = 0; i < 3; ++i)
        queue.push(chunk(i, i == 0));
    // Silence keeps being played: once all ten buffers have gone round again, the chunks are still there.
    const int before = render.getBuffersRefilled();
    QTRY_VERIFY_WITH_TIMEOUT(render.getBuffersRefilled() >= before + KLAudioRender::kBufferCount + 1, kWaitMs);
    QCOMPARE(queue.size(), 3);
    QVERIFY(render.getAudioTime() < 0);
    render.pause(false);
    QTRY_COMPARE_WITH_TIMEOUT(queue.size(), 0, kWaitMs);
}

void tst_KLAudioRender::closeEndsAThreadWaitingForSound()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    AudioQueue queue;
    KLAudioRender render;
    render.setAudioQueue(&queue);
    render.open();
    QTRY_VERIFY_WITH_TIMEOUT(render.isOutputReady(), kWaitMs);
    render.close();
    QTRY_VERIFY_WITH_TIMEOUT(render.isFinished(), kWaitMs);
    QVERIFY(!render.isOutputReady());
    QVERIFY(render.getAudioTime() < 0);
}

void tst_KLAudioRender::twoRendersShareTheDevice()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    AudioQueue first;
    AudioQueue second;
    auto a = std::make_unique<KLAudioRender>();
    auto b = std::make_unique<KLAudioRender>();
    a->setAudioQueue(&first);
    b->setAudioQueue(&second);
    a->open();
    b->open();
    QTRY_VERIFY_WITH_TIMEOUT(a->isOutputReady() && b->isOutputReady(), kWaitMs);
    // The first one gone, the second still plays on the shared device.
    a.reset();
    for (int i = 0; i < 20; ++i)
        second.push(chunk(i, i == 0));
    QTRY_COMPARE_WITH_TIMEOUT(second.size(), 0, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(b->getAudioTime() > 0, kWaitMs);
    b.reset();
    // And a new one opens the device again.
    AudioQueue third;
    KLAudioRender c;
    c.setAudioQueue(&third);
    c.open();
    QTRY_VERIFY_WITH_TIMEOUT(c.isOutputReady(), kWaitMs);
}

void tst_KLAudioRender::withoutDeviceTheQueueClosesAndTheThreadEnds()
{
    if (!withoutDevice())
        QSKIP("runs on a machine without an audio device (the _nodevice test)");
    AudioQueue queue;
    queue.push(chunk(0, true));
    KLAudioRender render;
    render.setAudioQueue(&queue);
    render.open();
    QTRY_VERIFY_WITH_TIMEOUT(render.isFinished(), kWaitMs);
    QVERIFY(!render.isOutputReady());
    QVERIFY(queue.isClosed());
    QCOMPARE(queue.size(), 0);
    QVERIFY(!queue.push(chunk(1, false)));
    QVERIFY(render.getAudioTime() < 0);
}

QTEST_GUILESS_MAIN(tst_KLAudioRender)
#include "tst_klaudiorender.moc"
