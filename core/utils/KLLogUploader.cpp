/*
 * Zips queued log folders and uploads them one at a time. upload() takes folders from the front of
 * the queue, drops any that are not folders or fail to zip, and hands the first good archive to a
 * worker from the factory. That worker is held in m_worker until it reports a result.
 * onUploadSuccess and onUploadFailed then release it and, while m_running is still set, call
 * upload() again for the next folder. A success also emits the archive's public address.
 */
#include "KLLogUploader.h"

#include "KLDeployConfig.h"
#include "OssUploadThread.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <JlCompress.h>

namespace {

// Loops until a pass changes nothing, so the result holds no "/", "\" or "..": "a/../b" becomes
// "a..b", then "ab".
QString keyPart(QString text)
{
    // Repeat: taking out one ".." or "/" can join the pieces around it into a new one ("./.").
    QString before;
    do {
        before = text;
        text.remove(QLatin1Char('/'));
        text.remove(QLatin1Char('\\'));
        text.remove(QStringLiteral(".."));
    } while (text != before);
    return text;
}

} // namespace

// The default factory makes parentless workers, which this class deletes itself in releaseWorker
// or the destructor.
KLLogUploader::KLLogUploader(QObject* parent) : QObject(parent), m_factory([] { return new OssUploadThread(nullptr); })
{
    // The storage library is started once, before any upload, for the whole run.
    OssUploadThread::initSDK();
}

KLLogUploader::~KLLogUploader()
{
    // Disconnects first so a result sent while stopping never reaches this half-destroyed object;
    // the worker is deleted before the library is shut down.
    if (m_worker) {
        m_worker->disconnect(this);
        m_worker->stop();
        delete m_worker.data();
    }
    OssUploadThread::unInitSDK();
}

void KLLogUploader::append(const QString& folder)
{
    m_queue.append(folder);
}

void KLLogUploader::push(const QString& folder)
{
    m_queue.append(folder);
}

void KLLogUploader::setupUserName(const QString& name)
{
    m_userName = name;
}

void KLLogUploader::setupUserID(const QString& id)
{
    m_userId = id;
}

void KLLogUploader::setWorkerFactory(KLUploadWorkerFactory factory)
{
    m_factory = std::move(factory);
}

// Example: user "a/b", id "7" and archive "x.zip" give "tolvane-log/ab-7/x.zip".
QString KLLogUploader::objectKey(const QString& userName, const QString& userId, const QString& archiveName)
{
    return QStringLiteral("tolvane-log/%1-%2/%3").arg(keyPart(userName), keyPart(userId), keyPart(archiveName));
}

void KLLogUploader::upload()
{
    // Set even while a worker runs, so an earlier cancel() stops applying and the chain resumes
    // after the current result.
    m_running = true;
    if (m_worker) {
        return;
    }
    if (!m_factory) {
        qWarning() << "log upload has no upload worker; folders wait:" << m_queue.size();
        return;
    }
    while (!m_queue.isEmpty()) {
        const QString folder = m_queue.takeFirst();
        const QString archive = folder + QStringLiteral(".zip");
        if (!QFileInfo(folder).isDir() || !JlCompress::compressDir(archive, folder, true)) {
            qWarning().noquote() << "cannot zip log folder :" << folder;
            // Removes whatever a failed zip left behind.
            QFile::remove(archive);
            continue;
        }
        KLUploadWorker* worker = m_factory();
        if (!worker) {
            QFile::remove(archive);
            // Puts the folder back at the front so a later upload() retries it.
            m_queue.prepend(folder);
            return;
        }
        connect(worker, &KLUploadWorker::onUploadSuccess, this, &KLLogUploader::onUploadSuccess);
        connect(worker, &KLUploadWorker::onUploadFailed, this, &KLLogUploader::onUploadFailed);

        const KLDeployConfig deploy = KLDeployConfig::current();
        worker->setFileName(archive);
        worker->setRemoteName(objectKey(m_userName, m_userId, QFileInfo(archive).fileName()));
        worker->setEndPoint(deploy.ossDefaultEndPoint());
        worker->setBucketName(deploy.ossDefaultBucket());
        m_worker = worker;
        worker->start();
        break;
    }
}

void KLLogUploader::cancel()
{
    m_running = false;
    if (m_worker) {
        m_worker->stop();
    }
}

bool KLLogUploader::isCurrentWorker() const
{
    // Results of a worker that is no longer the active one (or of anyone else) are not ours to act on.
    const QObject* from = sender();
    // sender() is null on a direct call, which is accepted.
    return m_worker && (from == nullptr || from == m_worker.data());
}

void KLLogUploader::releaseWorker()
{
    // Expects a worker; callers check isCurrentWorker first. Disconnecting before deleteLater
    // makes late signals from it ignored.
    m_worker->disconnect(this);
    m_worker->deleteLater();
    m_worker.clear();
}

void KLLogUploader::onUploadSuccess(QString fileName, QString remoteName)
{
    if (!isCurrentWorker()) {
        return;
    }
    qDebug().noquote() << fileName + QStringLiteral(" upload success !");
    releaseWorker();
    // The next upload starts before onLogUploaded is emitted.
    if (m_running) {
        upload();
    }
    QString base = KLDeployConfig::current().logBucketUrl();
    // A base without a trailing slash gets one; an empty base leaves the address as the bare key.
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    emit onLogUploaded(fileName, base + remoteName);
}

void KLLogUploader::onUploadFailed(QString fileName)
{
    if (!isCurrentWorker()) {
        return;
    }
    qDebug().noquote() << fileName + QStringLiteral(" upload failed !");
    // The failed folder is not queued again.
    releaseWorker();
    if (m_running) {
        upload();
    }
}
