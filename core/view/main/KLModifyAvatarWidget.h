#pragma once

#include "KLCommonDialog.h"

#include <QString>

#include <functional>
#include <memory>

class KLNetworkImagerViewer;
class OssUploadThread;
class QTimer;
class Ui_KLModifyAvatarWidget;

// The modal dialog in which a student confirms a new avatar: it previews the chosen picture, uploads it
// to the "upyun" node when Save is pressed and closes with the stored object's name (getRemoteUrl()).
// Cancel closes it at any time; during an upload it also stops and frees the upload. An upload that has
// not reported within the time-out is stopped and reported as failed.
//
// Created without parent by the profile page, run modally, read, destroyed. Main thread only.
class KLModifyAvatarWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    static constexpr int kDefaultUploadTimeoutMs = 60000;

    explicit KLModifyAvatarWidget(QWidget* parent);
    ~KLModifyAvatarWidget() override;

    void setAvatarPath(const QString& path);
    // The stored object's name as the upload reported it, without host; empty unless an upload succeeded.
    QString getRemoteUrl() const;
    bool isUploading() const { return m_uploader != nullptr; }

    // The object name an avatar file is uploaded under: "tolvane-avatar/<user id>-<ms>.<suffix>", the
    // suffix percent-encoded. Empty when the file's suffix is not one of the picture types offered (jpg,
    // jpeg, bmp, png, in any letter case).
    static QString objectNameFor(const QString& path, int userId, qint64 nowMs);

    // Test seams, for every dialog made afterwards: the upload time-out and the clock naming the object.
    static void setUploadTimeoutMs(int ms);
    static void setClock(std::function<qint64()> clock);

public slots:
    void onSaveImage();
    void onCancel();
    void onUploadSuccess(const QString& fileName, const QString& remoteName, const QString& nodeName);
    void onUploadFailed(const QString& fileName);

private:
    void onUploadTimeout();
    void releaseUploader();

    std::unique_ptr<Ui_KLModifyAvatarWidget> m_ui;
    QString m_avatarPath;
    QString m_remoteUrl;
    KLNetworkImagerViewer* m_preview = nullptr;
    OssUploadThread* m_uploader = nullptr; // owned while an upload runs
    QTimer* m_timeout = nullptr;
};
