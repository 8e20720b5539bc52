// Video overlays on the real player (Qt Multimedia): a package video that names a file elsewhere must
// not make the player open that file, while a plain video still plays. Fixture videos are made with
// ffmpeg at test time; the named file is watched for any open.
#include "KLVideoManager.h"
#include "KLWebVideoItem.h"
#include "mediasupport/MediaFixtures.h"

#include "AgoraFakes.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "PackageMedia.h"

#include <QtAV/AVPlayer.h>

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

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

QTEST_MAIN(tst_KLWebVideoItemPlayback)
#include "tst_klwebvideoitem_playback.moc"
