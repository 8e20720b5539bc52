// The local player's decoding and the in-process audio extraction.
//
// Pictures: one pass through a 1920x1080 H.264 clip decoded and converted to ARGB32 pictures by
// KLVideoDemuxer, against the ffmpeg command decoding the same file to raw BGRA (the same bytes) written
// to /dev/null. Extraction: KLAudioMuxer writing the clip's sound as MP3, against the ffmpeg command doing
// the same. Process against process, so start-up counts on both sides: our side is a small program built
// from the player's and the extraction's sources alone (this file with TOLVANE_PLAYER_TOOL).
#ifdef TOLVANE_PLAYER_TOOL

#include "KLAudioFrame.h"
#include "KLAudioMuxer.h"
#include "KLSyncQueue.h"
#include "KLVideoDemuxer.h"
#include "KLVideoFrame.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes the pictures of one pass as fast as they come; the count, or -1 when the file gave none.
int decodeOnePass(const QString& video)
{
    KLSyncQueue<std::shared_ptr<KLVideoFrame>> pictures;
    KLSyncQueue<std::shared_ptr<KLAudioFrame>> sound;
    sound.close(); // the pictures only, as the reference does
    KLVideoDemuxer demuxer;
    demuxer.setVideoFrameQueue(&pictures);
    demuxer.setAudioFrameQueue(&sound);
    demuxer.open(video);
    int count = 0;
    while (demuxer.isRunning() || !pictures.isEmpty()) {
        const std::shared_ptr<KLVideoFrame> picture = pictures.front(true);
        if (!picture)
            continue;
        if (picture->first && count > 0)
            return count;
        ++count;
    }
    return count > 0 ? count : -1;
}

} // namespace

// bench_player_tool decode VIDEO PICTURES | extract VIDEO MP3: exits 0 when the work was done (for a
// decode: every one of the clip's PICTURES came, no more and no fewer).
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "decode") == 0) {
        const int expected = std::atoi(argv[3]);
        const int count = decodeOnePass(QString::fromLocal8Bit(argv[2]));
        if (count == expected)
            return 0;
        std::fprintf(stderr, "bench_player_tool: %d pictures decoded, the clip has %d\n", count, expected);
        return 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
        KLAudioMuxer muxer;
        muxer.setVideoPath(QString::fromLocal8Bit(argv[2]));
        muxer.setAudioPath(QString::fromLocal8Bit(argv[3]));
        muxer.start();
        muxer.wait();
        return muxer.getResult() == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s decode VIDEO PICTURES | extract VIDEO MP3\n", argv[0]);
    return 2;
}

#else

#include "BenchTools.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

constexpr int kSeconds = 10;
constexpr int kFramesPerSecond = 25;

// A lesson-like 1080p H.264 clip, moving test pattern with or without sound, made once.
QString clip(bool sound)
{
    const QString path =
        bench::workDir().filePath(sound ? QStringLiteral("sound.mp4") : QStringLiteral("pictures.mp4"));
    if (QFileInfo::exists(path))
        return path;
    QStringList args{"-v",       "error",
                     "-nostdin", "-y",
                     "-f",       "lavfi",
                     "-i",       QStringLiteral("testsrc2=s=1920x1080:r=%1:d=%2").arg(kFramesPerSecond).arg(kSeconds)};
    if (sound)
        args << "-f"
             << "lavfi"
             << "-i" << QStringLiteral("sine=d=%1:sample_rate=48000").arg(kSeconds);
    args << "-c:v"
         << "libx264"
         << "-pix_fmt"
         << "yuv420p";
    if (sound)
        args << "-c:a"
             << "aac"
             << "-shortest";
    args << path;
    if (bench::ffmpeg().isEmpty() || !bench::runQuietly(bench::ffmpeg(), args)) {
        std::fprintf(stderr, "could not make the clip with ffmpeg\n");
        return {};
    }
    return path;
}

bench::Sample timed(const QString& program, const QStringList& arguments, double units)
{
    const bench::WallTimer timer;
    if (!bench::runQuietly(program, arguments)) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        return {};
    }
    return {units, timer.seconds()};
}

void addComparisons(bench::RatioReport& report)
{
    const QString tool = QStringLiteral(TOLVANE_PLAYER_TOOL_PATH);
    const double pictures = kSeconds * kFramesPerSecond;
    report.add({"1920x1080 H.264 to ARGB pictures, one pass (process against process)", "pictures/s", 1.0,
                [=] {
                    const QString video = clip(false);
                    return video.isEmpty() ? bench::Sample()
                                           : timed(tool, {"decode", video, QString::number(int(pictures))}, pictures);
                },
                [=] {
                    const QString video = clip(false);
                    return video.isEmpty() ? bench::Sample()
                                           : timed(bench::ffmpeg(),
                                                   {"-v", "error", "-nostdin", "-i", video, "-f", "rawvideo",
                                                    "-pix_fmt", "bgra", "-"},
                                                   pictures);
                }});
    report.add({"sound of a 10 s 1080p clip to MP3 (process against process)", "sound s/s", 1.0,
                [=] {
                    const QString video = clip(true);
                    const QString out = bench::workDir().filePath("ours.mp3");
                    QFile::remove(out);
                    return video.isEmpty() ? bench::Sample() : timed(tool, {"extract", video, out}, kSeconds);
                },
                [=] {
                    const QString video = clip(true);
                    const QString out = bench::workDir().filePath("reference.mp3");
                    return video.isEmpty() ? bench::Sample()
                                           : timed(bench::ffmpeg(),
                                                   {"-v", "error", "-nostdin", "-y", "-i", video, "-vn", "-codec",
                                                    "libmp3lame", out},
                                                   kSeconds);
                }});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);
    addComparisons(report);
    return report.run();
}

#endif
