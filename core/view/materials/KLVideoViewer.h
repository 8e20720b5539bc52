#pragma once

#include "KLCommonDialog.h"

#include <QStringList>

namespace Ui {
class KLVideoViewer;
}
namespace QtAV {
class AVPlayer;
class VideoRenderer;
} // namespace QtAV
class KLVideoListWidget;

// The recording player: a modal dialog that plays a list of recordings (local paths or web addresses)
// one at a time on the process's shared player and renderer (KLVideoManager). Create it without a
// parent, call setVideoList once, exec() it, delete it when exec returns; while it exists it owns the
// shared pair, and it hands the renderer's widget back when it goes. Main thread only.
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
    void placeOverlay();
    void connectPlayer();

    Ui::KLVideoViewer* ui = nullptr;
    QStringList videoList;
    QtAV::AVPlayer* player = nullptr;
    QtAV::VideoRenderer* renderer = nullptr;
    qint64 duration = 0; // ms
    qint64 position = 0; // ms
    int curIndex = 0;
    KLVideoListWidget* videoListWidget = nullptr;
};
