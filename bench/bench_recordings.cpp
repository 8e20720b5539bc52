// Recordings a recorder left under their hidden names, recovered by the Video page when it is shown.
//
// Figures, for a folder of 500 and of 10000 whole recordings (copies of one short MP4 made by ffmpeg):
//   - the recovery alone (KLRecordingRecovery::recover over the recordings folder, as the page's worker
//     thread runs it at a start), in recordings per second of wall time, against a bare loop on one
//     thread doing the least the recovery has to do for each file: open it with FFmpeg's MP4 reader (as
//     the whole-file check does) and rename it, without replacing, to its final name;
//   - the page, from its showing to the last recording listed: the recovery and then a row of the
//     page's own kind for each recording, against the same loop followed by the same rows in a list of
//     the page's form (most of the time on both sides goes to these rows);
//   - beside them, the time the showing itself takes (setupVideo() returning with the final recordings
//     listed: what the teacher waits for before the page answers), median over the rounds.
// A round repeats its side over fresh folders until it has measured at least 3 s, so a 500-file round
// is not a second's noise; the folders are written between the timed parts.
// The recovery runs on a worker thread of its own, so the showing returns before it ends; a build whose
// page recovers on its own thread (no KLRecordingRecoveryRunner) is measured the same way, its showing
// then lasting the whole recovery.
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMaterialItem.h"
#include "KLMaterialMode.h"
#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "KLVideoRecordDelegate.h"
#include "RatioReport.h"
#include "ui_KLMaterialWidget.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

namespace {

constexpr int kLesson = 3456;

QByteArray g_media;
std::vector<double> g_showingSeconds[2]; // per row: the showing's wall time of each round

QString lessonFolder()
{
    return KLVideoRecordDelegate::recordsFolder() + QStringLiteral("/%1").arg(kLesson);
}

// The final name of the i-th recording: one an hour, so no two meet.
QString finalName(int i)
{
    return QDateTime(QDate(2026, 12, 15), QTime(0, 0), Qt::UTC)
               .addSecs(qint64(i) * 3600)
               .toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")) +
           QStringLiteral("-%1.mp4").arg(kLesson);
}

// A fresh folder of count whole recordings under their hidden names; false when it cannot be written.
bool leaveRecordings(int count)
{
    QDir(KLVideoRecordDelegate::recordsFolder()).removeRecursively();
    if (!QDir().mkpath(lessonFolder()))
        return false;
    for (int i = 0; i < count; ++i) {
        QFile file(KLRecordingFile::partFile(lessonFolder() + QLatin1Char('/') + finalName(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(g_media) != g_media.size())
            return false;
    }
    return true;
}

int recordingsPlaced()
{
    return QDir(lessonFolder()).entryList({QStringLiteral("*.mp4")}, QDir::Files).size();
}

// The least a round measures, in seconds.
constexpr double kRoundSeconds = 3.0;

// Runs one (setting up its folder, untimed, then timing itself) until kRoundSeconds were measured.
template <typename One>
bench::Sample repeated(One one)
{
    bench::Sample total;
    while (total.seconds < kRoundSeconds) {
        const bench::Sample sample = one();
        if (sample.units <= 0.0)
            return {};
        total.units += sample.units;
        total.seconds += sample.seconds;
    }
    return total;
}

bench::Sample oursRecoveryOnce(int count)
{
    if (!leaveRecordings(count))
        return {};
    const bench::WallTimer timer;
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(KLVideoRecordDelegate::recordsFolder());
    const double seconds = timer.seconds();
    if (result.placed.size() != count || recordingsPlaced() != count) {
        std::fprintf(stderr, "our recovery placed %d of %d\n", int(result.placed.size()), count);
        return {};
    }
    return {double(count), seconds};
}

bench::Sample oursOnce(int count, int row)
{
    if (!leaveRecordings(count))
        return {};
    QDialog window;
    Ui_KLMaterialWidget form;
    form.setupUi(&window);
    KLVideoRecordDelegate delegate(&form);
    const bench::WallTimer timer;
    delegate.setupVideo();
    g_showingSeconds[row].push_back(timer.seconds());
#if __has_include("KLRecordingRecoveryRunner.h")
    while (delegate.isRecovering())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
#endif
    const double seconds = timer.seconds();
    if (form.listWidget->count() != count || recordingsPlaced() != count) {
        std::fprintf(stderr, "ours listed %d of %d\n", form.listWidget->count(), count);
        return {};
    }
    return {double(count), seconds};
}

bool opensAsMp4(const QString& path)
{
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* context = nullptr;
    const QByteArray url = "file:" + QFile::encodeName(path);
    const bool opened = avformat_open_input(&context, url.constData(), mp4, &options) == 0;
    av_dict_free(&options);
    avformat_close_input(&context);
    return opened;
}

// The bare loop: each hidden recording opened as an MP4 and renamed to its final name.
QStringList referenceRecovery()
{
    const QString folder = lessonFolder();
    const QStringList parts = QDir(folder).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    QStringList moved;
    for (const QString& name : parts) {
        const QString part = folder + QLatin1Char('/') + name;
        if (!opensAsMp4(part))
            continue;
        const QString final = KLRecordingFile::finalFileOf(part);
        const QByteArray from = QFile::encodeName(part);
        const QByteArray to = QFile::encodeName(final);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            moved << final;
    }
    return moved;
}

bench::Sample referenceRecoveryOnce(int count)
{
    if (!leaveRecordings(count))
        return {};
    const bench::WallTimer timer;
    const QStringList moved = referenceRecovery();
    const double seconds = timer.seconds();
    if (moved.size() != count) {
        std::fprintf(stderr, "reference recovery moved %d of %d\n", int(moved.size()), count);
        return {};
    }
    return {double(count), seconds};
}

bench::Sample referenceOnce(int count)
{
    if (!leaveRecordings(count))
        return {};
    QDialog window;
    Ui_KLMaterialWidget form;
    form.setupUi(&window);
    const bench::WallTimer timer;
    const QStringList moved = referenceRecovery();
    for (const QString& path : qAsConst(moved)) {
        KLVideoRecordInfo record;
        record.folder = QString::number(kLesson);
        record.path = path;
        auto* row = new KLMaterialItem(form.listWidget);
        row->setRecordInfo(record);
        row->setMode(KLMaterialMode::Video);
        auto* item = new QListWidgetItem(form.listWidget);
        item->setSizeHint(row->size());
        form.listWidget->setItemWidget(item, row);
    }
    const double seconds = timer.seconds();
    if (moved.size() != count || form.listWidget->count() != count) {
        std::fprintf(stderr, "reference moved %d of %d\n", int(moved.size()), count);
        return {};
    }
    return {double(count), seconds};
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The recovery says each recording it places in the log; 10000 lines would time the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    KLConfig::setAppDataPathOverride(data.filePath(QStringLiteral("org/Teacher")));
    KLVideoRecordDelegate::setNodeFilePathOverride(data.filePath(QStringLiteral("upload.json")));
    KLAppUserInfo self;
    self.role = 0;
    self.id = 12;
    KLAppConfig::instance()->setSelfInfo(self);

    const QString media = data.filePath(QStringLiteral("media.mp4"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=15:duration=1", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-f", "mp4",
                  "file:" + media});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return 1;
    QFile file(media);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    g_media = file.readAll();

    bench::RatioReport report(argc, argv);
    const int counts[2] = {500, 10000};
    for (int row = 0; row < 2; ++row) {
        const int count = counts[row];
        report.add({QStringLiteral("recovery alone, %1 recordings left behind").arg(count).toStdString(),
                    "recordings/s", 0.8, [count] { return repeated([count] { return oursRecoveryOnce(count); }); },
                    [count] { return repeated([count] { return referenceRecoveryOnce(count); }); }});
    }
    for (int row = 0; row < 2; ++row) {
        const int count = counts[row];
        report.add({QStringLiteral("page with its rows, %1 recordings left behind").arg(count).toStdString(),
                    "recordings/s", 0.8, [count, row] { return repeated([count, row] { return oursOnce(count, row); }); },
                    [count] { return repeated([count] { return referenceOnce(count); }); }});
    }
    const int status = report.run();
    std::printf("\nthe showing of the page (setupVideo() returning, the final recordings listed), median seconds:\n");
    for (int row = 0; row < 2; ++row) {
        if (!g_showingSeconds[row].empty())
            std::printf("  %d recordings left behind: %.3f s (min %.3f, max %.3f)\n", counts[row],
                        medianOf(g_showingSeconds[row]),
                        *std::min_element(g_showingSeconds[row].begin(), g_showingSeconds[row].end()),
                        *std::max_element(g_showingSeconds[row].begin(), g_showingSeconds[row].end()));
    }
    QDir(KLVideoRecordDelegate::recordsFolder()).removeRecursively();
    return status;
}
