/*
 * Runs one avatar upload at a time. Save builds the object name and starts an OssUploadThread
 * together with a single-shot time-out. Success, failure, time-out, Cancel and destruction all
 * pass through releaseUploader, which stops the timer and detaches and frees the uploader, so no
 * report arrives afterwards. The time-out and clock seams are function-local statics that every
 * dialog shares.
 */
#include "KLModifyAvatarWidget.h"

#include "ui_KLModifyAvatarWidget.h"

#include "KLAppConfig.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "OssUploadThread.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

namespace {

const QString kNode = QStringLiteral("upyun");
const QString kBucket = QStringLiteral("tolvane");
// Not used by the "upyun" node; kept so the upload front is configured as for any node.
const QString kEndPoint = QStringLiteral("oss-cn-hangzhou.aliyuncs.com");

// Shared by every dialog and read at each Save. setUploadTimeoutMs maps zero or negative values
// back to the default.
int& uploadTimeoutMs()
{
    static int ms = KLModifyAvatarWidget::kDefaultUploadTimeoutMs;
    return ms;
}

// Empty by default, in which case onSaveImage uses the wall clock.
std::function<qint64()>& testClock()
{
    static std::function<qint64()> clock;
    return clock;
}

} // namespace

KLModifyAvatarWidget::KLModifyAvatarWidget(QWidget* parent)
    : KLCommonDialog(parent), m_ui(std::make_unique<Ui_KLModifyAvatarWidget>())
{
    m_ui->setupUi(this);
    setFrameLess();
    m_preview = new KLNetworkImagerViewer(m_ui->widgetHead);
    m_ui->mainLayout->addWidget(m_preview);
    m_timeout = new QTimer(this);
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, &KLModifyAvatarWidget::onUploadTimeout);
    connect(m_ui->btnSave, &QPushButton::clicked, this, &KLModifyAvatarWidget::onSaveImage);
    connect(m_ui->btnCancel, &QPushButton::clicked, this, &KLModifyAvatarWidget::onCancel);
}

KLModifyAvatarWidget::~KLModifyAvatarWidget()
{
    releaseUploader();
}

void KLModifyAvatarWidget::setAvatarPath(const QString& path)
{
    m_avatarPath = path;
    m_preview->setLocalFilePath(path);
}

QString KLModifyAvatarWidget::getRemoteUrl() const
{
    return m_remoteUrl;
}

// The suffix is checked in lower case but kept as written. For example, "/x/pic.PNG" with user 42
// at 1000 ms gives "tolvane-avatar/42-1000.PNG". A file without a suffix gives an empty name.
QString KLModifyAvatarWidget::objectNameFor(const QString& path, int userId, qint64 nowMs)
{
    const QString suffix = QFileInfo(path).suffix();
    static const QStringList offered{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("bmp"),
                                     QStringLiteral("png")};
    if (!offered.contains(suffix.toLower()))
        return QString();
    return QStringLiteral("tolvane-avatar/%1-%2.%3")
        .arg(QString::number(userId), QString::number(nowMs), QString::fromLatin1(QUrl::toPercentEncoding(suffix)));
}

void KLModifyAvatarWidget::setUploadTimeoutMs(int ms)
{
    uploadTimeoutMs() = ms > 0 ? ms : kDefaultUploadTimeoutMs;
}

void KLModifyAvatarWidget::setClock(std::function<qint64()> clock)
{
    testClock() = std::move(clock);
}

void KLModifyAvatarWidget::onSaveImage()
{
    // While an upload is running, a further Save press is ignored.
    if (m_uploader)
        return;
    const qint64 nowMs = testClock() ? testClock()() : QDateTime::currentMSecsSinceEpoch();
    const QString objectName = objectNameFor(m_avatarPath, KLAppConfig::instance()->getSelfInfo().id, nowMs);
    if (objectName.isEmpty()) {
        qWarning() << "avatar not uploaded: not one of the offered picture types";
        KLMessageBox::info(QStringLiteral("头像上传失败！"));
        return;
    }
    // The uploader has no parent. It is owned through m_uploader until releaseUploader hands it to
    // deleteLater.
    m_uploader = new OssUploadThread(nullptr);
    connect(m_uploader, &OssUploadThread::onUploadSuccess, this, &KLModifyAvatarWidget::onUploadSuccess);
    connect(m_uploader, &OssUploadThread::onUploadFailed, this, &KLModifyAvatarWidget::onUploadFailed);
    m_uploader->setUploadNode(kNode);
    m_uploader->setFileName(m_avatarPath);
    m_uploader->setEndPoint(kEndPoint);
    m_uploader->setBucketName(kBucket);
    m_uploader->setRemoteName(objectName);
    // The timer starts before the worker does, so a worker that never reports still ends in
    // onUploadTimeout.
    m_timeout->start(uploadTimeoutMs());
    m_uploader->start();
}

void KLModifyAvatarWidget::onCancel()
{
    // During an upload, Cancel stops it: the dialog closes without a result.
    releaseUploader();
    close();
}

void KLModifyAvatarWidget::onUploadSuccess(const QString&, const QString& remoteName, const QString&)
{
    // The uploader is released before close(), so the timer and worker are stopped before the
    // dialog goes away.
    releaseUploader();
    m_remoteUrl = remoteName;
    close();
}

// The dialog stays open after a failure. m_uploader is null again, so Save can start a new upload.
void KLModifyAvatarWidget::onUploadFailed(const QString&)
{
    releaseUploader();
    KLMessageBox::info(QStringLiteral("头像上传失败！"));
}

void KLModifyAvatarWidget::onUploadTimeout()
{
    // A time-out that fires after the uploader is already released does nothing.
    if (!m_uploader)
        return;
    qWarning() << "avatar upload timed out after" << uploadTimeoutMs() << "ms";
    onUploadFailed(QString());
}

void KLModifyAvatarWidget::releaseUploader()
{
    // The timer is stopped even when no upload is running, so a leftover time-out cannot fire
    // later.
    m_timeout->stop();
    if (!m_uploader)
        return;
    // Its reports go nowhere from here on; deleting the front stops and frees the running worker.
    OssUploadThread* uploader = m_uploader;
    // Clearing the field first makes isUploading false and makes any repeated call return early.
    // Deletion is deferred because this can run inside a handler of the uploader's own signal.
    m_uploader = nullptr;
    uploader->disconnect(this);
    uploader->stop();
    uploader->deleteLater();
}
