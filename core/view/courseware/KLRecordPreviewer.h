#pragma once

#include "KLCommonDialog.h"

#include <QString>

class Ui_KLRecordPreviewer;

namespace QtAV {
class AVPlayer;
class VideoRenderer;
} // namespace QtAV

// Modal dialog that shows a screenshot (stretched over its preview area) or a screen recording (on a
// player of its own, started by the play button) with the file's path, and opens the folder that
// holds the file in the desktop's file browser. Filled with one file, run with exec() and destroyed
// by its caller. Main thread only; the player decodes on threads of its own and is stopped before it
// is destroyed.
class KLRecordPreviewer : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLRecordPreviewer(QWidget* parent);
    ~KLRecordPreviewer() override;

    void setImageFile(const QString& imageFile);
    // The first call makes the player and its renderer; later calls only change the file.
    void setVideoFile(const QString& videoFile);

    QString imageFile() const { return m_imageFile; }
    QString videoFile() const { return m_videoFile; }
    // Null until the first setVideoFile; owned by the dialog.
    QtAV::AVPlayer* player() const { return m_player; }

private:
    void onOpenFolder();
    void onPlay();

    Ui_KLRecordPreviewer* ui = nullptr;
    QString m_imageFile;
    QString m_videoFile;
    QtAV::VideoRenderer* m_renderer = nullptr;
    QtAV::AVPlayer* m_player = nullptr;
};
