// Video overlays on the real player (Qt Multimedia): a package video that names a file elsewhere must
// not make the player open that file, while a plain video still plays. Fixture videos are made with
// ffmpeg at test time; the named file is watched for any open.
#include "KLMediaInput.h"
#include "KLVideoManager.h"
#include "KLWebVideoItem.h"
#include "mediasupport/MediaFixtures.h"

#include "AgoraFakes.h"
#include "CostlyMedia.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "PackageMedia.h"
#include "TaggedMedia.h"

#include <QtAV/AVPlayer.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace PackageMedia;

namespace {

FakeMediaEngine& engine()
{
    static FakeMediaEngine fake; // the live control keeps its engine for the rest of the run
    return fake;
}

QtAV::AVPlayer* player()
{
    return KLVideoManager::instance()->getVideoPlayer();
}

// Long enough for any real player to have opened, or given up on, what it was handed.
constexpr int kPlayerWaitMs = 30000;

} // namespace

class tst_KLWebVideoItemPlayback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void namedFilesAreNeverOpened_data();
    void namedFilesAreNeverOpened();
    void referenceMoviePutInPlaceAfterTheCheckIsNotRead();
    void midwayStructureEndsOnlyThePlayer_data();
    void midwayStructureEndsOnlyThePlayer();

private:
    QTemporaryDir m_dir;
    QString m_outside; // a real clip beside the package, named by the hostile videos
    QString m_outsideSegment;
    QString m_clip; // a real clip, as a package carries it
    std::unique_ptr<QWidget> m_host;
};

void tst_KLWebVideoItemPlayback::initTestCase()
{
    if (!hasFfmpeg())
        QSKIP("the ffmpeg command makes the fixture videos and is not installed");
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(m_dir.filePath("outside")));
    m_outside = m_dir.filePath("outside/secret.mp4");
    m_outsideSegment = m_dir.filePath("outside/secret.ts");
    m_clip = m_dir.filePath("clip.mp4");
    for (const QString& path : {m_outside, m_clip}) {
        QVERIFY(runFfmpeg(
            {"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-pix_fmt", "yuv420p", "-c:v", "libx264", path}));
    }
    QVERIFY(runFfmpeg({"-i", m_outside, "-c", "copy", "-f", "mpegts", m_outsideSegment}));

    KLConfig::setAppDataPathOverride(m_dir.filePath("appdata/School/Teacher"));
    KLConfig::setIniValue("captureFrame", "FALSE"); // the player alone opens the files
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.initAgora("app1", "token", {"Ann", "Mac", "1000", "macOS 10.15", "", "3.4.3"});
    engine().joined = false; // the video plays with its own sound; nothing is mixed
    KLAppConfig::instance()->getSelfInfo().role = 0;
}

void tst_KLWebVideoItemPlayback::init()
{
    m_host = std::make_unique<QWidget>();
    m_host->resize(320, 240);
    m_host->show();
}

void tst_KLWebVideoItemPlayback::cleanup()
{
    m_host.reset(); // the item that plays stops the shared player
    QCoreApplication::sendPostedEvents();
}

void tst_KLWebVideoItemPlayback::namedFilesAreNeverOpened_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plays");

    QTest::newRow("reference movie named .mov") << "reference movie"
                                                << "clip.mov" << false;
    QTest::newRow("reference movie, relative path") << "reference movie, relative path"
                                                    << "clip.mov" << false;
    QTest::newRow("hls playlist named .mp4") << "hls playlist"
                                             << "clip.mp4" << false;
    QTest::newRow("mp4 with an external data reference") << "external data reference"
                                                         << "clip.mp4" << false;
    QTest::newRow("ID3v2 tag in front of a reference movie named .mov") << "ID3v2 tag, reference movie"
                                                                        << "clip.mov" << false;
    QTest::newRow("ID3v2 tag in front of a reference movie named .mp4") << "ID3v2 tag, reference movie"
                                                                        << "clip.mp4" << false;
    QTest::newRow("two ID3v2 tags in front of a reference movie") << "two ID3v2 tags, reference movie"
                                                                  << "clip.mov" << false;
    QTest::newRow("ID3v1 trailer behind a reference movie") << "reference movie, ID3v1 trailer"
                                                            << "clip.mov" << false;
    QTest::newRow("APEv2 trailer behind a reference movie") << "reference movie, APEv2 trailer"
                                                            << "clip.mov" << false;
    QTest::newRow("box past the end in front of a reference movie") << "box past the end, reference movie"
                                                                    << "clip.mov" << false;
    QTest::newRow("mp4 made by ffmpeg behind an ID3v2 tag") << "ID3v2 tag, mp4"
                                                            << "clip.mp4" << true;
    QTest::newRow("mp4 made by ffmpeg") << "mp4"
                                        << "clip.mp4" << true;
}

void tst_KLWebVideoItemPlayback::namedFilesAreNeverOpened()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, plays);

    const QString package = m_dir.filePath(QStringLiteral("package-%1").arg(QTest::currentDataTag()));
    const QString path = package + "/data/pres/" + name;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString relative = QDir(QFileInfo(path).absolutePath()).relativeFilePath(m_outside);
    if (kind == "reference movie")
        QVERIFY(writeBytes(path, referenceMovie(m_outside)));
    else if (kind == "reference movie, relative path")
        QVERIFY(writeBytes(path, referenceMovie(relative)));
    else if (kind == "hls playlist")
        QVERIFY(writeBytes(path, hlsPlaylist(m_outsideSegment)));
    else if (kind == "external data reference")
        QVERIFY(writeBytes(path, externalReferenceMovie(m_outside)));
    else if (kind == "ID3v2 tag, reference movie")
        QVERIFY(writeBytes(path, TaggedMedia::id3v2(4) + referenceMovie(m_outside)));
    else if (kind == "two ID3v2 tags, reference movie")
        QVERIFY(writeBytes(path, TaggedMedia::id3v2(4) + TaggedMedia::id3v2(3) + referenceMovie(m_outside)));
    else if (kind == "reference movie, ID3v1 trailer")
        QVERIFY(writeBytes(path, referenceMovie(m_outside) + TaggedMedia::id3v1()));
    else if (kind == "reference movie, APEv2 trailer")
        QVERIFY(writeBytes(path, referenceMovie(m_outside) + TaggedMedia::apeTag()));
    else if (kind == "box past the end, reference movie")
        QVERIFY(writeBytes(path, be32(0x7fffffff) + "free" + referenceMovie(m_outside)));
    else if (kind == "ID3v2 tag, mp4")
        QVERIFY(writeBytes(path, TaggedMedia::id3v2(4) + readFile(m_clip)));
    else
        QVERIFY(QFile::copy(m_clip, path));
    OpenWatch watch(m_outside);
    OpenWatch segmentWatch(m_outsideSegment);
    QVERIFY(watch.isValid() && segmentWatch.isValid());

    KLWebDecoratorItemInfo info;
    info.w = info.h = 10000;
    info.id = QFileInfo(name).baseName();
    info.data = "/data/pres/" + name;
    info.path = package + info.data;
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    item->show();
    item->playMedia(true);
    // Its check runs on a worker; the player gets the file once that allowed it.
    QVERIFY(QTest::qWaitFor([item] { return !item->isJudging(); }, kPlayerWaitMs));

    if (plays) {
        // Shown once playback passed 300 ms.
        QTRY_VERIFY_WITH_TIMEOUT(!item->isVideoHidden(), kPlayerWaitMs);
        QVERIFY(!watch.opened() && !segmentWatch.opened());
        return;
    }
    // A player handed the file plays until it opened the file named, or gave up; one never handed it
    // is not playing.
    QVERIFY(QTest::qWaitFor([&] { return watch.opened() || segmentWatch.opened() || !player()->isPlaying(); },
                            kPlayerWaitMs));
    QVERIFY2(!watch.opened() && !segmentWatch.opened(), "the file the video names was opened");
    QVERIFY(!item->isPlaying());
    QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
}

// A reference movie put in the checked video's place by name, between the check and the player's start,
// is neither opened nor followed: the player reads the file that was checked and plays it.
void tst_KLWebVideoItemPlayback::referenceMoviePutInPlaceAfterTheCheckIsNotRead()
{
    const QString package = m_dir.filePath(QStringLiteral("package-swapped"));
    const QString path = package + "/data/pres/clip.mp4";
    const QString swap = package + "/data/pres/swap.mp4";
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(QFile::copy(m_clip, path));
    QVERIFY(writeBytes(swap, referenceMovie(m_outside)));
    OpenWatch watch(m_outside);
    OpenWatch swapWatch(swap); // the watch follows the file to its new name
    QVERIFY(watch.isValid() && swapWatch.isValid());

    int swaps = 0;
    KLMediaInput::setAllowedHook([&](const QString& checked) {
        if (checked == path && ::rename(QFile::encodeName(swap).constData(), QFile::encodeName(path).constData()) == 0)
            ++swaps;
    });
    KLWebDecoratorItemInfo info;
    info.w = info.h = 10000;
    info.id = "clip";
    info.data = "/data/pres/clip.mp4";
    info.path = package + info.data;
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    item->show();
    item->playMedia(true);
    // The hook is called on the check's worker.
    QVERIFY(QTest::qWaitFor([item] { return !item->isJudging(); }, kPlayerWaitMs));
    KLMediaInput::setAllowedHook(nullptr);
    QCOMPARE(swaps, 1);

    // The clip that was checked plays; shown once playback passed 300 ms.
    QTRY_VERIFY_WITH_TIMEOUT(!item->isVideoHidden() || watch.opened() || swapWatch.opened(), kPlayerWaitMs);
    QVERIFY2(!swapWatch.opened(), "the file put in the video's place was read");
    QVERIFY2(!watch.opened(), "the file the swapped-in movie names was opened");
    QVERIFY(!item->isVideoHidden());
}

void tst_KLWebVideoItemPlayback::midwayStructureEndsOnlyThePlayer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count"); // levels, or samples
    // Allowed by the judgement of the file (it reads only its start); each crashed this process, or cost
    // it 28 s of processor time and 600 MB, once playing got half-way.
    QTest::newRow("Matroska, chapters nested 100,000 deep half-way") << "mkv" << 100000;
    QTest::newRow("FLV, metadata nested 150,000 deep half-way") << "flv" << 150000;
    QTest::newRow("fragmented MP4, clip boxes nested 100,000 deep half-way") << "clip" << 100000;
    QTest::newRow("fragmented MP4, 1,000,000 samples half-way") << "trun" << 1000000;
}

// A package video whose hostile structure lies half-way through plays until it gets there, then its run
// ends within 60 s (the player process ended, or was ended for what it spent, or it got to its end within
// that process's limits): the overlay stops and hides its picture, and this process goes on.
void tst_KLWebVideoItemPlayback::midwayStructureEndsOnlyThePlayer()
{
    QFETCH(QString, kind);
    QFETCH(int, count);
    // 6 s of moving pictures with sound, a key frame each second.
    const QString base = m_dir.filePath(QStringLiteral("base-%1.mp4").arg(kind));
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=6", "-f", "lavfi", "-i",
                       "sine=f=440:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", base}));
    const QString name = kind == "mkv" ? "late.mkv" : kind == "flv" ? "late.flv" : "late.mp4";
    const QString package = m_dir.filePath(QStringLiteral("package-%1").arg(QTest::currentDataTag()));
    const QString path = package + "/data/pres/" + name;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    const QString converted = m_dir.filePath(QStringLiteral("converted-%1").arg(kind));
    if (kind == "mkv") {
        // As written to a pipe: clusters in a segment of unknown size.
        QProcess toPipe;
        toPipe.start("ffmpeg", {"-v", "error", "-nostdin", "-i", base, "-c", "copy", "-f", "matroska", "pipe:1"});
        QVERIFY(toPipe.waitForFinished(120000) && toPipe.exitCode() == 0);
        QVERIFY(writeBytes(path, CostlyMedia::lateNestedChapters(toPipe.readAllStandardOutput(), count, 0.5)));
    } else if (kind == "flv") {
        QVERIFY(runFfmpeg({"-i", base, "-c", "copy", "-f", "flv", converted}));
        QVERIFY(writeBytes(path, CostlyMedia::lateNestedMetadata(readFile(converted), count, 0.5)));
    } else {
        QVERIFY(runFfmpeg({"-i", base, "-c", "copy", "-f", "mp4", "-movflags",
                           "frag_keyframe+empty_moov+default_base_moof", converted}));
        if (kind == "clip")
            QVERIFY(writeBytes(path, CostlyMedia::lateNestedClip(readFile(converted), count, 0.5)));
        else
            QVERIFY(CostlyMedia::lateCountedFragment(path, readFile(converted), quint32(count), 0.5));
    }
    QVERIFY(QFileInfo(path).size() > 100000);

    KLWebDecoratorItemInfo info;
    info.w = info.h = 10000;
    info.id = "late";
    info.data = "/data/pres/" + name;
    info.path = package + info.data;
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    item->show();
    QElapsedTimer clock;
    clock.start();
    item->playMedia(true);
    QVERIFY(QTest::qWaitFor([item] { return !item->isJudging(); }, kPlayerWaitMs));
    // It was allowed and plays: shown once playback passed 300 ms.
    QTRY_VERIFY_WITH_TIMEOUT(!item->isVideoHidden() || !player()->isPlaying(), kPlayerWaitMs);
    QVERIFY(!item->isVideoHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!player()->isPlaying(), 60000);
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    // The player's stop reaches the item queued.
    QTRY_VERIFY_WITH_TIMEOUT(!item->isPlaying() && item->isVideoHidden(), kPlayerWaitMs);
}

QTEST_MAIN(tst_KLWebVideoItemPlayback)
#include "tst_klwebvideoitem_playback.moc"
