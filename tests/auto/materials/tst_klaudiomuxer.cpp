/*
 * Tests KLAudioMuxer, a thread that reads a video or sound file and writes its audio as MP3,
 * against fixtures made with the ffmpeg command and outputs read back with ffprobe. runMuxer
 * starts the muxer and polls isFinished before reading getResult, which these tests expect to be 0
 * on success and -1 on refusal. extracts compares the output's length with ffmpeg's own MP3 of the
 * same file. refuses and refusesListsPosingAsVideos check that nothing is overwritten or left
 * behind, and the last tests cover cut input, long multi-byte paths and destruction mid-run.
 */
#include "KLAudioMuxer.h"

#include "../courseware/playersupport/PlayerFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

// Fields keep their defaults (empty codec, seconds -1) when ffprobe fails or finds no audio
// stream, so comparisons against them fail rather than pass.
struct Probe
{
    QString codec;
    double seconds = -1.0; // the stream's, or the file's when the stream does not say
    double start = 0.0;    // where the sound begins (an MP3 skips its encoder's delay)
    int sampleRate = 0;
    int channels = 0;
};

// What ffprobe reads from the file's first audio stream.
Probe probe(const QString& path)
{
    QProcess process;
    // Asks only for the first audio stream (a:0), its fields plus the container's duration as a
    // fallback, as JSON.
    process.start(QStandardPaths::findExecutable("ffprobe"),
                  {"-v", "error", "-select_streams", "a:0", "-show_entries",
                   "stream=codec_name,sample_rate,channels,duration,start_time:format=duration", "-of", "json", path});
    Probe result;
    // Waits without a time limit, and a failed run or nonzero exit leaves the defaults.
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return result;
    const QJsonObject root = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    const QJsonArray streams = root.value("streams").toArray();
    if (streams.isEmpty())
        return result;
    const QJsonObject stream = streams.first().toObject();
    result.codec = stream.value("codec_name").toString();
    // ffprobe's JSON gives sample_rate, duration and start_time as strings but channels as a
    // number, hence the different conversions.
    result.sampleRate = stream.value("sample_rate").toString().toInt();
    result.channels = stream.value("channels").toInt();
    result.start = stream.value("start_time").toString().toDouble();
    bool known = false;
    result.seconds = stream.value("duration").toString().toDouble(&known);
    if (!known)
        result.seconds = root.value("format").toObject().value("duration").toString().toDouble();
    return result;
}

// Returns false only when the thread has not finished within 60 s, and result is written only when
// it returns true.
bool runMuxer(const QString& video, const QString& audio, int* result)
{
    KLAudioMuxer muxer;
    muxer.setVideoPath(video);
    muxer.setAudioPath(audio);
    muxer.start();
    // Asked of the thread itself: a file refused at once ends the thread before a signal spy's wait could
    // begin, and that wait would then sit out its whole time for a second end.
    if (!QTest::qWaitFor([&muxer] { return muxer.isFinished(); }, 60000))
        return false;
    *result = muxer.getResult();
    return true;
}

} // namespace

class tst_KLAudioMuxer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void extracts_data();
    void extracts();
    void refuses_data();
    void refuses();
    void refusesListsPosingAsVideos_data();
    void refusesListsPosingAsVideos();
    void truncatedVideoGivesWhatItHolds();
    void pathsLongerThanFiveHundredBytes();
    void destroyedWhileRunning();

private:
    QTemporaryDir m_dir;
};

void tst_KLAudioMuxer::initTestCase()
{
    // Skips every test when either tool is missing, since fixtures could be neither made nor
    // checked.
    if (!hasFfmpeg() || QStandardPaths::findExecutable("ffprobe").isEmpty())
        QSKIP("the ffmpeg and ffprobe commands make and read the fixtures");
    QVERIFY(m_dir.isValid());
}

void tst_KLAudioMuxer::extracts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("videoCodec");
    QTest::addColumn<QString>("audioCodec");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("outRate");
    QTest::addColumn<int>("outChannels");

    QTest::newRow("mp4 h264 with 48 kHz mono aac") << "a.mp4"
                                                   << "libx264"
                                                   << "aac" << 48000 << 1 << 2.0 << 48000 << 1;
    QTest::newRow("mkv with 44.1 kHz stereo aac") << "b.mkv"
                                                  << "libx264"
                                                  << "aac" << 44100 << 2 << 3.0 << 44100 << 2;
    // 96 kHz is not an MP3 rate, so the output is expected at 44100 Hz with both channels kept.
    QTest::newRow("nut with 96 kHz pcm, rate the encoder lacks") << "c.nut"
                                                                 << "rawvideo"
                                                                 << "pcm_s16le" << 96000 << 2 << 1.0 << 44100 << 2;
    QTest::newRow("wav sound only, 22.05 kHz") << "d.wav"
                                               << ""
                                               << "pcm_s16le" << 22050 << 1 << 1.5 << 22050 << 1;
    // The container is probed, whatever the name says.
    QTest::newRow("mpeg-ts named .mp4, 48 kHz mono aac") << "e.mp4"
                                                         << "libx264"
                                                         << "aac" << 48000 << 1 << 1.0 << 48000 << 1;
}

void tst_KLAudioMuxer::extracts()
{
    QFETCH(QString, file);
    QFETCH(QString, videoCodec);
    QFETCH(QString, audioCodec);
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(double, seconds);
    QFETCH(int, outRate);
    QFETCH(int, outChannels);

    ClipRecipe recipe;
    recipe.videoCodec = videoCodec;
    recipe.audioCodec = audioCodec;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.seconds = seconds;
    // Only the row whose tag begins with mpeg-ts changes the container, so its .mp4 name disagrees
    // with its contents.
    if (QString::fromLatin1(QTest::currentDataTag()).startsWith("mpeg-ts"))
        recipe.container = QStringLiteral("mpegts");
    const QString video = m_dir.filePath(file);
    QVERIFY(makeClip(video, recipe));
    const QString audio = m_dir.filePath(QFileInfo(file).baseName() + ".mp3");

    int result = -2;
    QVERIFY(runMuxer(video, audio, &result));
    QCOMPARE(result, 0);
    const Probe mp3 = probe(audio);
    QCOMPARE(mp3.codec, QStringLiteral("mp3"));
    QCOMPARE(mp3.sampleRate, outRate);
    QCOMPARE(mp3.channels, outChannels);
    // Within one MP3 frame of what the ffmpeg command makes of the same file (both pad the end to whole
    // frames and skip the encoder's delay at the start): header, every frame and the trailer were written.
    const double frame = 1152.0 / outRate;
    const QString reference = m_dir.filePath(QFileInfo(file).baseName() + "-reference.mp3");
    QVERIFY(runFfmpeg({"-i", video, "-vn", "-codec", "libmp3lame", reference}));
    const Probe expected = probe(reference);
    // Measured from where the sound starts, so the encoder delay each file skips does not count.
    // At 48 kHz the tolerance of one frame is 1152 / 48000 = 0.024 s.
    const double heard = mp3.seconds - mp3.start;
    const double wanted = expected.seconds - expected.start;
    QVERIFY2(qAbs(heard - wanted) <= frame, qPrintable(QStringLiteral("%1 vs %2").arg(heard).arg(wanted)));
    // Also within 0.1 s of the length asked for, so the output and the reference being wrong by
    // the same amount still fails.
    QVERIFY(qAbs(heard - seconds) < 0.1);
}

void tst_KLAudioMuxer::refuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("random bytes named mp4") << "garbage";
    QTest::newRow("video without sound") << "silent";
    QTest::newRow("missing file") << "missing";
    QTest::newRow("mp4 cut before its index") << "cut";
    QTest::newRow("output name without a format") << "no format";
    QTest::newRow("output folder missing") << "no folder";
}

void tst_KLAudioMuxer::refuses()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString video = dir.filePath("v.mp4");
    QString audio = dir.filePath("v.mp3");
    if (kind == "garbage") {
        QByteArray bytes;
        // A fixed formula, so the garbage is the same on every run.
        for (int i = 0; i < 100000; ++i)
            bytes.append(char((quint32(i) * 31337u) >> 5));
        QVERIFY(writeFile(video, bytes));
    } else if (kind == "silent") {
        ClipRecipe recipe;
        recipe.audioCodec.clear();
        QVERIFY(makeClip(video, recipe));
    } else if (kind == "cut") {
        QVERIFY(makeClip(video, ClipRecipe()));
        QVERIFY(truncateFile(video, 0.5));
    } else if (kind == "no format") {
        QVERIFY(makeClip(video, ClipRecipe()));
        audio = dir.filePath("v.notaformat");
    } else if (kind == "no folder") {
        QVERIFY(makeClip(video, ClipRecipe()));
        audio = dir.filePath("absent/v.mp3");
    }
    // A file already at the output path is left alone when nothing could be read.
    const bool existing = kind != "no folder";
    // With no output folder there is nowhere to put the decoy, so that case checks instead that no
    // file appears.
    if (existing)
        QVERIFY(writeFile(audio, "kept"));

    int result = 0;
    QVERIFY(runMuxer(video, audio, &result));
    // Every refused input must give -1, whatever the reason it was refused.
    QCOMPARE(result, -1);
    if (existing)
        QCOMPARE(readFile(audio), QByteArray("kept"));
    else
        QVERIFY(!QFileInfo::exists(audio));
}

void tst_KLAudioMuxer::refusesListsPosingAsVideos_data()
{
    addDisguisedListRows();
}

void tst_KLAudioMuxer::refusesListsPosingAsVideos()
{
    QFETCH(QString, list);
    const QString video = makeDisguisedVideo(m_dir.path(), list);
    QVERIFY(!video.isEmpty());
    const QString audio = QFileInfo(video).absolutePath() + "/lesson.mp3";
    int result = 0;
    QVERIFY(runMuxer(video, audio, &result));
    QCOMPARE(result, -1);
    // The output would go next to the disguised file and must not be created at all.
    QVERIFY(!QFileInfo::exists(audio));
}

void tst_KLAudioMuxer::truncatedVideoGivesWhatItHolds()
{
    ClipRecipe recipe;
    recipe.videoCodec = "rawvideo";
    recipe.audioCodec = "pcm_s16le";
    recipe.seconds = 2.0;
    const QString video = m_dir.filePath("cut.nut");
    QVERIFY(makeClip(video, recipe));
    // Half of the 2 s clip is cut away, and the muxer must still succeed with what remains. The
    // length is therefore accepted anywhere between 0.3 and 1.8 s.
    QVERIFY(truncateFile(video, 0.5));
    const QString audio = m_dir.filePath("cut.mp3");
    int result = -2;
    QVERIFY(runMuxer(video, audio, &result));
    QCOMPARE(result, 0);
    const Probe mp3 = probe(audio);
    QCOMPARE(mp3.codec, QStringLiteral("mp3"));
    QVERIFY2(mp3.seconds > 0.3 && mp3.seconds < 1.8, qPrintable(QString::number(mp3.seconds)));
}

void tst_KLAudioMuxer::pathsLongerThanFiveHundredBytes()
{
    const QString folder = longFolder(m_dir.filePath("long"));
    const QString video = folder + QString::fromUtf8("/视频.mp4");
    const QString audio = folder + QString::fromUtf8("/视频.mp3");
    // Checks that the fixture path really exceeds 512 bytes in UTF-8, where each character of the
    // multi-byte name takes three bytes.
    QVERIFY(audio.toUtf8().size() > 512);
    QVERIFY(makeClip(video, ClipRecipe()));
    int result = -2;
    QVERIFY(runMuxer(video, audio, &result));
    QCOMPARE(result, 0);
    QCOMPARE(probe(audio).codec, QStringLiteral("mp3"));
}

void tst_KLAudioMuxer::destroyedWhileRunning()
{
    ClipRecipe recipe;
    // Twenty seconds of sound at a small picture size give the thread work enough to be mid-run
    // when the block ends.
    recipe.seconds = 20.0;
    recipe.size = "64x48";
    const QString video = m_dir.filePath("long.mp4");
    QVERIFY(makeClip(video, recipe));
    const QString audio = m_dir.filePath("long.mp3");
    {
        KLAudioMuxer muxer;
        muxer.setVideoPath(video);
        muxer.setAudioPath(audio);
        // Told by a flag the thread sets itself: a spy read while the thread emits could miss the start
        // or wait for a second one.
        std::atomic<bool> began{false};
        connect(&muxer, &QThread::started, &muxer, [&began] { began = true; }, Qt::DirectConnection);
        // The closing brace destroys the muxer as soon as its thread has begun, with the
        // conversion most likely still under way.
        muxer.start();
        QVERIFY(QTest::qWaitFor([&began] { return began.load(); }, 30000));
    }
    // Stopped part way (or just finished): never a half-written file passing for a whole one.
    if (QFileInfo::exists(audio))
        QVERIFY(qAbs(probe(audio).seconds - probe(audio).start - 20.0) < 0.1);
}

// Runs the tests under a QCoreApplication, since the muxer needs no windows.
QTEST_GUILESS_MAIN(tst_KLAudioMuxer)
#include "tst_klaudiomuxer.moc"
