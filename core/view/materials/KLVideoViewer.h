#pragma once

#include "KLCommonDialog.h"

#include <QStringList>

namespace Ui {
class KLVideoViewer;
}
namespace QtAV {
class AVError;
class AVPlayer;
class VideoRenderer;
} // namespace QtAV
class KLVideoListWidget;

// The recording player: a modal dialog that plays a list of recordings (local paths or web addresses)
// one at a time on the process's shared player and renderer (KLVideoManager). Create it without a
// parent, call setVideoList once, exec() it, delete it when exec returns; while it exists it owns the
// shared pair, and it hands the renderer's widget back when it goes. Main thread only.
//
// A local recording is opened here and handed to the player as the open file: only a plain file, never
// a link, a pipe or a device, and always the file that was looked at, whatever takes its name later. An
// entry that cannot be opened or played is named in a message box, with why, and in the log.
class KLVideoViewer : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLVideoViewer(QWidget* parent = nullptr);
    ~KLVideoViewer() override;

    // Takes the entries and loads the first one without playing it.
    void setVideoList(QStringList list);

    // The clock text of a time in milliseconds: "mm : ss" below an hour, "h : mm : ss" from an hour on
    // ("1 : 15 : 00" for 75 minutes). Negative times read as 0.
    static QString timeText(qint64 ms);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void onPlayVideo();
    void onSizeChange();
    void setNextVideo();
    void setPreVideo();
    void showVideoList();
    void onSelectVideo(const QString& entry);
    void durationChanged(qint64 ms);
    void positionChanged(qint64 ms);
    void onVideoStoped();
    void onVideoPaused(bool paused);
    void onVideoStarted();
    void updateTimeProgress();
    void playEntry(int index);
    // Hands entry index to the player without playing it. A local file that cannot be opened is not
    // handed on; loadRefusal then says why.
    void loadEntry(int index);
    void onPlayerError(const QtAV::AVError& error);
    void showFailure(const QString& entry, const QString& reason);
    void placeOverlay();
    void connectPlayer();

    Ui::KLVideoViewer* ui = nullptr;
    QStringList videoList;
    QtAV::AVPlayer* player = nullptr;
    QtAV::VideoRenderer* renderer = nullptr;
    qint64 duration = 0; // ms
    qint64 position = 0; // ms
    int curIndex = 0;
    // Why the loaded entry cannot be played; empty when it was handed to the player.
    QString loadRefusal;
    KLVideoListWidget* videoListWidget = nullptr;
};
