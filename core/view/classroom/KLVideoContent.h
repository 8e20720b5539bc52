#pragma once

#include "KLCommonWidget.h"

#include <functional>

class HYVideoRender;
class KLTileOverlay;
class QResizeEvent;
class Ui_KLVideoContent;

// One participant's tile: the live video with a title bar (teacher badge, award count, hand-up badge,
// remove button) over its top and a tool bar (microphone and level, audio delay, name, drawing right
// and pen colour, device settings) over its bottom. Which controls show and which are enabled depends
// on the viewer's role and on whose tile it is. The tile only reports clicks; what they do is decided
// by the video wall.
//
// The view is attached to the uid's video source for the tile's whole life; the destructor detaches it
// before the view goes. The bars are painted over the video by the view itself (KLTileOverlay), so a
// new frame repaints the view alone. Main thread only.
class KLVideoContent : public KLCommonWidget
{
    Q_OBJECT

public:
    KLVideoContent(QWidget* parent, int uid);
    ~KLVideoContent() override;

    int uid() const { return m_uid; }

    // Names the participant and sets the controls for the own role and the participant's.
    void initVideoContent();

    void enableAudio(bool on);
    void enablePaint(bool on);
    void prizeUser(int count);
    void showHandup(bool show);
    // colour: a style sheet colour text (for example "#ff0000").
    void setColor(const QString& color);

    // Test seam: the clock (ms since the epoch) the award clicks are spaced by; null restores the
    // system clock.
    using Clock = std::function<qint64()>;
    static void setClock(Clock clock);

    // Award clicks closer together than this are dropped (ms).
    static constexpr qint64 kPrizeSpacingMs = 999;

signals:
    void onEnableAudio(bool open, int uid);
    void onEnablePaint(bool open, int uid);
    void onPrizeUser(int uid);
    void onOpenVideoSetting(int uid);
    void onKickOffUser(int uid);

public slots:
    // uid 0 is the local user.
    void onAgoraLiveVolumeChanged(int uid, int volume);
    // quality: the media engine's rating, 0 unknown, 1 best to 6 down; delay in ms.
    void onAgoraLiveVoiceQuality(int quality, int delay, int uid);
    void onAgoraLiveMicphoneMuted(int uid, bool muted);

private slots:
    void onVoiceClicked();
    void onPaintClicked();
    void onPrizeClicked();
    void onSettingClicked();
    void onKickOffClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The report is about this tile's participant: its own uid, or 0 (the local user) on the own tile.
    bool concernsThisTile(int uid) const;
    bool isOwnTile() const;

    Ui_KLVideoContent* m_ui = nullptr; // owned
    HYVideoRender* m_view = nullptr;   // child widget
    KLTileOverlay* m_overlay = nullptr; // child object
    int m_uid = 0;
    bool m_handup = false;
    qint64 m_lastPrizeMs = 0; // ms since the epoch of the last accepted award click; 0 none yet
};
