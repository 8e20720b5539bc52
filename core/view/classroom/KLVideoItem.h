#pragma once

#include <QPointer>
#include <QWidget>

class KLPrizeWidget;
class KLVideoContent;

// One participant's place on the video wall: the tile (KLVideoContent) as a child that always fills
// this widget, shown while the participant is in the media channel, and the award animation played
// over it. The wall drives it through the operations below and acts on its five signals; the tile
// itself only reports clicks. Main thread only.
class KLVideoItem : public QWidget
{
    Q_OBJECT

public:
    // Builds the tile for the live uid and attaches its view to the uid's video at once; starts hidden.
    KLVideoItem(int uid, QWidget* parent);
    ~KLVideoItem() override;

    int uid() const;

    void showVideo();
    void hideVideo();
    // Sizes the tile to this widget.
    void reLocalVideo();
    // Plays the award animation flying onto this tile; a running one is replaced.
    void showPrizeAnimation();

    // Forwarded to the tile.
    void enableAudio(bool on);
    void enablePaint(bool on);
    void prizeUser(int count);
    void showHandup(bool show);
    void setColor(const QString& color);

signals:
    void onEnableAudio(bool open, int uid);
    void onEnablePaint(bool open, int uid);
    void onPrizeUser(int uid);
    void onOpenVideoSetting(int uid);
    void onKickOffUser(int uid);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void onAnimationFinished();

    KLVideoContent* m_content = nullptr; // child, deleted by the destructor
    // The running award animation, or null. It deletes itself when closed (the desktop may close it
    // before it lands), so it is watched rather than owned by pointer.
    QPointer<KLPrizeWidget> m_prize;
};
