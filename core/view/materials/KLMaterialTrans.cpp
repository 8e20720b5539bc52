#include "KLMaterialTrans.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QTimer>
#include <QtDebug>

namespace {

QString& programOverride()
{
    static QString path;
    return path;
}

// A conversion that has not ended after this long is stopped and counts as failed.
constexpr int kConversionLimitMs = 3600000;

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

QStringList KLMaterialTrans::arguments(const QString& video, const QString& output)
{
    // Local files only, read as MP4 whatever they hold, so a package cannot make the tool open a network
    // address, a playlist or another file; "file:" keeps a name with a colon from naming a protocol.
    return {QStringLiteral("-nostdin"),
            QStringLiteral("-hide_banner"),
            QStringLiteral("-loglevel"),
            QStringLiteral("error"),
            QStringLiteral("-protocol_whitelist"),
            QStringLiteral("file"),
            QStringLiteral("-f"),
            QStringLiteral("mp4"),
            QStringLiteral("-i"),
            QStringLiteral("file:") + video,
            QStringLiteral("-vn"),
            QStringLiteral("-codec"),
            QStringLiteral("libmp3lame"),
            QStringLiteral("-y"),
            QStringLiteral("file:") + output};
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

void KLMaterialTrans::run()
{
    bool ok = true;
    for (const QString& video : videos(m_folder)) {
        if (isInterruptionRequested() || !transVideo(video)) {
            ok = false;
            break;
        }
    }
    if (!ok || isInterruptionRequested())
        emit onTransFailed(m_materialId);
    else
        emit onTransSuccess(m_materialId);
}

bool KLMaterialTrans::transVideo(const QString& video)
{
    const QString output = outputPath(video);
    QProcess process;
    process.setProgram(program());
    process.setArguments(arguments(video, output));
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
    connect(&limit, &QTimer::timeout, &process, &QProcess::kill);
    {
        QMutexLocker lock(&m_mutex);
        if (isInterruptionRequested())
            return false;
        QFile::remove(output);
        process.start(QIODevice::ReadOnly);
        m_process = &process;
    }
    limit.start(kConversionLimitMs);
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
    if (process.error() == QProcess::FailedToStart) {
        qWarning().noquote()
            << QStringLiteral("audio conversion cannot start %1 : %2").arg(program(), process.errorString());
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << QStringLiteral("audio conversion failed (exit %1) : %2 : %3")
                                    .arg(process.exitCode())
                                    .arg(video, QString::fromLocal8Bit(console).simplified());
        return false;
    }
    if (QFileInfo(output).size() <= 0) {
        qWarning().noquote() << QStringLiteral("audio conversion left no sound file : %1").arg(output);
        return false;
    }
    return true;
}
