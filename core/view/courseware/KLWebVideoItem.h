#pragma once

#include "KLPageMediaCheck.h"
#include "KLWebItem.h"

#include <QImage>
#include <QString>

#include <memory>

class QVBoxLayout;

namespace QtAV {
class AVPlayer;
class VideoRenderer;
} // namespace QtAV

// A video overlay. It shows the video's poster frame (or a dark rectangle) until its video has played
// for more than 300 ms, then the shared renderer of KLVideoManager. While the class's media channel is
// joined the player is silent and the video's sound track (the ".mp3" beside it) goes through the
// channel's audio mixer instead.
//
// The item that plays owns the shared player (KLVideoManager::takeOver): a play request of an item that
// does not own it takes it over with its own file, its own box and its own connections. Only the owner
// stops the player, the mixing and takes the renderer's widget back out when it is deleted.
//
// A record whose media lies outside its package is never opened: no poster, no playback. Nor is a video
// or sound track that KLMediaInput::checkPageMedium refuses handed to the player or the mixer (a link
// below the package folder among them), and the player is given the very file the check opened inside
// the package folder (KLMediaInput::openPageMedium), never its name. The check runs on a worker
// (KLPageMediaCheck): a play request starts the video once its answer is back, and one that a pause, a
// take-over by another item or the item's deletion overtook is dropped, its judgement ended. Main thread
// only.
class KLWebVideoItem : public KLWebItem
{
public:
    explicit KLWebVideoItem(QWidget* parent = nullptr);
    ~KLWebVideoItem() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Places the item, asks for its poster (ini key "captureFrame", "TRUE" when empty) and derives the
    // sound track's path.
    void setupInfo(const KLWebDecoratorItemInfo& info) override;
    // Seeks the shared player to ms when it is 501 ms or more away; only while this item owns it. A start
    // still being checked goes there once it plays.
    void syncPosition(qint64 ms) override;
    // Starts, resumes (true) or pauses (false) the video and its mixed sound. A start waits for the
    // check of the video (and of the sound track it mixes), and happens when its answer comes.
    void playMedia(bool play) override;
    void onWindowMove() override;

    // Poster reports of QTAVFrameManager; only the one for this item's file is kept.
    void onFrameCaptured(QString path, QString savePath);

    void hideVideo();
    void showVideo();
    static QtAV::VideoRenderer* createRender();

    bool isPlaying() const { return playing; }
    // A play request waits for the check of its media.
    bool isJudging() const { return check != nullptr; }
    bool isVideoHidden() const { return videoHidden; }
    QImage getPoster() const { return poster; }
    QString getMp3Path() const { return mp3Path; }
    QWidget* getVideoBox() const { return videoBox; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void onVideoPaused(bool paused);
    void onVideoStop();
    void onVidepPositionChanged(qint64 ms);
    void onOwnerChanged(QObject* owner);
    bool ownsPlayer() const;
    bool wantsMix() const;
    // Continues a play request once its media were checked (answers: the video's when it takesOver, then
    // the sound track's when mixChecked): takes the player over and starts the video, mixing its sound
    // track when that was wanted, checked and allowed.
    void onChecked(bool takesOver, bool mixWanted, bool mixChecked, const QVector<KLPageMediaCheck::Answer>& answers);
    void start(bool mix);

    QtAV::VideoRenderer* renderer = nullptr; // shared, null until the first take-over
    QtAV::AVPlayer* player = nullptr;        // shared, null until the first take-over
    QVBoxLayout* videoLayout = nullptr;
    bool playing = false;
    bool videoHidden = true;
    QImage poster;
    QWidget* videoBox = nullptr;
    QString mp3Path;
    bool refusedLogged = false;
    std::unique_ptr<KLPageMediaCheck> check; // the check a play request waits for
    qint64 startAtMs = -1;                   // where that start goes, when a position came meanwhile
};
