/*
 * Tests KLVideoDemuxer, which reads a media file on a thread of its own and pushes decoded
 * pictures and converted sound chunks into two KLSyncQueues. It marks the first item of each pass
 * and starts the file again when it ends. init builds fresh queues and a demuxer wired to them,
 * start opens a file, takePass drains one pass as fast as it arrives, and cleanup destroys the
 * demuxer before the queues it writes to. The PlayerFixtures helpers make the clips with ffmpeg
 * and keep them in one temporary folder for the run. The tests check picture format and timing,
 * sound chunks, read-ahead bounds, a closed sound queue, damaged or disguised files and cover
 * pictures.
 */
#include "KLAudioFrame.h"
#include "KLSyncQueue.h"
#include "KLVideoDemuxer.h"
#include "KLVideoFrame.h"

#include "playersupport/PlayerFixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using VideoQueue = KLSyncQueue<std::shared_ptr<KLVideoFrame>>;
using AudioQueue = KLSyncQueue<std::shared_ptr<KLAudioFrame>>;

namespace {

// What one pass through a file queued, taken as fast as the demuxer gives it.
struct Pass
{
    // Pictures of one pass in the order taken; only the first carries the first flag.
    QVector<std::shared_ptr<KLVideoFrame>> pictures;
    // Sound chunks of the same pass, in order.
    QVector<std::shared_ptr<KLAudioFrame>> chunks;
    bool looped = false; // the first item of the next pass came
};

Pass takePass(VideoQueue& video, AudioQueue& audio, int timeoutMs = 30000)
{
    Pass pass;
    // The demuxer starts a pass only once both queues are empty, so a first item after others is the
    // next pass.
    (void)QTest::qWaitFor(
        [&] {
            // front(false) returns null at once on an empty queue, so each poll takes only what is
            // already queued, and qWaitFor processes events between polls until its timeout.
            while (std::shared_ptr<KLVideoFrame> picture = video.front(false)) {
                // The pass's own first picture is flagged too, so a flag marks the next pass only
                // once something has been taken; that item is removed from the queue but not kept.
                if (picture->first && !pass.pictures.isEmpty())
                    return pass.looped = true;
                pass.pictures.append(picture);
            }
            // Video is drained before sound, so when the next pass's first picture ends the wait,
            // any sound already queued for that pass stays behind for the next call.
            while (std::shared_ptr<KLAudioFrame> chunk = audio.front(false)) {
                if (chunk->first && !pass.chunks.isEmpty())
                    return pass.looped = true;
                pass.chunks.append(chunk);
            }
            // The next pass has not appeared yet; qWaitFor polls again, and on timeout takePass
            // returns what it has with looped still false.
            return false;
        },
        timeoutMs);
    return pass;
}

} // namespace

// Media is decoded and played on threads of their own; loaded or sanitized machines are slow.
constexpr int kWaitMs = 30000;

class tst_KLVideoDemuxer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pictures_data();
    void pictures();
    void sound_data();
    void sound();
    void firstPictureOfEveryPassIsAnnounced();
    void subtitleStreamIsSkipped();
    void readAheadStopsAtTenPictures();
    void soundReadAheadIsBounded();
    void closedSoundQueueSkipsSoundAndStillLoops();
    void soundOnlyFileWithoutSoundOutputEnds();
    void damagedFiles_data();
    void damagedFiles();
    void pathLongerThanFiveHundredBytes();
    void containerIsProbedNotTakenFromTheName_data();
    void containerIsProbedNotTakenFromTheName();
    void refusesListsPosingAsVideos_data();
    void refusesListsPosingAsVideos();
    void coverPicture_data();
    void coverPicture();

private:
    QString clip(const QString& name, const ClipRecipe& recipe);
    void start(const QString& path);

    // Kept for the whole run, so a clip made by one test is reused by any later test that names
    // it.
    QTemporaryDir m_dir;
    std::unique_ptr<VideoQueue> m_video;
    std::unique_ptr<AudioQueue> m_audio;
    std::unique_ptr<KLVideoDemuxer> m_demuxer;
};

void tst_KLVideoDemuxer::initTestCase()
{
    // Skipping in initTestCase skips every test of this class.
    if (!hasFfmpeg())
        QSKIP("the ffmpeg command makes the fixtures");
    QVERIFY(m_dir.isValid());
}

void tst_KLVideoDemuxer::init()
{
    m_video = std::make_unique<VideoQueue>();
    m_audio = std::make_unique<AudioQueue>();
    m_demuxer = std::make_unique<KLVideoDemuxer>();
    // The demuxer is given raw pointers; the queues are owned here and must outlive it.
    m_demuxer->setVideoFrameQueue(m_video.get());
    m_demuxer->setAudioFrameQueue(m_audio.get());
}

void tst_KLVideoDemuxer::cleanup()
{
    m_demuxer.reset(); // joins before the queues go
    m_video.reset();
    m_audio.reset();
}

QString tst_KLVideoDemuxer::clip(const QString& name, const ClipRecipe& recipe)
{
    const QString path = m_dir.filePath(name);
    // A file is made only the first time its name is asked for; later calls reuse it whatever
    // recipe they pass, and an empty path means making it failed.
    if (!QFileInfo::exists(path) && !makeClip(path, recipe))
        return QString();
    return path;
}

void tst_KLVideoDemuxer::start(const QString& path)
{
    m_demuxer->open(path);
}

void tst_KLVideoDemuxer::pictures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("pixelFormat");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("durationUs");

    // durationUs is one picture's length in microseconds: 1/25 s is 40000, and 1001/30000 s is
    // 33366.67, truncated to 33366.
    QTest::newRow("yuv420p h264 25 fps") << "a.mp4"
                                         << "libx264"
                                         << "yuv420p"
                                         << "25" << QSize(320, 240) << 25 << qint64(40000);
    QTest::newRow("nv12 raw 30000/1001 fps") << "b.nut"
                                             << "rawvideo"
                                             << "nv12"
                                             << "30000/1001" << QSize(320, 240) << 30 << qint64(33366);
    // Odd widths and heights must come out at exactly that size after conversion.
    QTest::newRow("rgb24 raw odd size 321x241") << "c.nut"
                                                << "rawvideo"
                                                << "rgb24"
                                                << "25" << QSize(321, 241) << 25 << qint64(40000);
    QTest::newRow("yuv444p h264 odd size 161x97") << "d.mkv"
                                                  << "libx264"
                                                  << "yuv444p"
                                                  << "25" << QSize(161, 97) << 25 << qint64(40000);
}

void tst_KLVideoDemuxer::pictures()
{
    QFETCH(QString, file);
    QFETCH(QString, codec);
    QFETCH(QString, pixelFormat);
    QFETCH(QString, rate);
    QFETCH(QSize, size);
    QFETCH(int, count);
    QFETCH(qint64, durationUs);

    ClipRecipe recipe;
    recipe.videoCodec = codec;
    recipe.pixelFormat = pixelFormat;
    recipe.rate = rate;
    recipe.size = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    // NUT clips carry raw PCM sound, the others AAC.
    recipe.audioCodec = file.endsWith(".nut") ? QStringLiteral("pcm_s16le") : QStringLiteral("aac");
    const QString path = clip(file, recipe);
    QVERIFY(!path.isEmpty());

    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    // Without looped, the pass timed out and its counts are partial.
    QVERIFY(pass.looped);
    QCOMPARE(pass.pictures.size(), count);
    qint64 lastPts = -1;
    for (int i = 0; i < pass.pictures.size(); ++i) {
        const KLVideoFrame& picture = *pass.pictures[i];
        // Only the first picture of the pass carries the first flag.
        QCOMPARE(picture.first, i == 0);
        QCOMPARE(picture.duration, durationUs);
        // Picture timestamps strictly increase within a pass.
        QVERIFY2(picture.pts > lastPts, qPrintable(QString::number(picture.pts)));
        lastPts = picture.pts;
        // Every picture is converted to ARGB32 at the source's own size.
        QCOMPARE(picture.image->size(), size);
        QCOMPARE(picture.image->format(), QImage::Format_ARGB32);
    }
    // The colour survives whatever the pixel format (an nv12 picture read as I420 comes out green).
    const QRgb centre = pass.pictures.first()->image->pixel(size.width() / 2, size.height() / 2);
    // Each channel must lie within 16 of the expected colour, and the alpha must be fully opaque.
    QVERIFY2(near(qRed(centre), 0xC8, 16) && near(qGreen(centre), 0x32, 16) && near(qBlue(centre), 0x32, 16),
             qPrintable(QColor(centre).name()));
    QCOMPARE(qAlpha(centre), 255);
    // Times follow the stream's own, whatever its start.
    const qint64 span = lastPts - pass.pictures.first()->pts;
    // The span from the first to the last picture must be count - 1 durations within 2000 µs: 24 ×
    // 40000 = 960000 for the 25 fps rows.
    QVERIFY2(near(static_cast<int>(span), static_cast<int>((count - 1) * durationUs), 2000),
             qPrintable(QString::number(span)));
}

void tst_KLVideoDemuxer::sound_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");

    QTest::newRow("48 kHz mono aac") << "s48.m4a"
                                     << "aac" << 48000 << 1;
    QTest::newRow("44.1 kHz stereo pcm") << "s44.wav"
                                         << "pcm_s16le" << 44100 << 2;
    QTest::newRow("22.05 kHz stereo pcm") << "s22.wav"
                                          << "pcm_s16le" << 22050 << 2;
    QTest::newRow("8 kHz mono pcm") << "s8.wav"
                                    << "pcm_s16le" << 8000 << 1;
    // 1152 samples a frame: one chunk of 1024 per frame would leave 128 behind each time.
    QTest::newRow("44.1 kHz stereo mp3") << "s44.mp3"
                                         << "libmp3lame" << 44100 << 2;
}

void tst_KLVideoDemuxer::sound()
{
    QFETCH(QString, file);
    QFETCH(QString, codec);
    QFETCH(int, sampleRate);
    QFETCH(int, channels);

    ClipRecipe recipe;
    // Clearing the video codec makes a sound-only file.
    recipe.videoCodec.clear();
    recipe.audioCodec = codec;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.seconds = 2.0;
    const QString path = clip(file, recipe);
    QVERIFY(!path.isEmpty());

    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // A sound-only file queues no pictures.
    QVERIFY(pass.pictures.isEmpty());
    // Every converted sample leaves in chunks of 1024 stereo frames at 44100 Hz, whatever the source rate:
    // two seconds are 86 chunks (less what the converter still holds).
    QVERIFY2(near(pass.chunks.size(), 2 * 44100 / 1024, 3), qPrintable(QString::number(pass.chunks.size())));
    qint64 lastPts = -1;
    for (int i = 0; i < pass.chunks.size(); ++i) {
        const KLAudioFrame& chunk = *pass.chunks[i];
        // 4096 bytes are 1024 frames of two 16-bit channels.
        QCOMPARE(chunk.len, 4096);
        QCOMPARE(chunk.first, i == 0);
        // Unlike pictures, neighbouring chunks may share a timestamp.
        QVERIFY(chunk.pts >= lastPts);
        QVERIFY(chunk.duration > 0);
        lastPts = chunk.pts;
    }
    // An MP3 encoder pads its last frame past the two seconds.
    QVERIFY2(lastPts > 1700000 && lastPts < 2100000, qPrintable(QString::number(lastPts)));
    // The tone is there, not silence.
    const auto* samples = reinterpret_cast<const int16_t*>(pass.chunks[pass.chunks.size() / 2]->data);
    int peak = 0;
    for (int i = 0; i < 2048; ++i)
        peak = qMax(peak, qAbs(int(samples[i])));
    // A peak above 1000 out of 32767 shows the tone came through.
    QVERIFY2(peak > 1000, qPrintable(QString::number(peak)));
}

void tst_KLVideoDemuxer::firstPictureOfEveryPassIsAnnounced()
{
    const QString path = clip("a.mp4", ClipRecipe());
    QVERIFY(!path.isEmpty());
    QSignalSpy opened(m_demuxer.get(), &KLVideoDemuxer::onVideoOpened);
    QSignalSpy firsts(m_demuxer.get(), &KLVideoDemuxer::onVideoFirstFrame);
    start(path);
    // Each takePass ends on the next pass's first picture, so after two of them the demuxer has
    // begun its third pass.
    QVERIFY(takePass(*m_video, *m_audio).looped);
    QVERIFY(takePass(*m_video, *m_audio).looped);
    // The third announcement may come after that picture was queued, so the count is polled;
    // onVideoOpened must have come at least once per pass as well.
    QTRY_VERIFY_WITH_TIMEOUT(firsts.count() >= 3, kWaitMs);
    QVERIFY(opened.count() >= 3);
    // The signal's first argument is the announced picture, at the clip's 320x240.
    const QImage announced = firsts.first().first().value<QImage>();
    QCOMPARE(announced.size(), QSize(320, 240));
}

void tst_KLVideoDemuxer::subtitleStreamIsSkipped()
{
    const QString plain = clip("a.mp4", ClipRecipe());
    const QString subtitles = m_dir.filePath("sub.srt");
    QVERIFY(writeFile(subtitles, "1\n00:00:00,000 --> 00:00:00,900\nhello\n\n"));
    const QString path = m_dir.filePath("sub.mkv");
    // Copies a.mp4's video and sound unchanged into Matroska and adds the text as an SRT subtitle
    // stream.
    QVERIFY(runFfmpeg(
        {"-i", plain, "-i", subtitles, "-map", "0", "-map", "1", "-c:v", "copy", "-c:a", "copy", "-c:s", "srt", path}));
    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // The subtitle stream changes nothing: the same 25 pictures and some sound.
    QCOMPARE(pass.pictures.size(), 25);
    QVERIFY(!pass.chunks.isEmpty());
}

void tst_KLVideoDemuxer::readAheadStopsAtTenPictures()
{
    ClipRecipe recipe;
    // Three seconds hold 75 pictures, far more than the read-ahead bound.
    recipe.seconds = 3.0;
    const QString path = clip("long.mp4", recipe);
    QVERIFY(!path.isEmpty());
    start(path);
    // Nothing takes: the file holds 75 pictures, ten are read ahead.
    QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isWaitingForRoom(), kWaitMs);
    QCOMPARE(m_video->size(), KLVideoDemuxer::kMaxPictures);
    // Taking one picture makes room; the demuxer reads until the queue is back at the bound and
    // then waits again, never going past it.
    QVERIFY(m_video->front(false));
    QTRY_COMPARE_WITH_TIMEOUT(m_video->size(), KLVideoDemuxer::kMaxPictures, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isWaitingForRoom(), kWaitMs);
    QCOMPARE(m_video->size(), KLVideoDemuxer::kMaxPictures);
    // Sound read along with those pictures stays within its own bound.
    QVERIFY(m_audio->size() <= KLVideoDemuxer::kMaxAudioChunks);
}

void tst_KLVideoDemuxer::soundReadAheadIsBounded()
{
    ClipRecipe recipe;
    recipe.videoCodec.clear();
    recipe.audioCodec = QStringLiteral("pcm_s16le");
    recipe.seconds = 10.0;
    const QString path = clip("ten.wav", recipe);
    QVERIFY(!path.isEmpty());
    start(path);
    // Ten seconds are 430 chunks; without pictures only the sound bound stops reading, at most one
    // decoded packet's chunks past it.
    QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isWaitingForRoom(), kWaitMs);
    // The sound queue reaches its bound and overshoots it by fewer than eight chunks.
    QVERIFY2(m_audio->size() >= KLVideoDemuxer::kMaxAudioChunks &&
                 m_audio->size() < KLVideoDemuxer::kMaxAudioChunks + 8,
             qPrintable(QString::number(m_audio->size())));
}

void tst_KLVideoDemuxer::closedSoundQueueSkipsSoundAndStillLoops()
{
    const QString path = clip("a.mp4", ClipRecipe());
    QVERIFY(!path.isEmpty());
    m_audio->close(); // no sound output
    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // Pictures still come, 25 per pass, and the pass loops.
    QCOMPARE(pass.pictures.size(), 25);
    // Every chunk pushed to the closed queue is dropped.
    QCOMPARE(m_audio->size(), 0);
    // The thread keeps running to play the next pass.
    QVERIFY(m_demuxer->isRunning());
}

void tst_KLVideoDemuxer::soundOnlyFileWithoutSoundOutputEnds()
{
    ClipRecipe recipe;
    recipe.videoCodec.clear();
    const QString path = clip("s48.m4a", recipe);
    QVERIFY(!path.isEmpty());
    // With the sound queue closed, a sound-only file has nothing to output, so the thread must end
    // instead of looping.
    m_audio->close();
    start(path);
    QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isFinished(), kWaitMs);
    QCOMPARE(m_audio->size(), 0);
}

void tst_KLVideoDemuxer::damagedFiles_data()
{
    QTest::addColumn<QString>("kind");
    // plays tells whether what is left of the file still gives pictures and loops.
    QTest::addColumn<bool>("plays");

    QTest::newRow("random bytes named mp4") << "garbage" << false;
    QTest::newRow("empty file") << "empty" << false;
    QTest::newRow("mp4 cut before its index") << "mp4 cut" << false;
    QTest::newRow("nut cut in the middle") << "nut cut" << true;
    QTest::newRow("missing file") << "missing" << false;
    QTest::newRow("subtitles only, nothing to decode") << "subtitles only" << false;
}

void tst_KLVideoDemuxer::damagedFiles()
{
    QFETCH(QString, kind);
    QFETCH(bool, plays);

    // Each kind writes its own file; "missing" writes nothing, so this path does not exist, and
    // "empty" keeps the .bin name.
    QString path = m_dir.filePath(kind + ".bin");
    if (kind == "garbage") {
        QByteArray bytes;
        for (int i = 0; i < 200000; ++i)
            bytes.append(char((quint32(i) * 7919u) >> 3));
        // An .mp4 name over bytes that hold no container.
        path = m_dir.filePath("garbage.mp4");
        QVERIFY(writeFile(path, bytes));
    } else if (kind == "empty") {
        QVERIFY(writeFile(path, QByteArray()));
    } else if (kind == "mp4 cut") {
        path = m_dir.filePath("cut.mp4");
        QVERIFY(makeClip(path, ClipRecipe()));
        QVERIFY(truncateFile(path, 0.5));
    } else if (kind == "subtitles only") {
        const QString subtitles = m_dir.filePath("only.srt");
        QVERIFY(writeFile(subtitles, "1\n00:00:00,000 --> 00:00:00,900\nhello\n\n"));
        path = m_dir.filePath("subtitles.mkv");
        // Converting the SRT to Matroska gives a file with a subtitle stream and nothing the
        // demuxer decodes.
        QVERIFY(runFfmpeg({"-i", subtitles, "-c:s", "srt", path}));
    } else if (kind == "nut cut") {
        ClipRecipe recipe;
        recipe.videoCodec = QStringLiteral("rawvideo");
        recipe.audioCodec = QStringLiteral("pcm_s16le");
        path = m_dir.filePath("cut.nut");
        QVERIFY(makeClip(path, recipe));
        // A NUT clip of raw pictures and PCM sound, cut the same way, still plays the pictures
        // before the cut.
        QVERIFY(truncateFile(path, 0.5));
    }

    // The spy tells a failed opening apart from one that plays.
    QSignalSpy opened(m_demuxer.get(), &KLVideoDemuxer::onVideoOpened);
    start(path);
    if (!plays) {
        // Nothing to play is a failed opening, not a pass that ends at once and starts again for good.
        QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isFinished(), kWaitMs);
        // Nothing was queued, and no opening was announced.
        QCOMPARE(m_video->size(), 0);
        QCOMPARE(opened.count(), 0);
        return;
    }
    // What is left plays, and the file starts again after it.
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // Some pictures, but fewer than the whole clip's 25.
    QVERIFY(pass.pictures.size() > 0 && pass.pictures.size() < 25);
    // A second pass follows, so reaching the cut starts the file again.
    QVERIFY(takePass(*m_video, *m_audio).looped);
}

void tst_KLVideoDemuxer::pathLongerThanFiveHundredBytes()
{
    const QString folder = longFolder(m_dir.filePath("long"));
    // Each of these CJK characters takes three bytes in UTF-8, which pushes the full path past 512
    // bytes.
    const QString path = folder + QString::fromUtf8("/视频.mp4");
    QVERIFY(path.toUtf8().size() > 512);
    QVERIFY(makeClip(path, ClipRecipe()));
    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // The clip plays in full from the long path.
    QCOMPARE(pass.pictures.size(), 25);
}

void tst_KLVideoDemuxer::containerIsProbedNotTakenFromTheName_data()
{
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("videoCodec");
    QTest::addColumn<QString>("audioCodec");
    // Each row writes a container under an .mp4 name, so opening has to go by the file's content.
    QTest::newRow("mpeg-ts named .mp4") << "mpegts"
                                        << "libx264"
                                        << "aac";
    QTest::newRow("webm named .mp4") << "webm"
                                     << "libvpx-vp9"
                                     << "libopus";
}

void tst_KLVideoDemuxer::containerIsProbedNotTakenFromTheName()
{
    QFETCH(QString, container);
    QFETCH(QString, videoCodec);
    QFETCH(QString, audioCodec);
    ClipRecipe recipe;
    recipe.container = container;
    recipe.videoCodec = videoCodec;
    recipe.audioCodec = audioCodec;
    recipe.size = QStringLiteral("64x48");
    const QString path = clip(container + "-named.mp4", recipe);
    QVERIFY(!path.isEmpty());
    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    QCOMPARE(pass.pictures.size(), 25);
    // Both pictures and sound were decoded.
    QVERIFY(!pass.chunks.isEmpty());
}

void tst_KLVideoDemuxer::refusesListsPosingAsVideos_data()
{
    // addDisguisedListRows supplies the list column fetched below.
    addDisguisedListRows();
}

void tst_KLVideoDemuxer::refusesListsPosingAsVideos()
{
    QFETCH(QString, list);
    // makeDisguisedVideo writes the list into the test folder and returns its path, or an empty
    // path on failure.
    const QString decoy = makeDisguisedVideo(m_dir.path(), list);
    QVERIFY(!decoy.isEmpty());

    QSignalSpy opened(m_demuxer.get(), &KLVideoDemuxer::onVideoOpened);
    start(decoy);
    // The demuxer must end without announcing an opening or queuing anything.
    QTRY_VERIFY_WITH_TIMEOUT(m_demuxer->isFinished(), kWaitMs);
    QCOMPARE(opened.count(), 0);
    QCOMPARE(m_video->size(), 0);
    QCOMPARE(m_audio->size(), 0);
}

// A sound file's cover picture is the picture shown while it plays, announced at every pass; a cover
// stored after a film (as tagging tools add one) does not replace the film.
void tst_KLVideoDemuxer::coverPicture_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("withFilm");
    QTest::addColumn<QString>("coverCodec");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<QSize>("size");
    // The film row expects its 25 film pictures at 320x240; the sound rows expect the 64x48 cover
    // alone.
    QTest::newRow("film with a png cover after it") << "with-cover.mp4" << true << "png" << 25 << QSize(320, 240);
    QTest::newRow("mp3 with a jpeg cover") << "with-cover.mp3" << false << "mjpeg" << 1 << QSize(64, 48);
    QTest::newRow("m4a with a png cover") << "with-cover.m4a" << false << "png" << 1 << QSize(64, 48);
}

void tst_KLVideoDemuxer::coverPicture()
{
    QFETCH(QString, file);
    QFETCH(bool, withFilm);
    QFETCH(QString, coverCodec);
    QFETCH(int, pictures);
    QFETCH(QSize, size);

    ClipRecipe recipe;
    if (!withFilm)
        recipe.videoCodec.clear();
    if (file.endsWith(QLatin1String(".mp3")))
        recipe.audioCodec = QStringLiteral("libmp3lame");
    // Source media: a.mp4 for the film row, otherwise an MP3 or M4A sound file made from the
    // recipe above.
    const QString media = clip(withFilm ? "a.mp4" : file.endsWith(QLatin1String(".mp3")) ? "s.mp3" : "s.m4a", recipe);
    QVERIFY(!media.isEmpty());
    const QString cover = m_dir.filePath("cover.png");
    // One solid-colour 64x48 picture written as PNG; -y lets later rows overwrite it.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "color=c=0x32C832:s=64x48", "-frames:v", "1", "-y", cover}));
    const QString path = m_dir.filePath(file);
    // Maps every stream of the media plus the cover, copies them all, then re-encodes the cover
    // with coverCodec and marks it attached_pic; the cover is video stream 1 after a film and
    // stream 0 in a sound file.
    QVERIFY(runFfmpeg({"-i", media, "-i", cover, "-map", "0", "-map", "1", "-c", "copy",
                       "-c:v:" + QString::number(withFilm ? 1 : 0), coverCodec,
                       "-disposition:v:" + QString::number(withFilm ? 1 : 0), "attached_pic", path}));
    QSignalSpy announced(m_demuxer.get(), &KLVideoDemuxer::onVideoFirstFrame);
    start(path);
    const Pass pass = takePass(*m_video, *m_audio);
    QVERIFY(pass.looped);
    // With a film, the film's 25 pictures; without one, the cover, once per pass.
    QCOMPARE(pass.pictures.size(), pictures);
    QCOMPARE(pass.pictures.first()->image->size(), size);
    QVERIFY(pass.pictures.first()->first);
    QVERIFY(!pass.chunks.isEmpty());
    // Announced again with the next pass.
    QTRY_VERIFY_WITH_TIMEOUT(announced.count() >= 2, 20000);
    // The announced picture has the film's size in the film row and the cover's size otherwise.
    QCOMPARE(announced.first().first().value<QImage>().size(), size);
}

QTEST_GUILESS_MAIN(tst_KLVideoDemuxer)
#include "tst_klvideodemuxer.moc"
