#pragma once

#include "KLCommonDialog.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class KLHttpFileRequest;
class Ui_KLUpdateWidget;

// The dialog offering a new version: release notes, a progress bar, Update and Cancel. Update opens the
// download address (https only) with the desktop's handler and ends the program through "CLOSE_APP", also
// when the address is refused or the desktop cannot open it.
// A download given to it reports progress on the bar; when it succeeds the dialog opens the folder that
// holds the file, and never starts the file itself.
//
// Main thread only.
class KLUpdateWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLUpdateWidget(QWidget* parent);
    ~KLUpdateWidget() override;

    // Stores the address and the save path: KLConfig::tempPath() + "/" + saveNameFor(url).
    void setupUrl(const QString& url);
    void setupInfo(const QString& text);
    // A running download whose signals drive the dialog; Cancel asks it to quit. Not owned.
    void setDownloadRequest(KLHttpFileRequest* request);

    QString downloadUrl() const { return m_url; }
    QString savePath() const { return m_savePath; }

    // The file name to save a download of url under: the last segment of its path, decoded, without
    // path separators, NUL characters or "..", and "tolvane-update" when nothing is left.
    static QString saveNameFor(const QString& url);

    // Test seam: opens an address or a folder with the desktop's handler (QDesktopServices by default);
    // null restores the default.
    using Opener = std::function<bool(const QUrl& url)>;
    static void setOpener(Opener opener);

public slots:
    void onUpdate();
    void onClose();
    void onDownloadProgress(float fraction);
    void onDownloadSuccess(const QString& path);
    void onDownloadFail(int type, int code, const QString& message);
    void onDownloadQuit();

private:
    std::unique_ptr<Ui_KLUpdateWidget> m_ui;
    QString m_url;
    QString m_savePath;
    QPointer<KLHttpFileRequest> m_request;
};
