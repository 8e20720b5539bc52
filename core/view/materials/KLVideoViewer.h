#pragma once

#include "KLCommonDialog.h"

#include <QStringList>

#include <atomic>
#include <memory>

namespace Ui {
class KLVideoViewer;
}
namespace QtAV {
class AVError;
class AVPlayer;
class VideoRenderer;
} // namespace QtAV
class KLVideoListWidget;
class KLUniqueFd;
template <typename T> class QFutureWatcher;

// The recording player: a modal dialog that plays a list of recordings (local paths or web addresses)
// one at a time on the process's shared player and renderer (KLVideoManager). Create it without a
// parent, call setVideoList once, exec() it, delete it when exec returns; while it exists it owns the
// shared pair, and it hands the renderer's widget back when it goes. Main thread only.
//
// A local recording is opened here and handed to the player as the open file: only a plain file, never
// a link, a pipe or a device, and always the file that was looked at, whatever takes its name later. The
// recordings folder is not trusted: before the player gets it, that open file is judged by the media
// judge as the player would open it (MediaJudge::Kind::PageMedium), on a worker thread (the GUI thread
// never waits for the judge), and a refused one never reaches the player. Play pressed meanwhile plays
// once the file is allowed. Another entry, closing the dialog or deleting it ends the judgement at once.
// An entry that cannot be opened or played, or is refused, is named in a message box, with why, and in
// the log.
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

    // Closing ends a judgement still running; Play on a later showing judges the entry again.
    void done(int result) override;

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
    // Hands entry index to the player without playing it: a web address at once, a local file once the
    // judge allowed it (loadState says where it stands). A local file that cannot be opened, or is
    // refused, is not handed on; loadRefusal then says why.
    void loadEntry(int index);
    // Ends the judgement running, if any, without waiting for it; the entry is then unloaded.
    void stopJudging();
    void onJudged();
    // Plays what the player holds, or names the loaded entry's refusal.
    void playLoaded();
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
    enum class Load
    {
        Unloaded, // nothing of the entry handed on (yet, or its judgement was stopped)
        Judging,  // its open file is being judged
        Handed,   // given to the player
        Refused   // loadRefusal says why
    };
    Load loadState = Load::Unloaded;
    // Why the loaded entry cannot be played; empty when it was handed to the player.
    QString loadRefusal;
    // While the loaded entry is judged: its open file, the flag that ends the judgement, the verdict's
    // way back to this thread, and whether Play was asked for meanwhile.
    std::shared_ptr<KLUniqueFd> judgedFile;
    std::shared_ptr<std::atomic_bool> judgeStop;
    struct Verdict;
    std::unique_ptr<QFutureWatcher<Verdict>> judgement;
    bool playWhenAllowed = false;
    KLVideoListWidget* videoListWidget = nullptr;
};
