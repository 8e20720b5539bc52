#pragma once

#include "KLWebItem.h"

#include <QImage>

class KLVideoPlayer;
class KLVideoRender;
class QVBoxLayout;

// A video overlay played on the local player (KLVideoPlayer) instead of the shared QtAV one. The first
// picture of every pass through the file becomes its poster and the item pauses there; a click plays or
// pauses it. A record whose media lies outside its package is never opened. Main thread only.
class KLWebVideoItemAL : public KLWebItem
{
    Q_OBJECT

public:
    // player: the player to use (not owned); null takes KLVideoPlayer::instance().
    explicit KLWebVideoItemAL(QWidget* parent = nullptr, KLVideoPlayer* player = nullptr);
    ~KLWebVideoItemAL() override;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void setupInfo(const KLWebDecoratorItemInfo& info) override;
    void playMedia(bool play) override;

    void hideVideo();
    void showVideo();

    bool isPlaying() const { return playing; }
    bool isVideoHidden() const { return videoHidden; }
    QImage getPoster() const { return poster; }
    QWidget* getVideoBox() const { return videoBox; }
    KLVideoRender* getRender() const { return render; }

public slots:
    void onFrameCaptured(QImage img);

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    KLVideoPlayer* player = nullptr;
    KLVideoRender* render = nullptr;
    QVBoxLayout* videoLayout = nullptr;
    bool playing = false;
    bool videoHidden = false;
    QImage poster;
    QWidget* videoBox = nullptr;
};
