// The poster service: answers from the cache and from PNG files on disk, one capture at a time in
// request order, and videos that yield no poster or whose poster cannot be saved.
#include "QTAVFrameManager.h"
#include "mediasupport/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const int kWaitMs = 60000;

// The answers the spy holds for one video, as their PNG paths.
QStringList answersFor(const QSignalSpy& spy, const QString& path)
{
    // Second arguments of each onCaptureFrame emission whose first argument equals path, in
    // emission order; an unanswered video gives an empty list.
    QStringList answers;
    for (const QList<QVariant>& answer : spy) {
        if (answer.at(0).toString() == path) {
            answers << answer.at(1).toString();
        }
    }
    return answers;
}

QStringList answeredVideos(const QSignalSpy& spy)
{
    // First arguments of every emission in order, for checking the order answers came in.
    QStringList videos;
    for (const QList<QVariant>& answer : spy) {
        videos << answer.at(0).toString();
    }
    return videos;
}

bool waitForAnswers(const QSignalSpy& spy, const QString& path, int count = 1)
{
    // True once the video has at least count answers; false if kWaitMs pass first.
    return QTest::qWaitFor([&] { return answersFor(spy, path).count() >= count; }, kWaitMs);
}

} // namespace

// Every test shares the one QTAVFrameManager instance, so init clears its cache and cleanup waits
// until its queue has drained.
class tst_QTAVFrameManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void posterPath_data();
    void posterPath();

    void namesAlikeSharePoster();
    void cachedAnswerIsSynchronous();
    void pngOnDiskIsReusedWithoutDecoding();
    void waitingRequestsAnsweredInOrder();
    void twoRequestsForOneVideo();
    void clearForgetsAnswers();
    void clearWhileCaptureRuns();

    void failedCaptureDoesNotHoldTheQueue_data();
    void failedCaptureDoesNotHoldTheQueue();

    void failedSaveIsNotReportedOrCached_data();
    void failedSaveIsNotReportedOrCached();

private:
    QString video(const QString& relativePath);   // a decodable video, placed in this test's folder
    QString garbage(const QString& relativePath); // a file that decodes to nothing
    QString drawnPng(const QString& relativePath);

    QTemporaryDir m_fixtures;
    QString m_plainVideo;
    // Replaced in init and released in cleanup, so each test's files live in their own folder.
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_QTAVFrameManager::initTestCase()
{
    if (!hasFfmpeg()) {
        QSKIP("the ffmpeg command makes the fixture videos and is not installed");
    }
    QVERIFY(m_fixtures.isValid());
    m_plainVideo = m_fixtures.filePath(QStringLiteral("plain.mp4"));
    // One flat colour in every frame, so any poster decoded from copies of it is 64x48.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "color=c=0x3366CC:s=64x48:r=10:d=0.5", "-pix_fmt", "yuv420p", "-c:v",
                       "libx264", m_plainVideo}));
}

void tst_QTAVFrameManager::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Drops answers cached by earlier tests before this one asks.
    QTAVFrameManager::instance()->clear();
}

// Leaves the manager idle for the next test: answers come in request order, so once a fresh video asked
// for now is answered, everything asked before has run.
void tst_QTAVFrameManager::cleanup()
{
    QSignalSpy spy(QTAVFrameManager::instance(), &QTAVFrameManager::onCaptureFrame);
    const QString sentinel = video(QStringLiteral("sentinel/last.mp4"));
    QTAVFrameManager::instance()->captureFrame(sentinel);
    QVERIFY(waitForAnswers(spy, sentinel));
    // Released only after the sentinel is answered, so no queued capture loses its files while it
    // runs.
    m_dir.reset();
}

QString tst_QTAVFrameManager::video(const QString& relativePath)
{
    // Failures of mkpath and copy are not checked here; a failed copy shows up as a missing
    // answer.
    const QString path = m_dir->filePath(relativePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::copy(m_plainVideo, path);
    return path;
}

QString tst_QTAVFrameManager::garbage(const QString& relativePath)
{
    const QString path = m_dir->filePath(relativePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFile(path, QByteArray(4096, '\x5a'));
    return path;
}

QString tst_QTAVFrameManager::drawnPng(const QString& relativePath)
{
    const QString path = m_dir->filePath(relativePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // 8x6 and dark green, unlike any poster decoded from the plain video.
    QImage image(8, 6, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    image.save(path, "PNG");
    return path;
}

void tst_QTAVFrameManager::posterPath_data()
{
    QTest::addColumn<QString>("videoPath");
    QTest::addColumn<QString>("expected");

    // Folder plus the name up to the first dot plus .png: clip.part2.mp4 in /x/a/b gives
    // /x/a/b/clip.png.
    QTest::newRow("clip.part2.mp4 in a/b") << "/x/a/b/clip.part2.mp4"
                                           << "/x/a/b/clip.png";
    QTest::newRow("no suffix") << "/x/clip"
                               << "/x/clip.png";
    // Spaces, # and % are kept as they are, not percent-encoded.
    QTest::newRow("spaces, # and %") << "/x/my clip #1 100%.mp4"
                                     << "/x/my clip #1 100%.png";
    // A relative path is resolved against the current directory.
    QTest::newRow("relative path") << "rel/clip.mp4" << QDir::currentPath() + "/rel/clip.png";
}

void tst_QTAVFrameManager::posterPath()
{
    QFETCH(QString, videoPath);
    QFETCH(QString, expected);
    QCOMPARE(QTAVFrameManager::posterPath(videoPath), expected);
}

// Stored posters rely on the name up to the first dot: the second part of a clip finds the first's
// poster (its own file here would not even decode).
void tst_QTAVFrameManager::namesAlikeSharePoster()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString part2 = video(QStringLiteral("a/b/clip.part2.mp4"));
    const QString part3 = garbage(QStringLiteral("a/b/clip.part3.mp4"));
    const QString poster = m_dir->filePath(QStringLiteral("a/b/clip.png"));

    manager->captureFrame(part2);
    QVERIFY(waitForAnswers(spy, part2));
    QCOMPARE(answersFor(spy, part2), QStringList{poster});
    QVERIFY(QFileInfo(poster).isFile());

    manager->captureFrame(part3);
    // Compared with no event loop run, so part3's answer was emitted inside captureFrame, from the
    // poster part2 left.
    QCOMPARE(answersFor(spy, part3), QStringList{poster});
}

void tst_QTAVFrameManager::cachedAnswerIsSynchronous()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString clip = video(QStringLiteral("clip.mp4"));
    manager->captureFrame(clip);
    QVERIFY(waitForAnswers(spy, clip));
    const QString poster = answersFor(spy, clip).first();

    // With the file gone, only the cache can answer.
    QVERIFY(QFile::remove(poster));
    manager->captureFrame(clip);
    // Compared without waiting, so the second answer came inside captureFrame itself.
    QCOMPARE(answersFor(spy, clip), (QStringList{poster, poster}));
}

void tst_QTAVFrameManager::pngOnDiskIsReusedWithoutDecoding()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    // The video is garbage, so an answer can only come from the PNG already there.
    const QString clip = garbage(QStringLiteral("old lesson/clip.mp4"));
    const QString poster = drawnPng(QStringLiteral("old lesson/clip.png"));
    const QByteArray before = readFile(poster);

    manager->captureFrame(clip);
    QCOMPARE(answersFor(spy, clip), QStringList{poster});
    // The unchanged bytes show the PNG was answered from, not rewritten.
    QCOMPARE(readFile(poster), before);
}

void tst_QTAVFrameManager::waitingRequestsAnsweredInOrder()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString running = video(QStringLiteral("running/clip.mp4"));
    // One more to decode, then three whose posters lie on disk: these must not overtake it once the
    // first capture has ended.
    QStringList waiting{video(QStringLiteral("decoded second/clip.mp4"))};
    // Folders c, a, b are out of name order, so answers sorted by name would show in the final
    // comparison.
    for (const QString& name : {QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}) {
        waiting << garbage(name + QStringLiteral("/clip.mp4"));
        drawnPng(name + QStringLiteral("/clip.png"));
    }

    manager->captureFrame(running);
    for (const QString& path : qAsConst(waiting)) {
        manager->captureFrame(path);
    }
    QCOMPARE(spy.count(), 0); // all wait behind the running capture
    QVERIFY(waitForAnswers(spy, waiting.last()));
    // Expected order: running, decoded second, then c, a, b as asked.
    QCOMPARE(answeredVideos(spy), QStringList{running} + waiting);
}

void tst_QTAVFrameManager::twoRequestsForOneVideo()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString clip = video(QStringLiteral("clip.mp4"));
    const QString poster = m_dir->filePath(QStringLiteral("clip.png"));

    manager->captureFrame(clip);
    manager->captureFrame(clip);
    // Neither request is answered in the call: the first starts a capture and the second waits
    // behind it.
    QCOMPARE(spy.count(), 0);
    QVERIFY(waitForAnswers(spy, clip));
    // The second is served from the file the first one wrote, in the same turn.
    QCOMPARE(answersFor(spy, clip), (QStringList{poster, poster}));
}

void tst_QTAVFrameManager::clearForgetsAnswers()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString clip = video(QStringLiteral("clip.mp4"));
    manager->captureFrame(clip);
    QVERIFY(waitForAnswers(spy, clip));
    const QString poster = answersFor(spy, clip).first();

    // With the cache cleared and the file removed, neither can answer the next request.
    manager->clear();
    QVERIFY(QFile::remove(poster));
    manager->captureFrame(clip);
    QCOMPARE(answersFor(spy, clip).count(), 1); // not from the cache: decoded again
    // The second answer comes from a fresh decode, which writes the poster again.
    QVERIFY(waitForAnswers(spy, clip, 2));
    QVERIFY(QFileInfo(poster).isFile());
}

void tst_QTAVFrameManager::clearWhileCaptureRuns()
{
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString clip = video(QStringLiteral("clip.mp4"));
    manager->captureFrame(clip);
    // Cleared while the capture runs; its report must still arrive.
    manager->clear();
    QVERIFY(waitForAnswers(spy, clip));
    const QString poster = answersFor(spy, clip).first();

    // The report that came after the clear is cached again.
    QVERIFY(QFile::remove(poster));
    manager->captureFrame(clip);
    QCOMPARE(answersFor(spy, clip), (QStringList{poster, poster}));
}

void tst_QTAVFrameManager::failedCaptureDoesNotHoldTheQueue_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("corrupt file") << "corrupt";
    QTest::newRow("audio-only mp4") << "audio";
    QTest::newRow("missing file") << "missing";
}

void tst_QTAVFrameManager::failedCaptureDoesNotHoldTheQueue()
{
    QFETCH(QString, kind);

    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    // For missing nothing is created, so neither the file nor its bad folder exists.
    QString bad = m_dir->filePath(QStringLiteral("bad/clip.mp4"));
    if (kind == QLatin1String("corrupt")) {
        garbage(QStringLiteral("bad/clip.mp4"));
    } else if (kind == QLatin1String("audio")) {
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("bad"))));
        QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "aac", bad}));
    }
    const QString next = video(QStringLiteral("next/clip.mp4"));
    const QString later = video(QStringLiteral("later/clip.mp4"));

    manager->captureFrame(bad);
    manager->captureFrame(next);
    QVERIFY(waitForAnswers(spy, next));
    // next was answered, so the queue moved past bad, which got no answer and left no PNG.
    QVERIFY(answersFor(spy, bad).isEmpty());
    QVERIFY(!QFileInfo::exists(QTAVFrameManager::posterPath(bad)));

    // Asked again, it is tried again and still does not stop the ones after it.
    manager->captureFrame(bad);
    manager->captureFrame(later);
    QVERIFY(waitForAnswers(spy, later));
    QVERIFY(answersFor(spy, bad).isEmpty());
}

void tst_QTAVFrameManager::failedSaveIsNotReportedOrCached_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("poster path taken by a folder") << "folder";
}

void tst_QTAVFrameManager::failedSaveIsNotReportedOrCached()
{
    QFETCH(QString, kind);

    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QSignalSpy spy(manager, &QTAVFrameManager::onCaptureFrame);
    const QString blocked = video(QStringLiteral("blocked/clip.mp4"));
    // blocked and next live in separate folders, so blocking one leaves the other's save alone.
    const QString folder = QFileInfo(blocked).absolutePath();
    const QString poster = folder + QStringLiteral("/clip.png");
    const QString next = video(QStringLiteral("next/clip.mp4"));

    // Declared before the skip and the blocking, so returns from QSKIP or failed checks still pass
    // through its destructor.
    const BlockedSaveGuard restore(folder);
    if (kind == QLatin1String("read-only") && !permissionsBind()) {
        QSKIP("permissions do not bind the superuser");
    }
    QVERIFY(blockSave(folder, QStringLiteral("clip.png"), kind));

    manager->captureFrame(blocked);
    manager->captureFrame(next);
    QVERIFY(waitForAnswers(spy, next));
    QVERIFY(answersFor(spy, blocked).isEmpty());

    // Not cached: once the folder takes the file, the next request decodes and saves it.
    QVERIFY(unblockSave(folder, QStringLiteral("clip.png"), kind));
    manager->captureFrame(blocked);
    // Not answered during the call: nothing was cached and no file exists, so it must decode
    // again.
    QVERIFY(answersFor(spy, blocked).isEmpty());
    QVERIFY(waitForAnswers(spy, blocked));
    QCOMPARE(answersFor(spy, blocked), QStringList{poster});
    // The saved poster is a real 64x48 decode of the plain video.
    QCOMPARE(QImage(poster, "PNG").size(), QSize(64, 48));
}

QTEST_GUILESS_MAIN(tst_QTAVFrameManager)
#include "tst_qtavframemanager.moc"
