// Courseware media.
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
#include "RatioReport.h"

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);
    addPosterComparisons(report);
    return report.run();
}

#endif
