// Courseware media.
//
// The page medium check, as the program makes it on the GUI thread before a page's medium plays: a few
// kilobytes of MP4 whose track's tables name 80,000,000 samples (refused), a track whose time table holds
// 9.6 MB of runs (refused without reading it) and an honest five-minute movie (allowed), each against
// FFmpeg opening and probing the honest movie of the same kind (avformat_open_input and
// avformat_find_stream_info, what a player does first). Goal: each check within a frame, 16 ms (62.5
// checks a second).
//
// Poster frames: the time to the first poster of a video through QTAVFrameManager against the ffmpeg
// command writing the first picture of the same file as a PNG. Process against process, so start-up counts
// on both sides: the poster side is a small program built from the poster sources alone (this file with
// TOLVANE_POSTER_TOOL), the way the program asks for one poster and waits for its answer.
#ifdef TOLVANE_POSTER_TOOL

#include "QTAVFrameManager.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

// bench_courseware_poster_tool VIDEO: exits 0 once the poster of VIDEO is answered.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
        return 2;
    }
    const QString video = QString::fromLocal8Bit(argv[1]);
    bool answered = false;
    QTAVFrameManager* manager = QTAVFrameManager::instance();
    QObject::connect(manager, &QTAVFrameManager::onCaptureFrame, &app, [&](const QString& path, const QString&) {
        if (path == video) {
            answered = true;
            app.quit();
        }
    });
    manager->captureFrame(video);
    if (!answered) {
        // A video without a poster gets no answer at all; give up on it eventually.
        QTimer::singleShot(60000, &app, [&app] { app.exit(1); });
        app.exec();
    }
    return answered ? 0 : 1;
}

#else

#include "BenchTools.h"
#include "KLMediaInput.h"
#include "OverfullTables.h"
#include "RatioReport.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

const int kPostersPerRound = 8;

// A lesson-like H.264 clip (moving test pattern with sound) of the given size, made once.
QString clip(int width, int height)
{
    const QString path = bench::workDir().filePath(QStringLiteral("clip%1x%2.mp4").arg(width).arg(height));
    if (QFileInfo::exists(path)) {
        return path;
    }
    if (bench::ffmpeg().isEmpty() ||
        !bench::runQuietly(
            bench::ffmpeg(),
            {"-v",   "error",   "-nostdin",  "-y",
             "-f",   "lavfi",   "-i",        QStringLiteral("testsrc2=s=%1x%2:r=25:d=10").arg(width).arg(height),
             "-f",   "lavfi",   "-i",        "sine=d=10",
             "-c:v", "libx264", "-pix_fmt",  "yuv420p",
             "-c:a", "aac",     "-shortest", path})) {
        std::fprintf(stderr, "could not make the %dx%d clip with ffmpeg\n", width, height);
        return {};
    }
    return path;
}

// kPostersPerRound runs of one program that writes the poster file; no units when one failed.
bench::Sample timedPosters(const QString& program, const QStringList& arguments, const QString& poster)
{
    bench::Sample sample;
    for (int i = 0; i < kPostersPerRound; ++i) {
        QFile::remove(poster); // a poster already on disk would be reused without decoding
        const bench::WallTimer timer;
        const bool ok = bench::runQuietly(program, arguments);
        sample.seconds += timer.seconds();
        if (!ok || !QFileInfo(poster).isFile()) {
            std::fprintf(stderr, "%s gave no poster\n", qPrintable(program));
            return {};
        }
        sample.units += 1;
    }
    return sample;
}

bench::Comparison posterComparison(const std::string& name, int width, int height)
{
    const QString tool = QStringLiteral(TOLVANE_POSTER_TOOL_PATH);
    return {name, "posters/s", 1.0,
            [=] {
                const QString video = clip(width, height);
                if (video.isEmpty()) {
                    return bench::Sample();
                }
                // The tool saves beside the video, as the program does.
                return timedPosters(tool, {video},
                                    QFileInfo(video).absolutePath() + QLatin1Char('/') + QFileInfo(video).baseName() +
                                        QStringLiteral(".png"));
            },
            [=] {
                const QString video = clip(width, height);
                if (video.isEmpty()) {
                    return bench::Sample();
                }
                const QString poster = bench::workDir().filePath(QStringLiteral("by-ffmpeg.png"));
                return timedPosters(bench::ffmpeg(),
                                    {"-v", "error", "-nostdin", "-y", "-i", video, "-frames:v", "1", poster}, poster);
            }};
}

void addPosterComparisons(bench::RatioReport& report)
{
    report.add(posterComparison("first poster of a 640x360 H.264 clip (process against process)", 640, 360));
    report.add(posterComparison("first poster of a 1920x1080 H.264 clip (process against process)", 1920, 1080));
}

const int kChecksPerRound = 20;

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray be32(quint32 value)
{
    QByteArray out(4, '\0');
    qToBigEndian(value, out.data());
    return out;
}

// The package folder the checked media lie in, under data/pres as a package's do.
QString mediaPackage()
{
    static const QString root = [] {
        const QString folder = bench::workDir().filePath(QStringLiteral("package"));
        QDir().mkpath(folder + QStringLiteral("/data/pres"));
        return folder;
    }();
    return root;
}

// The movies of the check, made once in the package: "small" (4 s, 32x32, a few kilobytes), "crafted" (the
// small one with every sample count at 80,000,000), "long run table" and "long" (five minutes, 64x48 with
// sound). The name inside the package; empty when it could not be made.
QString medium(const QString& kind)
{
    const QString name = QStringLiteral("/data/pres/") + QString(kind).replace(QLatin1Char(' '), QLatin1Char('_')) +
                         QStringLiteral(".mp4");
    const QString path = mediaPackage() + name;
    if (QFileInfo::exists(path))
        return name;
    bool made = false;
    if (kind == QLatin1String("small")) {
        made = !bench::ffmpeg().isEmpty() &&
               bench::runQuietly(bench::ffmpeg(),
                                 {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=32x32:rate=5:duration=4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "5", path});
    } else if (kind == QLatin1String("crafted")) {
        QFile small(mediaPackage() + medium(QStringLiteral("small")));
        made = small.open(QIODevice::ReadOnly) &&
               writeBytes(path, OverfullTables::patched(small.readAll(), OverfullTables::Field::Every));
    } else if (kind == QLatin1String("long run table")) {
        // One track whose time table holds 1,200,000 runs of no samples.
        const QByteArray stts = OverfullTables::box(
            "stts", be32(0) + be32(1200000) + QByteArray(8, '\0').repeated(1200000));
        made = writeBytes(path, OverfullTables::box("ftyp", QByteArray("isom") + be32(512) + "isomiso2mp41") +
                                    OverfullTables::box("moov", OverfullTables::box("trak",
                                        OverfullTables::box("mdia", OverfullTables::box("minf",
                                            OverfullTables::box("stbl", stts))))));
    } else if (kind == QLatin1String("long")) {
        made = !bench::ffmpeg().isEmpty() &&
               bench::runQuietly(bench::ffmpeg(),
                                 {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=64x48:rate=30:duration=300", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=22050:duration=300", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", path});
    }
    if (!made) {
        std::fprintf(stderr, "could not make the %s medium\n", qPrintable(kind));
        return {};
    }
    return name;
}

// kChecksPerRound checks of the medium, each expected to say allowed or not; no units when one did not.
bench::Sample timedChecks(const QString& kind, bool allowed)
{
    const QString name = medium(kind);
    if (name.isEmpty())
        return {};
    const bench::WallTimer timer;
    for (int i = 0; i < kChecksPerRound; ++i) {
        QString reason;
        const bool passed = KLMediaInput::checkPageMedium(mediaPackage(), name, &reason) ==
                            KLMediaInput::Medium::Allowed;
        if (passed != allowed) {
            std::fprintf(stderr, "the %s medium was %s: %s\n", qPrintable(kind), passed ? "allowed" : "refused",
                         qPrintable(reason));
            return {};
        }
    }
    return {double(kChecksPerRound), timer.seconds()};
}

// kChecksPerRound opens and probes of the medium by FFmpeg; no units when one failed.
bench::Sample timedProbes(const QString& kind)
{
    const QString name = medium(kind);
    if (name.isEmpty())
        return {};
    const QByteArray url = QFile::encodeName(QStringLiteral("file:") + mediaPackage() + name);
    const bench::WallTimer timer;
    for (int i = 0; i < kChecksPerRound; ++i) {
        AVFormatContext* context = nullptr;
        const bool opened = avformat_open_input(&context, url.constData(), nullptr, nullptr) == 0;
        const bool probed = opened && avformat_find_stream_info(context, nullptr) >= 0;
        avformat_close_input(&context);
        if (!probed) {
            std::fprintf(stderr, "FFmpeg could not open the %s medium\n", qPrintable(kind));
            return {};
        }
    }
    return {double(kChecksPerRound), timer.seconds()};
}

void addMediumCheckComparisons(bench::RatioReport& report)
{
    struct Row
    {
        const char* name;
        const char* kind;
        bool allowed;
        const char* reference;
    };
    static const Row rows[] = {
        {"page medium check: 5 KB of MP4 whose tables name 80,000,000 samples, refused (FFmpeg opening the honest "
         "one / ours; goal within a frame, 16 ms)",
         "crafted", false, "small"},
        {"page medium check: a time table of 9.6 MB, refused (FFmpeg opening a 5 KB honest MP4 / ours; goal within "
         "a frame, 16 ms)",
         "long run table", false, "small"},
        {"page medium check: an honest five-minute MP4 of 4.8 MB, allowed (FFmpeg opening it / ours; goal within a "
         "frame, 16 ms)",
         "long", true, "long"},
    };
    for (const Row& row : rows) {
        bench::Comparison check{row.name, "checks/s", 0.0, [row] { return timedChecks(row.kind, row.allowed); },
                                [row] { return timedProbes(row.reference); }};
        check.oursAtLeast = 62.5;
        report.add(check);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);
    addPosterComparisons(report);
    addMediumCheckComparisons(report);
    return report.run();
}

#endif
