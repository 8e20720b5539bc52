#include "KLAudioTransThread.h"

#include "KLMediaInput.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>
#include <QtDebug>

#include <memory>

namespace {

QString& toolFolder()
{
    static QString folder;
    return folder;
}

constexpr int kToolTimeoutMs = 3600000;

} // namespace

KLAudioTransThread::KLAudioTransThread()
{
    startTimer(200, Qt::CoarseTimer);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

KLAudioTransThread::~KLAudioTransThread()
{
    cancel();
    wait();
}

void KLAudioTransThread::setToolFolder(const QString& folder)
{
    toolFolder() = folder;
}

QString KLAudioTransThread::toolPath()
{
    const QString folder = toolFolder().isEmpty() ? QCoreApplication::applicationDirPath() : toolFolder();
    return folder + QStringLiteral("/ffmpeg");
}

void KLAudioTransThread::setVideoPath(const QString& path)
{
    videoPath = path;
    const QFileInfo file(path);
    audioPath = file.absolutePath() + QLatin1Char('/') + file.baseName() + QStringLiteral(".mp3");
}

void KLAudioTransThread::cancel()
{
    QMutexLocker locker(&mutex);
    cancelled = true;
    if (process != nullptr)
        process->kill();
}

void KLAudioTransThread::run()
{
    // The tool reads the video only once the media judge found that opening it costs a reader no more
    // than its limits: a crafted file would cost the tool gigabytes otherwise. It reads the very file
    // judged, opened here and held open until the tool is done: whatever is put at the name meanwhile is
    // never read.
    QString refused;
    const std::unique_ptr<QFile> judged = KLMediaInput::openForTool(videoPath, &refused, [this] {
        QMutexLocker locker(&mutex);
        return cancelled;
    });
    if (!judged) {
        bool wasCancelled = false;
        {
            QMutexLocker locker(&mutex);
            wasCancelled = cancelled;
        }
        if (wasCancelled) {
            emit onTransCancel();
        } else {
            qWarning().noquote()
                << QStringLiteral("audio extraction refused the video (%1) : %2").arg(refused, videoPath);
            emit onTransFailed(videoPath, audioPath);
        }
        return;
    }
    auto owned = std::make_unique<QProcess>();
    {
        QMutexLocker locker(&mutex);
        if (cancelled) {
            locker.unlock();
            emit onTransCancel();
            return;
        }
        // Whatever stands at the name goes, a dangling link too: the tool would make the file it names.
        QFile::remove(audioPath);
        process = owned.get();
        // The video is read as every reader of package media reads it: a local file in a self-contained
        // format, never a playlist naming other files. The audio path is absolute, so never a protocol.
        process->start(
            toolPath(),
            KLMediaInput::toolInputArguments(KLMediaInput::toolFileName(*judged)) +
                QStringList{QStringLiteral("-vn"), QStringLiteral("-codec"), QStringLiteral("libmp3lame"), audioPath},
            QIODevice::ReadWrite);
    }
    const bool started = owned->waitForStarted(-1);
    if (started) {
        // Nothing is ever typed: a question ffmpeg might ask (an output it could not remove) reads no
        // answer instead of waiting the hour.
        owned->closeWriteChannel();
        owned->waitForFinished(kToolTimeoutMs);
    }
    const bool exitedWell = started && owned->state() == QProcess::NotRunning &&
                            owned->exitStatus() == QProcess::NormalExit && owned->exitCode() == 0;
    bool wasCancelled = false;
    {
        QMutexLocker locker(&mutex);
        if (owned->state() != QProcess::NotRunning) {
            owned->kill(); // the hour ran out
            owned->waitForFinished(-1);
        }
        process = nullptr;
        wasCancelled = cancelled;
    }
    owned.reset();

    if (wasCancelled) {
        emit onTransCancel();
        return;
    }
    if (exitedWell && QFileInfo(audioPath).size() > 0)
        emit onTransComplete(videoPath, audioPath);
    else
        emit onTransFailed(videoPath, audioPath);
}

void KLAudioTransThread::timerEvent(QTimerEvent*)
{
    emit onTransSize(audioPath, QFileInfo(audioPath).size());
}
