#include "KLVideoRenderThread.h"

#include "KLVideoFrame.h"

#include <QMutex>
#include <QtTest>

#include <atomic>
#include <memory>

using VideoQueue = KLSyncQueue<std::shared_ptr<KLVideoFrame>>;

namespace {

std::shared_ptr<KLVideoFrame> picture(qint64 ptsUs, bool first, qint64 durationUs = 40000)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(QColor::fromRgb(int(ptsUs / 1000) % 256, 0, 0));
    return KLVideoFrame::make(image, ptsUs, durationUs, first);
}

// A clock that moves only when the thread waits (or the test says so), and a record of every wait.
struct FakeTime
{
    std::atomic<qint64> now{1000000};
    QMutex mutex;
    QVector<qint64> sleeps;

    void install(KLVideoRenderThread& thread)
    {
        thread.setTimeSource([this] { return now.load(); },
                             [this](qint64 us) {
                                 {
                                     QMutexLocker locker(&mutex);
                                     sleeps.append(us);
                                 }
                                 now += us;
                             });
    }
    QVector<qint64> taken()
    {
        QMutexLocker locker(&mutex);
        QVector<qint64> all = sleeps;
        sleeps.clear();
        return all;
    }
    bool sawSleep(qint64 us)
    {
        QMutexLocker locker(&mutex);
        return sleeps.contains(us);
    }
};

// What the thread showed, as the view gets it: queued to this thread. A QSignalSpy would append from the
// render thread while the test reads the list.
struct ShownPictures
{
    explicit ShownPictures(KLVideoRenderThread& thread)
    {
        QObject::connect(&thread, &KLVideoRenderThread::onVideoFrame, &receiver,
                         [this](const QImage& image) { images.append(image); }, Qt::QueuedConnection);
    }
    int count() const { return images.size(); }
    const QImage& at(int i) const { return images.at(i); }

    QObject receiver;
    QVector<QImage> images;
};

// A render thread on its own queue and injected clock; the thread goes first, while its clock still lives.
struct PacedThread
{
    PacedThread()
    {
        time.install(thread);
        thread.setVideQueue(&queue);
    }
    VideoQueue queue;
    FakeTime time;
    KLVideoRenderThread thread;
};

} // namespace

class tst_KLVideoRenderThread : public QObject
{
    Q_OBJECT

private slots:
    void pacing_data();
    void pacing();
    void framePeriod_data();
    void framePeriod();
    void ownClockStartsAgainAtEveryPass();
    void ownClockDoesNotCountAPause();
    void pausedHoldsAllButAFirstPicture();
    void picturesComeInOrderAndNoneIsDropped();
    void closeEndsAThreadWaitingOnAnEmptyQueue();
};

void tst_KLVideoRenderThread::pacing_data()
{
    QTest::addColumn<qint64>("diffUs");
    QTest::addColumn<qint64>("sleepUs");

    const qint64 period = 40000;
    QTest::newRow("on time") << qint64(0) << period;
    QTest::newRow("50 ms early") << qint64(50000) << period;
    QTest::newRow("100 ms early") << qint64(100000) << period;
    QTest::newRow("150 ms early") << qint64(150000) << period * 3 / 2;
    QTest::newRow("300 ms early") << qint64(300000) << period * 3 / 2;
    QTest::newRow("400 ms early") << qint64(400000) << period * 2;
    QTest::newRow("50 ms late") << qint64(-50000) << period;
    QTest::newRow("150 ms late") << qint64(-150000) << period / 2;
    QTest::newRow("400 ms late") << qint64(-400000) << qint64(0);
}

void tst_KLVideoRenderThread::pacing()
{
    QFETCH(qint64, diffUs);
    QFETCH(qint64, sleepUs);
    QCOMPARE(KLVideoRenderThread::pacingSleepUs(diffUs, 40000), sleepUs);
}

void tst_KLVideoRenderThread::framePeriod_data()
{
    QTest::addColumn<qint64>("durationUs");
    QTest::addColumn<qint64>("periodUs");
    QTest::newRow("25 fps") << qint64(40000) << qint64(40000);
    QTest::newRow("duration 0") << qint64(0) << qint64(33333);
    QTest::newRow("negative duration") << qint64(-5) << qint64(33333);
    QTest::newRow("one second") << qint64(1000000) << qint64(1000000);
    QTest::newRow("above one second") << qint64(1000001) << qint64(33333);
}

void tst_KLVideoRenderThread::framePeriod()
{
    QFETCH(qint64, durationUs);
    QFETCH(qint64, periodUs);
    QCOMPARE(KLVideoRenderThread::framePeriodUs(durationUs), periodUs);
}

void tst_KLVideoRenderThread::ownClockStartsAgainAtEveryPass()
{
    PacedThread paced;
    auto& [queue, time, thread] = paced;
    ShownPictures shown(thread);
    // Two passes of half a second: the second begins at time 0 again.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 12; ++i)
            queue.push(picture(i * 40000, i == 0));
    }
    thread.open();
    QTRY_COMPARE(shown.count(), 24);
    // Without audio every picture is on time on the own clock: one period apart, also after the restart.
    const QVector<qint64> sleeps = time.taken();
    QCOMPARE(sleeps.size(), 24);
    for (qint64 sleep : sleeps)
        QCOMPARE(sleep, qint64(40000));
}

void tst_KLVideoRenderThread::ownClockDoesNotCountAPause()
{
    PacedThread paced;
    auto& [queue, time, thread] = paced;
    ShownPictures shown(thread);
    queue.push(picture(0, true));
    queue.push(picture(40000, false));
    thread.open();
    QTRY_COMPARE(shown.count(), 2);
    thread.pause(true);
    time.now += 10000000; // ten seconds paused
    thread.pause(false);
    time.taken();
    queue.push(picture(80000, false));
    queue.push(picture(120000, false));
    QTRY_COMPARE(shown.count(), 4);
    QCOMPARE(time.taken(), (QVector<qint64>{40000, 40000}));
}

void tst_KLVideoRenderThread::pausedHoldsAllButAFirstPicture()
{
    PacedThread paced;
    auto& [queue, time, thread] = paced;
    thread.pause(true);
    QVERIFY(thread.getIsPaused());
    ShownPictures shown(thread);
    queue.push(picture(0, true));
    queue.push(picture(40000, false));
    thread.open();
    // The start of the file shows while paused; the next picture waits, polled every 50 ms.
    QTRY_COMPARE(shown.count(), 1);
    QTRY_VERIFY(time.sawSleep(50000));
    QCOMPARE(shown.count(), 1);
    QCOMPARE(queue.size(), 1);
    thread.pause(false);
    QTRY_COMPARE(shown.count(), 2);
}

void tst_KLVideoRenderThread::picturesComeInOrderAndNoneIsDropped()
{
    PacedThread paced;
    auto& [queue, time, thread] = paced;
    ShownPictures shown(thread);
    // Far behind the own clock: hurried, never dropped.
    queue.push(picture(0, true));
    thread.open();
    QTRY_COMPARE(shown.count(), 1);
    time.now += 5000000;
    for (int i = 1; i < 20; ++i)
        queue.push(picture(i * 40000, false));
    QTRY_COMPARE(shown.count(), 20);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(qRed(shown.at(i).pixel(0, 0)), (i * 40) % 256);
}

void tst_KLVideoRenderThread::closeEndsAThreadWaitingOnAnEmptyQueue()
{
    VideoQueue queue;
    auto thread = std::make_unique<KLVideoRenderThread>();
    thread->setVideQueue(&queue);
    thread->open();
    QTRY_VERIFY(thread->isRunning());
    thread->close();
    QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 30000);
    // And a running one is joined by its destructor.
    thread = std::make_unique<KLVideoRenderThread>();
    thread->setVideQueue(&queue);
    thread->open();
    QTRY_VERIFY(thread->isRunning());
    thread.reset();
}

QTEST_GUILESS_MAIN(tst_KLVideoRenderThread)
#include "tst_klvideorenderthread.moc"
