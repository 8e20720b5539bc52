// The capture thread on its own: first pictures of every pixel format the decoders hand out, files that
// yield no picture, save paths that cannot be written and paths of awkward shape.
#include "QTAVFrameCapture.h"
#include "QTAVFrameManager.h"
#include "mediasupport/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Colour of each fixture's first frame unless a row names another; with tolerance 8 in near(), its
// 0x33 red channel passes anywhere from 43 to 59.
const QColor kFirstColour(0x33, 0x66, 0xCC);
// Upper bound in milliseconds for each wait; qWaitFor returns as soon as its condition holds, so
// passing runs finish well before this.
const int kWaitMs = 60000;

// Five frames at 10 fps: the first in the given colour, the others white, so a capture that took a later
// picture shows.
QString firstColourSource(const QSize& size, const QColor& colour)
{
    // Builds the lavfi colour source from the colour's name without its leading #; kFirstColour at
    // 64x48 gives "color=c=0x3366cc:s=64x48:r=10:d=0.5,format=rgb24", and 0.5 s at 10 fps is the
    // five frames.
    return QStringLiteral("color=c=0x%1:s=%2x%3:r=10:d=0.5,format=rgb24")
        .arg(colour.name().mid(1))
        .arg(size.width())
        .arg(size.height());
}

// The enable expression gte(n,1) is false only for frame 0, so every frame but the first is
// painted solid white.
const QString kLaterFramesWhite = QStringLiteral("drawbox=c=white:t=fill:enable='gte(n,1)'");

// Runs ffmpeg as -f lavfi -i <source> -vf <white-out>,<row filters> <codec args> <path>; the row's
// filters come after the white-out, so a format conversion covers every frame, and codec may also
// carry output options such as -f or -frames:v.
bool makeVideo(const QString& path, const QSize& size, const QString& filters, const QStringList& codec,
               const QColor& colour = kFirstColour)
{
    return runFfmpeg(QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 firstColourSource(size, colour), QStringLiteral("-vf"),
                                 kLaterFramesWhite + ',' + filters} +
                     codec + QStringList{path});
}

bool near(const QColor& actual, const QColor& expected, int tolerance)
{
    // True only when each of the three channels is within tolerance, inclusive; alpha is not
    // compared.
    return qAbs(actual.red() - expected.red()) <= tolerance && qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

struct Outcome
{
    // Argument lists of each onQImageCaptured emission in order; tests expect each to be {video
    // path, save path}.
    QList<QList<QVariant>> captured;
    // Count of onCaptureFinished emissions; the tests that check it expect exactly one, picture or
    // not.
    int finished = 0;
    // Whether the QPointer went null within kWaitMs, meaning the capture was destroyed without the
    // test deleting it.
    bool deletedItself = false;
};

// Runs one capture to its end and waits until it has deleted itself.
Outcome runCapture(const QString& path, const QString& savePath)
{
    // Never deleted here; the object is expected to destroy itself once its run ends.
    auto* capture = new QTAVFrameCapture;
    QPointer<QTAVFrameCapture> alive(capture);
    capture->setPath(path);
    capture->setSavePath(savePath);
    // Both spies are connected before start() so no emission from the run can be missed.
    QSignalSpy captured(capture, &QTAVFrameCapture::onQImageCaptured);
    QSignalSpy finished(capture, &QTAVFrameCapture::onCaptureFinished);
    capture->start();
    Outcome outcome;
    // qWaitFor processes events while it polls; the spies are read after it returns, whether it
    // succeeded or timed out.
    outcome.deletedItself = QTest::qWaitFor([&] { return alive.isNull(); }, kWaitMs);
    // QSignalSpy is itself a list of argument lists, so this copies the recorded emissions out
    // before the spy is destroyed.
    outcome.captured = captured;
    outcome.finished = finished.count();
    return outcome;
}

} // namespace

// Each test runs one QTAVFrameCapture through runCapture and judges it by its signals, its
// self-deletion and the PNG left on disk.
class tst_QTAVFrameCapture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void capturesTheFirstPicture_data();
    void capturesTheFirstPicture();

    void endsWithoutPoster_data();
    void endsWithoutPoster();

    void failedSaveIsNotReported_data();
    void failedSaveIsNotReported();

    void pathsOfAnyShape_data();
    void pathsOfAnyShape();

    void refusesListsPosingAsVideos_data();
    void refusesListsPosingAsVideos();

    void lastVideoStreamGivesThePoster();

private:
    QTemporaryDir m_fixtures;
    QString m_plainVideo; // h264 yuv420p, 64x48
};

void tst_QTAVFrameCapture::initTestCase()
{
    // Skipping here skips every test in the class, since they all need ffmpeg-made fixtures.
    if (!hasFfmpeg()) {
        QSKIP("the ffmpeg command makes the fixture videos and is not installed");
    }
    QVERIFY(m_fixtures.isValid());
    QTAVFrameManager::instance(); // FFmpeg's set-up, and its log silenced
    // Built once and reused: endsWithoutPoster reads its bytes, the path tests copy it and
    // refusesListsPosingAsVideos remuxes it.
    m_plainVideo = m_fixtures.filePath(QStringLiteral("plain.mp4"));
    QVERIFY(makeVideo(m_plainVideo, QSize(64, 48), QStringLiteral("format=yuv420p"),
                      {QStringLiteral("-c:v"), QStringLiteral("libx264")}));
}

void tst_QTAVFrameCapture::capturesTheFirstPicture_data()
{
    // Each row gives the fixture name and size, the filters after the white-out, the encoder
    // arguments, the pixel format ffprobe must report and the colour the poster must show.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("filters");
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<QString>("decodedFormat");
    QTest::addColumn<QColor>("colour");

    const QString x264 = QStringLiteral("libx264");
    QTest::newRow("h264 yuv420p") << "a.mp4" << QSize(64, 48) << "format=yuv420p" << QStringList{"-c:v", x264}
                                  << "yuv420p" << kFirstColour;
    // -frames:v 1 keeps only the first frame, so the stream holds a single picture.
    QTest::newRow("h264 single picture") << "a.mp4" << QSize(64, 48) << "format=yuv420p"
                                         << QStringList{"-c:v", x264, "-frames:v", "1"} << "yuv420p" << kFirstColour;
    QTest::newRow("h264 yuv420p10le") << "a.mp4" << QSize(64, 48) << "format=yuv420p10le" << QStringList{"-c:v", x264}
                                      << "yuv420p10le" << kFirstColour;
    QTest::newRow("h264 yuvj420p full range")
        << "a.mp4" << QSize(64, 48) << "format=yuvj420p" << QStringList{"-c:v", x264} << "yuvj420p" << kFirstColour;
    // A red the two matrices turn into visibly different colours.
    QTest::newRow("h264 yuv420p bt709 tagged")
        << "a.mp4" << QSize(64, 48) << "scale=out_color_matrix=bt709,format=yuv420p"
        << QStringList{"-c:v", x264, "-colorspace", "bt709"} << "yuv420p" << QColor(0xCC, 0x33, 0x33);
    QTest::newRow("raw nv12") << "a.nut" << QSize(64, 48) << "format=nv12" << QStringList{"-c:v", "rawvideo"} << "nv12"
                              << kFirstColour;
    // Odd width and height: the poster must still be 63x47, and the centre sampled is (31, 23).
    QTest::newRow("ffv1 yuv420p odd size 63x47")
        << "a.mkv" << QSize(63, 47) << "format=yuv420p" << QStringList{"-c:v", "ffv1"} << "yuv420p" << kFirstColour;
    QTest::newRow("png rgb24") << "a.mov" << QSize(64, 48) << "format=rgb24" << QStringList{"-c:v", "png"} << "rgb24"
                               << kFirstColour;
    // palettegen builds a palette from one copy of the stream and paletteuse maps the other copy
    // onto it, so the PNG frames are stored as pal8.
    QTest::newRow("png pal8") << "a.mkv" << QSize(64, 48) << "split[a][b];[a]palettegen[p];[b][p]paletteuse"
                              << QStringList{"-c:v", "png", "-pix_fmt", "pal8"} << "pal8" << kFirstColour;
    // The container is probed, whatever the name says.
    QTest::newRow("mpeg-ts named .mp4") << "a.mp4" << QSize(64, 48) << "format=yuv420p"
                                        << QStringList{"-c:v", x264, "-f", "mpegts"} << "yuv420p" << kFirstColour;
    QTest::newRow("webm named .mp4") << "a.mp4" << QSize(64, 48) << "format=yuv420p"
                                     << QStringList{"-c:v", "libvpx-vp9", "-f", "webm"} << "yuv420p" << kFirstColour;
}

void tst_QTAVFrameCapture::capturesTheFirstPicture()
{
    QFETCH(QString, fileName);
    QFETCH(QSize, size);
    QFETCH(QString, filters);
    QFETCH(QStringList, codec);
    QFETCH(QString, decodedFormat);
    QFETCH(QColor, colour);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString video = dir.filePath(fileName);
    // The row's colour replaces kFirstColour; only the bt709 row changes it.
    QVERIFY(makeVideo(video, size, filters, codec, colour));

    // The fixture really holds the pixel format the row is about.
    QProcess probe;
    // If ffprobe is not found or fails, the wait or the exit code check fails and the format check
    // is skipped rather than failing the row.
    probe.start(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", video});
    if (probe.waitForFinished(-1) && probe.exitCode() == 0) {
        // An MPEG-TS lists its stream once more under its program.
        QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput()).trimmed().section('\n', 0, 0), decodedFormat);
    }

    const QString savePath = dir.filePath(QStringLiteral("poster.png"));
    const Outcome outcome = runCapture(video, savePath);
    QVERIFY(outcome.deletedItself);
    QCOMPARE(outcome.finished, 1);
    QCOMPARE(outcome.captured.count(), 1);
    // Exactly one report, carrying the video path and the save path exactly as given.
    QCOMPARE(outcome.captured.first(), (QList<QVariant>{video, savePath}));

    // Loading with the PNG format forced fails on anything the capture wrote in another format.
    const QImage poster(savePath, "PNG");
    QVERIFY(!poster.isNull());
    QCOMPARE(poster.size(), size);
    // Both the centre and the (0, 0) corner must match; the first frame is one flat colour, so
    // white means a later frame was taken and any other colour a wrong conversion.
    const QColor centre = poster.pixelColor(size.width() / 2, size.height() / 2);
    QVERIFY2(near(centre, colour, 8), qPrintable(centre.name()));
    const QColor corner = poster.pixelColor(0, 0);
    QVERIFY2(near(corner, colour, 8), qPrintable(corner.name()));
}

void tst_QTAVFrameCapture::endsWithoutPoster_data()
{
    // Each kind builds a different unusable clip.mp4; none may yield a poster, yet each run must
    // finish once and delete itself.
    QTest::addColumn<QString>("kind");

    QTest::newRow("missing file") << "missing";
    QTest::newRow("empty file") << "empty";
    QTest::newRow("random bytes") << "random";
    QTest::newRow("truncated mp4") << "truncated";
    QTest::newRow("mp4 with its video data zeroed") << "zeroed";
    QTest::newRow("audio-only mp4") << "audio";
    QTest::newRow("folder instead of a file") << "folder";
}

void tst_QTAVFrameCapture::endsWithoutPoster()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString video = dir.filePath(QStringLiteral("clip.mp4"));
    // Read for every row but used only by truncated and zeroed; missing takes no branch, so
    // nothing exists at the video path.
    const QByteArray plain = readFile(m_plainVideo);
    if (kind == QLatin1String("empty")) {
        QVERIFY(writeFile(video, {}));
    } else if (kind == QLatin1String("random")) {
        // Fixed seed 7 gives the same 64 KiB each run; fillRange takes a count of 32-bit words,
        // 65536 / 4 = 16384.
        QRandomGenerator random(7);
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QVERIFY(writeFile(video, bytes));
    } else if (kind == QLatin1String("truncated")) {
        QVERIFY(writeFile(video, plain.left(plain.size() / 3)));
    } else if (kind == QLatin1String("zeroed")) {
        // Keep the boxes that describe the track; blank the media data they point at.
        QByteArray bytes = plain;
        // at is the index of the first mdat type tag; an MP4 box header puts a 4-byte big-endian
        // size just before it, hence at >= 4.
        const int at = bytes.indexOf("mdat");
        QVERIFY(at >= 4);
        // Assembles that size most significant byte first; bytes 00 00 03 E8 give 1000.
        const quint32 boxSize = (quint8(bytes[at - 4]) << 24) | (quint8(bytes[at - 3]) << 16) |
                                (quint8(bytes[at - 2]) << 8) | quint8(bytes[at - 1]);
        QVERIFY(boxSize > 8 && at - 4 + int(boxSize) <= bytes.size());
        // Zeroes from just after the type tag to the box's end: with at = 40 and size 1000 the box
        // spans 36 to 1035 and bytes 44 to 1035 become zero.
        std::fill(bytes.begin() + at + 4, bytes.begin() + at - 4 + int(boxSize), '\0');
        QVERIFY(writeFile(video, bytes));
    } else if (kind == QLatin1String("audio")) {
        // An AAC track only, so the file opens but has no video stream.
        QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "aac", video}));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("clip.mp4")));
    }

    const QString savePath = dir.filePath(QStringLiteral("clip.png"));
    const Outcome outcome = runCapture(video, savePath);
    QVERIFY(outcome.deletedItself);
    QCOMPARE(outcome.captured.count(), 0);
    QCOMPARE(outcome.finished, 1);
    // Nothing may be written at the save path, not even an empty or partial file.
    QVERIFY(!QFileInfo::exists(savePath));
}

void tst_QTAVFrameCapture::failedSaveIsNotReported_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("read-only folder") << "read-only";
    QTest::newRow("poster path taken by a folder") << "folder";
    QTest::newRow("folder does not exist") << "missing";
}

void tst_QTAVFrameCapture::failedSaveIsNotReported()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Video and poster share the lesson folder, so blocking that folder blocks only the save.
    const QString folder = dir.filePath(QStringLiteral("lesson"));
    QVERIFY(QDir().mkpath(folder));
    const QString video = folder + QStringLiteral("/clip.mp4");
    QVERIFY(QFile::copy(m_plainVideo, video));
    QString savePath = folder + QStringLiteral("/clip.png");

    // Declared before the skip and the blocking: QSKIP and failed checks return from the function,
    // and the guard's destructor runs on each such exit.
    const BlockedSaveGuard restore(folder);
    if (kind == QLatin1String("read-only") && !permissionsBind()) {
        QSKIP("permissions do not bind the superuser");
    }
    if (kind == QLatin1String("missing")) {
        // gone is never created, and blockSave is not called for this kind.
        savePath = folder + QStringLiteral("/gone/clip.png");
    } else {
        QVERIFY(blockSave(folder, QStringLiteral("clip.png"), kind));
    }
    // Taken after blocking, so whatever blockSave placed in the folder is part of the baseline
    // compared at the end.
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const Outcome outcome = runCapture(video, savePath);
    QVERIFY(outcome.deletedItself);
    QCOMPARE(outcome.captured.count(), 0);
    QCOMPARE(outcome.finished, 1);
    // isFile rather than exists, because in the folder row a directory sits at savePath on
    // purpose.
    QVERIFY(!QFileInfo(savePath).isFile());
    // Nothing half-written is left behind.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

void tst_QTAVFrameCapture::pathsOfAnyShape_data()
{
    QTest::addColumn<QString>("relativePath");

    QTest::newRow("spaces") << "my lessons/unit 1/first clip.mp4";
    QTest::newRow("# and %") << "week #3/100% done/clip #1 %20.mp4";
    QTest::newRow("non-ASCII names") << QStringLiteral("課件/vidéo 1.mp4");
    // Each segment is 50 ASCII characters including its slash; the loop stops at the first length
    // over 1100 bytes, 23 segments or 1150 bytes, before the file name is added.
    QString nested;
    while (nested.toUtf8().size() <= 1100) {
        nested += QStringLiteral("a folder of fifty characters for a deep nesting %1/").arg(nested.size() % 10);
    }
    QTest::newRow("nested beyond 1100 bytes") << nested + QStringLiteral("clip.mp4");
}

void tst_QTAVFrameCapture::pathsOfAnyShape()
{
    QFETCH(QString, relativePath);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString video = dir.filePath(relativePath);
    // Longer than the relative path only if filePath put the temporary folder in front of it.
    QVERIFY(video.toUtf8().size() > relativePath.toUtf8().size());
    QVERIFY(QDir().mkpath(QFileInfo(video).absolutePath()));
    QVERIFY(QFile::copy(m_plainVideo, video));
    // The manager's naming rule picks the save path, so the poster lands beside the video in the
    // same awkward folders.
    const QString savePath = QTAVFrameManager::posterPath(video);

    const Outcome outcome = runCapture(video, savePath);
    QVERIFY(outcome.deletedItself);
    QCOMPARE(outcome.captured.count(), 1);
    QCOMPARE(outcome.captured.first(), (QList<QVariant>{video, savePath}));
    const QImage poster(savePath, "PNG");
    QCOMPARE(poster.size(), QSize(64, 48));
    QVERIFY(near(poster.pixelColor(32, 24), kFirstColour, 8));
}

void tst_QTAVFrameCapture::refusesListsPosingAsVideos_data()
{
    addDisguisedListRows();
}

void tst_QTAVFrameCapture::refusesListsPosingAsVideos()
{
    QFETCH(QString, list);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString clip = dir.filePath(QStringLiteral("clip.ts"));
    // Remuxes the plain video into MPEG-TS without re-encoding, giving a clip.ts that decodes on
    // its own.
    QVERIFY(runFfmpeg({"-i", m_plainVideo, "-c", "copy", "-f", "mpegts", clip}));
    const QString video = dir.filePath(QStringLiteral("package/data/pres/lesson.mp4"));
    QVERIFY(QDir().mkpath(QFileInfo(video).absolutePath()));
    const QString named = writeDisguisedList(video, list, clip, dir.filePath(QStringLiteral("outside")));
    // An empty return from the fixture helper stops the row before any capture runs.
    QVERIFY(!named.isEmpty());

    const QString savePath = QTAVFrameManager::posterPath(video);
    const Outcome outcome = runCapture(video, savePath);
    QVERIFY(outcome.deletedItself);
    // Although clip.ts decodes, no report and no PNG may come from the list written under a video
    // name.
    QCOMPARE(outcome.captured.count(), 0);
    QCOMPARE(outcome.finished, 1);
    QVERIFY(!QFileInfo::exists(savePath));
}

void tst_QTAVFrameCapture::lastVideoStreamGivesThePoster()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QColor last(0x33, 0xCC, 0x66);
    const QString video = dir.filePath(QStringLiteral("two-streams.mkv"));
    // Two inputs mapped into one MKV: 64x48 in kFirstColour first, 32x24 in the second colour
    // last; without the white-out, every frame of each stream keeps its colour.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", firstColourSource(QSize(64, 48), kFirstColour), "-f", "lavfi", "-i",
                       firstColourSource(QSize(32, 24), last), "-map", "0", "-map", "1", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", video}));
    const QString savePath = dir.filePath(QStringLiteral("poster.png"));
    const Outcome outcome = runCapture(video, savePath);
    QCOMPARE(outcome.captured.count(), 1);
    const QImage poster(savePath, "PNG");
    // Size and colour must both come from the second, smaller stream, so picking the first or the
    // largest video stream fails here.
    QCOMPARE(poster.size(), QSize(32, 24));
    QVERIFY2(near(poster.pixelColor(16, 12), last, 8), qPrintable(poster.pixelColor(16, 12).name()));
}

QTEST_GUILESS_MAIN(tst_QTAVFrameCapture)
#include "tst_qtavframecapture.moc"
