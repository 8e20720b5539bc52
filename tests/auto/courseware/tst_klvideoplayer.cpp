#include "KLVideoPlayer.h"

#include "KLAudioRender.h"
#include "KLVideoRender.h"

#include "playersupport/PlayerFixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

bool withoutDevice()
{
    return qgetenv("ALSOFT_DRIVERS") == "tolvane-none";
}

} // namespace

// Media is decoded and played on threads of their own; loaded or sanitized machines are slow.
constexpr int kWaitMs = 30000;

class tst_KLVideoPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void opensPausedOnTheFirstPicture();
    void playsToTheEndAndStartsAgain();
    void clockCoversTheFileAtItsEnd();
    void playWhilePlayingStopsTheFirstFileBeforeTheSecond();
    void unreadableFileEndsTheDemuxerOnly();
    void releaseEndsEveryThreadAndPlayStartsThemAgain();
    void destroyedWhilePlaying();
    void opensAgainAndAgainWhileTheSoundOutputEnds();
    void instanceIsOnePerProcess();

private:
    QString clip(const QString& name, ClipRecipe recipe = ClipRecipe());

    QTemporaryDir m_dir;
    std::unique_ptr<KLVideoRender> m_view;
    std::unique_ptr<KLVideoPlayer> m_player;
};

void tst_KLVideoPlayer::initTestCase()
{
    if (!hasFfmpeg())
        QSKIP("the ffmpeg command makes the fixtures");
    QVERIFY(m_dir.isValid());
}

void tst_KLVideoPlayer::init()
{
    m_view = std::make_unique<KLVideoRender>();
    m_player = std::make_unique<KLVideoPlayer>();
    m_player->setupVideoRender(m_view.get());
}

void tst_KLVideoPlayer::cleanup()
{
    m_player.reset();
    m_view.reset();
}

QString tst_KLVideoPlayer::clip(const QString& name, ClipRecipe recipe)
{
    const QString path = m_dir.filePath(name);
    if (!QFileInfo::exists(path) && !makeClip(path, recipe))
        return QString();
    return path;
}

void tst_KLVideoPlayer::opensPausedOnTheFirstPicture()
{
    const QString path = clip("a.mp4");
    QVERIFY(!path.isEmpty());
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    QCOMPARE(firsts.first().first().value<QImage>().size(), QSize(320, 240));
    // The first picture reaches the view although the player is paused ...
    QTRY_VERIFY_WITH_TIMEOUT(!m_view->getFrame().isNull(), kWaitMs);
    QCOMPARE(m_view->getFrame().size(), QSize(320, 240));
    // ... and nothing else moves: the demuxer stays on its read-ahead, and no second pass comes.
    QVERIFY(m_player->hasDemuxer());
    QCOMPARE(firsts.count(), 1);
}

void tst_KLVideoPlayer::playsToTheEndAndStartsAgain()
{
    const QString path = clip("a.mp4");
    QVERIFY(!path.isEmpty());
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->pause(false);
    // One second of pictures, with or without a sound output; then the file opens again, paused.
    QTRY_COMPARE_WITH_TIMEOUT(firsts.count(), 2, 15000);
    QCOMPARE(m_player->hasAudioRender(), !withoutDevice());
    if (withoutDevice())
        QVERIFY(!m_player->getAudioRender());
}

void tst_KLVideoPlayer::clockCoversTheFileAtItsEnd()
{
    if (withoutDevice())
        QSKIP("needs an audio device");
    ClipRecipe recipe;
    recipe.seconds = 3.0;
    const QString path = clip("three.mp4", recipe);
    QVERIFY(!path.isEmpty());
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->pause(false);
    // The next pass opens once every chunk was handed to OpenAL. Until then the clock, counted in samples
    // played, reaches the file's end and never passes it.
    qint64 highest = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (firsts.count() >= 2)
                return true;
            if (KLAudioRender* render = m_player->getAudioRender())
                highest = qMax(highest, render->getAudioTime());
            return false;
        },
        kWaitMs));
    QVERIFY2(highest > 2500000 && highest <= 3000000, qPrintable(QString::number(highest)));
}

void tst_KLVideoPlayer::playWhilePlayingStopsTheFirstFileBeforeTheSecond()
{
    ClipRecipe small;
    small.size = QStringLiteral("160x120");
    small.colour = QStringLiteral("0x3264C8");
    const QString first = clip("a.mp4");
    const QString second = clip("small.mp4", small);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(first);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->pause(false);
    m_player->play(second);
    QCOMPARE(m_player->getPath(), second);
    QTRY_VERIFY_WITH_TIMEOUT(!firsts.isEmpty() && firsts.last().first().value<QImage>().size() == QSize(160, 120),
                             kWaitMs);
    // Once the second file announced itself, the first one never does again.
    bool seenSecond = false;
    for (const QList<QVariant>& args : qAsConst(firsts)) {
        const bool isSecond = args.first().value<QImage>().size() == QSize(160, 120);
        QVERIFY(!(seenSecond && !isSecond));
        seenSecond = seenSecond || isSecond;
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_view->getFrame().size(), QSize(160, 120), kWaitMs);
}

void tst_KLVideoPlayer::unreadableFileEndsTheDemuxerOnly()
{
    const QString path = m_dir.filePath("broken.mp4");
    QVERIFY(writeFile(path, QByteArray(5000, 'x')));
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QTRY_VERIFY_WITH_TIMEOUT(!m_player->hasDemuxer(), kWaitMs);
    QCOMPARE(firsts.count(), 0);
    QVERIFY(m_view->getFrame().isNull());
    // The player is still usable.
    m_player->play(clip("a.mp4"));
    QVERIFY(firsts.wait(kWaitMs));
}

void tst_KLVideoPlayer::releaseEndsEveryThreadAndPlayStartsThemAgain()
{
    const QString path = clip("a.mp4");
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->release();
    QTRY_VERIFY_WITH_TIMEOUT(!m_player->hasDemuxer() && !m_player->hasAudioRender(), kWaitMs);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->pause(false);
    QTRY_COMPARE_WITH_TIMEOUT(firsts.count(), 3, 15000);
}

void tst_KLVideoPlayer::destroyedWhilePlaying()
{
    const QString path = clip("a.mp4");
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    m_player->play(path);
    QVERIFY(firsts.wait(kWaitMs));
    m_player->pause(false);
    // A restart under way too: its stop has been asked, the new demuxer not yet made.
    m_player->play(path);
    m_player.reset();
    // The view outlives the player and still paints.
    m_view->resize(64, 48);
    QImage shot(64, 48, QImage::Format_ARGB32);
    m_view->render(&shot);
}

// Without a device every play makes a sound output that ends at once, and the player deletes it on the
// main thread while the new demuxer is still opening the file on its own: that opening pauses the outputs
// from the demuxer's thread, and must never reach a sound output that is being deleted.
void tst_KLVideoPlayer::opensAgainAndAgainWhileTheSoundOutputEnds()
{
    if (!withoutDevice())
        QSKIP("the sound output ends at once only without a device");
    ClipRecipe tiny;
    tiny.size = QStringLiteral("64x48");
    tiny.seconds = 0.2;
    tiny.audioCodec = QStringLiteral("pcm_s16le");
    const QString first = clip("tiny-a.nut", tiny);
    tiny.colour = QStringLiteral("0x3264C8");
    const QString second = clip("tiny-b.nut", tiny);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    constexpr int kOpens = 12;
    for (int i = 0; i < kOpens; ++i) {
        m_player->play(i % 2 == 0 ? first : second);
        QVERIFY(firsts.count() > i || firsts.wait(kWaitMs));
    }
    // Every opening left the player paused on its first picture: no second pass of the last file came.
    QVERIFY(m_player->hasDemuxer());
    QCOMPARE(firsts.count(), kOpens);
}

void tst_KLVideoPlayer::instanceIsOnePerProcess()
{
    QCOMPARE(KLVideoPlayer::instance(), KLVideoPlayer::instance());
    QVERIFY(!KLVideoPlayer::instance()->hasDemuxer());
}

QTEST_MAIN(tst_KLVideoPlayer)
#include "tst_klvideoplayer.moc"
