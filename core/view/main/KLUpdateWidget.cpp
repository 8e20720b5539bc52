/*
 * Shows an update offer. The Update button hands the address to the desktop and then ends the
 * program. A download request can be attached to drive the progress bar. When it succeeds, the
 * dialog opens the folder that holds the file; a failure or quit closes the dialog.
 */
#include "KLUpdateWidget.h"

#include "ui_KLUpdateWidget.h"

#include "KLConfig.h"
#include "KLExternalLink.h"
#include "KLHttpFileRequest.h"
#include "MBEventDispatcher.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QtDebug>

namespace {

// Shared by every dialog. When it is empty, openWithDesktop uses QDesktopServices.
KLUpdateWidget::Opener& opener()
{
    static KLUpdateWidget::Opener opener;
    return opener;
}

bool openWithDesktop(const QUrl& url)
{
    return opener() ? opener()(url) : QDesktopServices::openUrl(url);
}

} // namespace

KLUpdateWidget::KLUpdateWidget(QWidget* parent) : KLCommonDialog(parent), m_ui(std::make_unique<Ui_KLUpdateWidget>())
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setWindowModality(Qt::ApplicationModal);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(m_ui->btnUpdate, &QPushButton::clicked, this, &KLUpdateWidget::onUpdate);
    connect(m_ui->btnClose, &QPushButton::clicked, this, &KLUpdateWidget::onClose);
}

KLUpdateWidget::~KLUpdateWidget() = default;

QString KLUpdateWidget::saveNameFor(const QString& url)
{
    // Encoded slashes stay encoded here, so the file name is taken from the segment after the last
    // real '/'.
    const QString encodedPath = QUrl(url).path(QUrl::FullyEncoded);
    QString name = QUrl::fromPercentEncoding(encodedPath.section(QLatin1Char('/'), -1).toUtf8());
    name.remove(QLatin1Char('/'));
    name.remove(QLatin1Char('\\'));
    name.remove(QChar(0));
    // The removal repeats until no ".." remains.
    while (name.contains(QLatin1String("..")))
        name.remove(QLatin1String(".."));
    // An address ending in '/' has an empty last segment and falls back to the default name here.
    if (name.isEmpty() || name == QLatin1String("."))
        return QStringLiteral("tolvane-update");
    return name;
}

void KLUpdateWidget::setOpener(Opener value)
{
    opener() = std::move(value);
}

void KLUpdateWidget::setupUrl(const QString& url)
{
    m_url = url;
    m_savePath = KLConfig::tempPath() + QLatin1Char('/') + saveNameFor(url);
}

void KLUpdateWidget::setupInfo(const QString& text)
{
    m_ui->label->setText(text);
}

void KLUpdateWidget::setDownloadRequest(KLHttpFileRequest* request)
{
    // m_request is a QPointer, so it becomes null on its own if the request object is destroyed. A
    // null request detaches the dialog from any download.
    m_request = request;
    if (!request)
        return;
    connect(request, &KLHttpFileRequest::onProgress, this, &KLUpdateWidget::onDownloadProgress);
    connect(request, &KLHttpFileRequest::onSuccess, this, &KLUpdateWidget::onDownloadSuccess);
    connect(request, &KLHttpFileRequest::onFail, this, &KLUpdateWidget::onDownloadFail);
    connect(request, &KLHttpFileRequest::onQuit, this, &KLUpdateWidget::onDownloadQuit);
}

void KLUpdateWidget::onUpdate()
{
    // The address is parsed in strict mode, so malformed text yields an invalid URL. Such a URL
    // fails the checks below.
    const QUrl url(m_url, QUrl::StrictMode);
    // The address comes from the server: only an https link with a host is handed to the desktop. Whether
    // it opens or not, Update ends the program, as the version check does after its question.
    if (url.scheme() != QLatin1String("https") || !KLExternalLink::isOpenable(url))
        qWarning() << "update address refused: not an https link";
    else if (!openWithDesktop(url))
        qWarning() << "the desktop could not open the update address";
    // The program ends the way every other exit does; this dialog may be gone when the dispatch returns.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
}

void KLUpdateWidget::onClose()
{
    // While a download runs, Cancel only asks it to quit. The dialog then closes in
    // onDownloadQuit.
    if (m_request) {
        m_request->quit();
        return;
    }
    close();
}

void KLUpdateWidget::onDownloadProgress(float fraction)
{
    // For example, a fraction of 0.5 on a bar with a maximum of 100 sets the bar to 50.
    m_ui->progressBar->setValue(static_cast<int>(static_cast<float>(m_ui->progressBar->maximum()) * fraction));
}

void KLUpdateWidget::onDownloadSuccess(const QString&)
{
    // Clearing the request makes a later Cancel close the dialog instead of asking a finished
    // download to quit.
    m_request = nullptr;
    // Nothing downloaded is started: the user gets the folder that holds the file.
    const QString folder = QFileInfo(m_savePath).absolutePath();
    if (!openWithDesktop(QUrl::fromLocalFile(folder)))
        qWarning() << "the desktop could not open the download folder";
}

void KLUpdateWidget::onDownloadFail(int, int, const QString&)
{
    // The dialog closes without any message about the failure.
    m_request = nullptr;
    close();
}

void KLUpdateWidget::onDownloadQuit()
{
    m_request = nullptr;
    close();
}
