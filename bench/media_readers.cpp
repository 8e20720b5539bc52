// One reader of untrusted media on one file, as the program runs it, in a process of its own so that its
// memory and time are its own (bench/media_readers_costs.py runs every reader on every file).
//
//   media_readers <reader> <file> [--unjudged]
//
// Readers:
//   check     the page medium's check (KLMediaInput::openPageMedium), from a package folder
//   play      that check, then the player on the file it opened (AVPlayer::setIODevice): to its first
//             position report or its failure; a file that plays is then sought to 3 s before its end
//             and played to the end
//   poster    the poster capture (QTAVFrameCapture): the first picture saved as a PNG
//   convert   the package conversion (KLMaterialTrans with the system's ffmpeg) of the file as a
//             package's only video
//   extract   the audio extraction (KLAudioTransThread with the system's ffmpeg)
//   mixer     the call's audio mixing (AudioFileReader::open, then decoded to the end); says how long
//             the open took, after which the mixing starts
//   recovery  the recording recovery (KLRecordingRecovery::recover) of the file left as a recording
//   idle      nothing: the process's own start-up, for the figures above to be read against
//
// --unjudged: the media judge is a stand-in that allows every file at once (this program run with
// --allow-all-judge), so the file reaches FFmpeg, GStreamer or the ffmpeg tool behind the checks made
// before the judgement (the sample table pass, the box walk). The check and the recovery read a file with
// FFmpeg only in the judge; unjudged, they read it in this process as they did before there was a
// judge: the check opens it (avformat_open_input), the recovery opens it as an MP4 and walks its index.
//
// Prints one line, "result outcome=<word> self_mb=<peak of this process> children_mb=<peak of the
// largest child reaped: judge, ffmpeg> ms=<wall time in the reader> detail=<text>", and exits 0 when
// the reader took the file, 1 when it refused it or failed on it, 2 on a usage or set-up error.
#include "AudioFileReader.h"
#include "KLAudioTransThread.h"
#include "KLMaterialTrans.h"
#include "KLMediaInput.h"
#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "MediaInputLimits.h"
#include "MediaJudge.h"
#include "QTAVFrameCapture.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace {

// The last warning the code under way logged: why a reader refused or failed, when it says.
QString lastWarning;

void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        lastWarning = message;
}

// The demuxer FFmpeg's probe names for the first bytes of fd (empty when none): the stand-in's answer
// names it as the judge's does, without opening the file.
std::string probedFormat(int fd)
{
    std::string bytes(1 << 16, '\0');
    const ssize_t got = ::pread(fd, &bytes[0], bytes.size(), 0);
    if (got <= 0)
        return std::string();
    bytes.resize(size_t(got) + AVPROBE_PADDING_SIZE, '\0');
    AVProbeData probe = {};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(&bytes[0]);
    probe.buf_size = int(got);
    const AVInputFormat* format = av_probe_input_format(&probe, 1);
    return format != nullptr ? format->name : std::string();
}

// The judge's protocol (its socket on standard input: "ready", then requests of a kind, an eight-digit
// number and a demuxer with the file as a descriptor; answers of a verdict, the request's number, a
// running time and the demuxer), every file allowed at once.
int allowAllJudge()
{
    if (::send(0, "ready", 5, MSG_NOSIGNAL) != 5)
        return 0;
    constexpr size_t kField = MediaJudge::kWireFieldChars;
    for (;;) {
        char request[256];
        struct iovec part = {request, sizeof request - 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC);
        if (got <= ssize_t(kField))
            return 0; // the program is gone
        int fd = -1;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        const std::string answer =
            "A" + std::string(request + 1, kField) + MediaJudge::wireField(0) + (fd >= 0 ? probedFormat(fd) : "");
        if (fd >= 0)
            ::close(fd);
        if (::send(0, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
            return 0;
    }
}

double peakMb(int who)
{
    struct rusage usage = {};
    ::getrusage(who, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

struct Result
{
    bool took = false;
    QString outcome;
    QString detail;
};

// Where a run's package lies: a folder beside the file (so that the file goes in as a hard link, however
// large), removed at the end.
struct Package
{
    explicit Package(const QString& file, const QString& name)
        : dir(QFileInfo(file).absolutePath() + QStringLiteral("/run-XXXXXX"))
    {
        if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("data/pres")))
            return;
        media = dir.path() + QStringLiteral("/data/pres/") + name;
        if (::link(QFile::encodeName(file).constData(), QFile::encodeName(media).constData()) != 0 &&
            !QFile::copy(file, media))
            media.clear();
    }
    QTemporaryDir dir;
    QString media; // empty when it could not be made
};

QString nameIn(const QString& file, const QString& suffix)
{
    return QStringLiteral("media.") + (suffix.isEmpty() ? QFileInfo(file).suffix() : suffix);
}

QString avText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// The package's medium, checked and opened as the page does: true with *opened, or false with *failed.
bool openPageMedium(const Package& package, std::unique_ptr<QFile>* opened, Result* failed)
{
    if (package.media.isEmpty()) {
        *failed = {false, QStringLiteral("failed"), QStringLiteral("no package folder")};
        return false;
    }
    QString reason;
    const KLMediaInput::Medium medium = KLMediaInput::openPageMedium(
        package.dir.path(), QStringLiteral("/data/pres/") + QFileInfo(package.media).fileName(), opened, &reason);
    if (medium == KLMediaInput::Medium::Allowed)
        return true;
    *failed = {false, QStringLiteral("refused"), reason};
    return false;
}

Result check(const QString& file, bool unjudged)
{
    const Package package(file, nameIn(file, QString()));
    std::unique_ptr<QFile> opened;
    Result failed;
    if (!openPageMedium(package, &opened, &failed))
        return failed;
    if (unjudged) {
        // Before the judge, the check opened the file here (the stand-in allows it at once).
        AVFormatContext* context = nullptr;
        const int result = MediaInputLimits::openFile(&context, int(opened->handle()));
        if (result < 0)
            return {false, QStringLiteral("refused"), QStringLiteral("opened in process: ") + avText(result)};
        avformat_close_input(&context);
    }
    return {true, QStringLiteral("allowed"), QString()};
}

Result play(const QString& file)
{
    const Package package(file, nameIn(file, QString()));
    std::unique_ptr<QFile> opened;
    Result failed;
    if (!openPageMedium(package, &opened, &failed))
        return failed;

    std::unique_ptr<QtAV::VideoRenderer> renderer(QtAV::VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    renderer->widget()->show();
    Result result{false, QStringLiteral("failed"), QString()};
    {
        QtAV::AVPlayer player;
        player.setRenderer(renderer.get());
        player.audio()->setVolume(0.0);
        QElapsedTimer clock;
        qint64 firstMs = -1;
        qint64 furthest = 0;
        bool sought = false;
        QEventLoop loop;
        QObject::connect(&player, &QtAV::AVPlayer::error, &loop,
                         [&](const QtAV::AVError& error) { result.detail = error.string(); });
        QObject::connect(&player, &QtAV::AVPlayer::positionChanged, &loop, [&](qint64 ms) {
            furthest = qMax(furthest, ms);
            if (ms <= 0 || firstMs >= 0)
                return;
            firstMs = clock.elapsed();
            // At its first position, a file that plays is sent to 3 s before its end.
            if (player.duration() > 6000) {
                sought = true;
                player.seek(player.duration() - 3000);
            }
        });
        QObject::connect(&player, &QtAV::AVPlayer::stopped, &loop, &QEventLoop::quit);
        clock.start();
        player.setIODevice(opened.get());
        player.play();
        loop.exec();
        const qint64 durationMs = player.duration();
        // To its end: no error, and as far as its length (within half a second) or, when no length was
        // reported (a transport stream), past its start.
        const bool toEnd = firstMs >= 0 && result.detail.isEmpty() && furthest >= durationMs - 500;
        result.took = toEnd;
        result.outcome = toEnd          ? QStringLiteral("played-to-end")
                         : firstMs >= 0 ? QStringLiteral("played-then-failed")
                                        : QStringLiteral("failed");
        const QString first =
            firstMs >= 0 ? QStringLiteral("first position after %1 ms").arg(firstMs) : QStringLiteral("no position");
        result.detail = QStringLiteral("%1, length %2 ms, furthest %3 ms%4%5")
                            .arg(first)
                            .arg(durationMs)
                            .arg(furthest)
                            .arg(sought ? QStringLiteral(", sought to 3 s before the end") : QString())
                            .arg(result.detail.isEmpty() ? QString() : QStringLiteral(": ") + result.detail);
    }
    return result;
}

Result poster(const QString& file)
{
    Package package(file, nameIn(file, QString()));
    if (package.media.isEmpty())
        return {false, QStringLiteral("failed"), QStringLiteral("no package folder")};
    const QString png = package.dir.path() + QStringLiteral("/data/pres/media.png");
    auto* capture = new QTAVFrameCapture; // deletes itself
    capture->setPath(package.media);
    capture->setSavePath(png);
    QEventLoop loop;
    QObject::connect(capture, &QTAVFrameCapture::onCaptureFinished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    capture->start();
    loop.exec();
    const qint64 bytes = QFileInfo(png).size();
    if (bytes <= 0)
        return {false, QStringLiteral("no-poster"), lastWarning};
    return {true, QStringLiteral("poster-saved"), QStringLiteral("%1 bytes").arg(bytes)};
}

Result convert(const QString& file)
{
    // The conversion takes a package's "*.mp4" files, whatever their content.
    Package package(file, nameIn(file, QStringLiteral("mp4")));
    if (package.media.isEmpty())
        return {false, QStringLiteral("failed"), QStringLiteral("no package folder")};
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    auto* trans = new KLMaterialTrans; // deletes itself
    QEventLoop loop;
    QObject::connect(trans, &KLMaterialTrans::onTransSuccess, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(trans, &KLMaterialTrans::onTransFailed, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    trans->trans(package.dir.path(), 1);
    loop.exec();
    const qint64 bytes = QFileInfo(KLMaterialTrans::outputPath(package.media)).size();
    if (bytes <= 0)
        return {false, QStringLiteral("not-converted"), lastWarning};
    return {true, QStringLiteral("converted"), QStringLiteral("%1 bytes of MP3").arg(bytes)};
}

Result extract(const QString& file)
{
    Package package(file, nameIn(file, QString()));
    if (package.media.isEmpty() ||
        !QFile::link(QStringLiteral("/usr/bin/ffmpeg"), package.dir.path() + QStringLiteral("/ffmpeg")))
        return {false, QStringLiteral("failed"), QStringLiteral("no package folder")};
    KLAudioTransThread::setToolFolder(package.dir.path());
    auto* thread = new KLAudioTransThread; // deletes itself
    thread->setVideoPath(package.media);
    const QString audio = thread->getAudioPath();
    QEventLoop loop;
    bool complete = false;
    QObject::connect(
        thread, &KLAudioTransThread::onTransComplete, &loop, [&] { complete = true; }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    thread->start();
    loop.exec();
    const qint64 bytes = QFileInfo(audio).size();
    if (!complete || bytes <= 0)
        return {false, QStringLiteral("not-extracted"), lastWarning};
    return {true, QStringLiteral("extracted"), QStringLiteral("%1 bytes of MP3").arg(bytes)};
}

Result mixer(const QString& file)
{
    AudioFileReader reader;
    QString error;
    QElapsedTimer clock;
    clock.start();
    if (!reader.open(file, &error))
        return {false, QStringLiteral("refused"), error};
    // The mixing starts once the file is open; decoding to its end is the mixing itself, spread over the
    // sound's length in a call.
    const qint64 openMs = clock.elapsed();
    int peak = 0;
    AudioFileReader::Step step = AudioFileReader::Step::Decoded;
    while (step == AudioFileReader::Step::Decoded)
        step = reader.decodeUntil(std::numeric_limits<qint64>::max() / 2, &peak);
    if (step == AudioFileReader::Step::Error)
        return {false, QStringLiteral("failed"),
                QStringLiteral("opened in %1 ms, decoding failed after %2 ms").arg(openMs).arg(reader.decodedMs())};
    return {true, QStringLiteral("mixed-to-end"),
            QStringLiteral("opened in %1 ms, %2 ms of %3 decoded")
                .arg(openMs)
                .arg(reader.decodedMs())
                .arg(reader.durationMs())};
}

// The recovery's read of a recording as it ran in this process before there was a judge: opened as an
// MP4 under the limits (the sample table pass first), its index walked to its last sample.
QString recordingReadInProcess(const QString& file)
{
    QFile opened(file);
    if (!opened.open(QIODevice::ReadOnly))
        return QStringLiteral("unreadable");
    AVFormatContext* context = nullptr;
    std::string refusal;
    const int result =
        MediaInputLimits::openFile(&context, int(opened.handle()), av_find_input_format("mp4"), nullptr, &refusal);
    if (result < 0)
        return QStringLiteral("not a readable MP4: ") + (refusal.empty() ? avText(result) : refusal.c_str());
    QString why = QStringLiteral("no samples in its index");
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const int entries = avformat_index_get_entries_count(context->streams[i]);
        const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(context->streams[i], entries - 1) : nullptr;
        if (last != nullptr && last->pos >= 0 && last->pos + last->size <= opened.size())
            why.clear();
        else if (last != nullptr)
            why = QStringLiteral("its index names samples beyond its end");
    }
    avformat_close_input(&context);
    return why;
}

Result recovery(const QString& file, bool unjudged)
{
    // The file as a recorder leaves it: under the hidden name of a lesson's recording.
    Package package(file, nameIn(file, QString()));
    const QString final = package.dir.path() + QStringLiteral("/3456/2026-12-15-09-59-59-3456.mp4");
    const QString part = KLRecordingFile::partFile(final);
    if (package.media.isEmpty() || !QDir().mkpath(QFileInfo(part).absolutePath()) ||
        !QFile::rename(package.media, part))
        return {false, QStringLiteral("failed"), QStringLiteral("no lesson folder")};
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(package.dir.path());
    if (result.placed.isEmpty())
        return {false, QStringLiteral("not-whole"), lastWarning};
    if (unjudged) {
        const QString why = recordingReadInProcess(final);
        if (!why.isEmpty())
            return {false, QStringLiteral("not-whole"), QStringLiteral("read in process: ") + why};
    }
    return {true, QStringLiteral("whole"), QString()};
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s check|play|poster|convert|extract|mixer|recovery|idle FILE [--unjudged]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--allow-all-judge") == 0)
        return allowAllJudge();
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--unjudged") != 0))
        return usage(argv[0]);
    const bool unjudged = argc == 4;
    QApplication app(argc, argv);
    av_log_set_level(AV_LOG_QUIET);
    QtAV::setLogLevel(QtAV::LogOff);
    qInstallMessageHandler(keepWarnings);
    const QString reader = QString::fromLocal8Bit(argv[1]);
    const QString file = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    if (!QFileInfo(file).isFile())
        return usage(argv[0]);

    QTemporaryDir standIn;
    if (unjudged) {
        QFile script(standIn.filePath(QStringLiteral("allow-all-judge")));
        if (!standIn.isValid() || !script.open(QIODevice::WriteOnly))
            return 2;
        script.write("#!/bin/sh\nexec '" + QFile::encodeName(QCoreApplication::applicationFilePath()) +
                     "' --allow-all-judge\n");
        script.close();
        if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return 2;
        MediaJudge::setProgram(QFile::encodeName(script.fileName()).toStdString());
    }

    QElapsedTimer clock;
    clock.start();
    Result result;
    if (reader == QLatin1String("check"))
        result = check(file, unjudged);
    else if (reader == QLatin1String("play"))
        result = play(file);
    else if (reader == QLatin1String("poster"))
        result = poster(file);
    else if (reader == QLatin1String("convert"))
        result = convert(file);
    else if (reader == QLatin1String("extract"))
        result = extract(file);
    else if (reader == QLatin1String("mixer"))
        result = mixer(file);
    else if (reader == QLatin1String("recovery"))
        result = recovery(file, unjudged);
    else if (reader == QLatin1String("idle"))
        result = {true, QStringLiteral("idle"), QString()};
    else
        return usage(argv[0]);
    const qint64 ms = clock.elapsed();
    // The shared judges' idle children end and are reaped here, so their peak counts among the children's.
    MediaJudge::setProgram(std::string());
    std::printf("result outcome=%s self_mb=%.0f children_mb=%.0f ms=%lld detail=%s\n", qPrintable(result.outcome),
                peakMb(RUSAGE_SELF), peakMb(RUSAGE_CHILDREN), ms, qPrintable(result.detail.simplified().left(300)));
    std::fflush(stdout);
    return result.took ? 0 : 1;
}
