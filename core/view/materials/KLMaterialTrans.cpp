#include "KLMaterialTrans.h"

#include "KLMediaInput.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>
#include <QtDebug>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

QString& programOverride()
{
    static QString path;
    return path;
}

// A conversion that has not ended after this long (one hour unless a test sets it) is stopped and counts
// as failed.
constexpr int kDefaultConversionLimitMs = 3600000;

std::atomic<int>& conversionLimit()
{
    static std::atomic<int> limitMs{kDefaultConversionLimitMs};
    return limitMs;
}

} // namespace

KLMaterialTrans::KLMaterialTrans(QObject* parent) : QThread(parent)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

KLMaterialTrans::~KLMaterialTrans()
{
    stop();
    wait();
}

void KLMaterialTrans::trans(const QString& folder, int materialId)
{
    m_folder = folder;
    m_materialId = materialId;
    start();
}

void KLMaterialTrans::stop()
{
    QMutexLocker lock(&m_mutex);
    requestInterruption();
    // The process belongs to the worker thread: the kill is queued to it there, and dropped by Qt if the
    // worker has released the process meanwhile.
    if (m_process)
        QMetaObject::invokeMethod(
            m_process, [process = m_process] { process->kill(); }, Qt::QueuedConnection);
}

int KLMaterialTrans::getMaterialId() const
{
    return m_materialId;
}

QString KLMaterialTrans::program()
{
    if (!programOverride().isEmpty())
        return programOverride();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ffmpeg");
}

void KLMaterialTrans::setProgramOverride(const QString& path)
{
    programOverride() = path;
}

void KLMaterialTrans::setConversionLimitMs(int limitMs)
{
    conversionLimit().store(limitMs > 0 ? limitMs : kDefaultConversionLimitMs);
}

int KLMaterialTrans::conversionLimitMs()
{
    return conversionLimit().load();
}

QStringList KLMaterialTrans::arguments(const QString& video, const QString& output)
{
    // The video is read as the program's own readers read it: a local file in a self-contained format
    // (a playlist posing as a video is refused), whatever its name says; "file:" keeps a name with a colon
    // from naming a protocol. The output's format is named, as its name may be a temporary one.
    return QStringList{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                       QStringLiteral("error")} +
           KLMediaInput::toolInputArguments(video) +
           QStringList{QStringLiteral("-vn"),        QStringLiteral("-codec"), QStringLiteral("libmp3lame"),
                       QStringLiteral("-f"),         QStringLiteral("mp3"),    QStringLiteral("-y"),
                       KLMediaInput::fileUrl(output)};
}

QString KLMaterialTrans::outputPath(const QString& video)
{
    const QFileInfo info(video);
    const QString name = info.fileName();
    const int dot = name.indexOf(QLatin1Char('.'));
    return info.absolutePath() + QLatin1Char('/') + (dot < 0 ? name : name.left(dot)) + QStringLiteral(".mp3");
}

QStringList KLMaterialTrans::videos(const QString& folder)
{
    const QDir media(folder + QStringLiteral("/data/pres"));
    const QString root = QFileInfo(folder).canonicalFilePath();
    QStringList result;
    // Links are left alone: what they point at is not the package's own file.
    const QFileInfoList entries =
        media.entryInfoList({QStringLiteral("*.mp4")}, QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (!entry.fileName().endsWith(QStringLiteral(".mp4"), Qt::CaseInsensitive))
            continue;
        const QString canonical = entry.canonicalFilePath();
        if (root.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')))
            continue;
        result << entry.absoluteFilePath();
    }
    return result;
}

bool KLMaterialTrans::hasSound(const QString& video)
{
    // Opened as the tool opens it.
    AVFormatContext* context = nullptr;
    if (KLMediaInput::open(&context, video) < 0)
        return true;
    bool sound = true;
    if (avformat_find_stream_info(context, nullptr) >= 0)
        sound = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) >= 0;
    avformat_close_input(&context);
    return sound;
}

void KLMaterialTrans::run()
{
    for (const QString& video : videos(m_folder)) {
        if (isInterruptionRequested())
            break;
        // The tool reads only what the media judge allows (KLMediaInput::open asks it too), and reads the
        // very file judged, opened here once: whatever is put at the name meanwhile is never read.
        QString refused;
        const std::unique_ptr<QFile> judged =
            KLMediaInput::openForTool(video, &refused, [this] { return isInterruptionRequested(); });
        if (!judged) {
            if (isInterruptionRequested())
                break;
            qWarning().noquote() << QStringLiteral("audio conversion refused the video (%1) : %2").arg(refused, video);
            continue;
        }
        const QString input = KLMediaInput::toolFileName(*judged);
        if (!hasSound(input)) {
            // A silent video plays as it is; the tool would only fail for want of a stream to write.
            qInfo().noquote() << QStringLiteral("audio conversion skipped, the video has no sound : %1").arg(video);
            continue;
        }
        // A video whose sound cannot be made only goes without its MP3 (its sound is then not mixed into
        // the class); the rest of the package is usable, so the run goes on with the next video.
        transVideo(video, input);
    }
    if (isInterruptionRequested())
        emit onTransFailed(m_materialId);
    else
        emit onTransSuccess(m_materialId);
}

bool KLMaterialTrans::transVideo(const QString& video, const QString& input)
{
    const QString output = outputPath(video);
    // The tool writes a new file of its own beside the MP3, moved into place only when the conversion
    // succeeds: an MP3 there (the package's own, or one of an earlier run) stays as it is until then, and
    // a failed or stopped run leaves nothing of its own behind.
    QTemporaryFile partial(output + QStringLiteral(".XXXXXX.part"));
    if (!partial.open()) {
        qWarning().noquote()
            << QStringLiteral("audio conversion cannot write beside %1 : %2").arg(output, partial.errorString());
        return false;
    }
    // Readable by others as a file the tool made itself would be.
    partial.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                           QFileDevice::ReadOther);
    partial.close();
    QProcess process;
    process.setProgram(program());
    process.setArguments(arguments(input, partial.fileName()));
    process.setWorkingDirectory(QFileInfo(video).absolutePath());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    connect(&process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    bool overran = false;
    connect(&limit, &QTimer::timeout, &process, [&process, &overran] {
        overran = true;
        process.kill();
    });
    {
        QMutexLocker lock(&m_mutex);
        if (isInterruptionRequested())
            return false;
        process.start(QIODevice::ReadOnly);
        m_process = &process;
    }
    limit.start(conversionLimitMs());
    if (process.state() != QProcess::NotRunning || process.error() != QProcess::FailedToStart)
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_process = nullptr;
    }
    const QByteArray console = process.readAll().right(2000);
    if (isInterruptionRequested()) {
        qInfo().noquote() << QStringLiteral("audio conversion stopped : %1").arg(video);
        return false;
    }
    QString failure;
    if (process.error() == QProcess::FailedToStart) {
        failure = QStringLiteral("audio conversion cannot start %1 : %2").arg(program(), process.errorString());
    } else if (overran) {
        failure = QStringLiteral("audio conversion stopped after %1 ms : %2").arg(conversionLimitMs()).arg(video);
    } else if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        failure = QStringLiteral("audio conversion failed (exit %1) : %2 : %3")
                      .arg(process.exitCode())
                      .arg(video, QString::fromLocal8Bit(console).simplified());
    } else if (QFileInfo(partial.fileName()).size() <= 0) {
        failure = QStringLiteral("audio conversion left no sound file : %1").arg(output);
    } else if (::rename(QFile::encodeName(partial.fileName()).constData(), QFile::encodeName(output).constData()) !=
               0) {
        // rename() replaces what is there in one step; the temporary file is removed with its object.
        failure = QStringLiteral("audio conversion cannot put the sound file in place : %1 : %2")
                      .arg(output, QString::fromLocal8Bit(strerror(errno)));
    }
    if (failure.isEmpty()) {
        partial.setAutoRemove(false); // it is the MP3 now
        return true;
    }
    qWarning().noquote() << failure;
    return false;
}
