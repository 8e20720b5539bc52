#pragma once

#include "KLPageMediaCheck.h"
#include "KLWebDecoratorModel.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <memory>

class KLWebItem;
class KLWebViewBase;

// Lays native media over one courseware page view: the overlays that the package's description file
// names for the current page and step, and, in class on the teacher's machine, the page's own media
// (a page video becomes a native video overlay, page audio is mixed into the live channel). While mixed
// audio plays it reports the playing position so every participant's copy of that video follows it.
//
// A page medium is checked (KLMediaInput::openPageMedium, through KLPageMediaCheck) on a worker before it
// is taken over, so the GUI thread never waits for the media judge; the page is decorated when the answer
// comes. A check that a page change, a newer page medium, a second press of the same audio, clear() or
// the decorator's deletion overtook is dropped and its judgement ended.
//
// Created without a parent; its owner deletes it. The items it creates are children of the page view,
// which must outlive the decorator. Main thread only.
class KLWebDecorator : public QObject
{
    Q_OBJECT
public:
    // How often the position of the mixed audio is reported while it plays.
    static constexpr int kSyncIntervalMs = 333;

    explicit KLWebDecorator(KLWebViewBase* view);
    // Stops the page audio mixing that this decorator started (when it is still the one the mixer
    // plays) and the position reports; the items stay with the page view.
    ~KLWebDecorator() override;

    // htmlPath: the package's page file (a plain path, not a URL). Once per package.
    void load(const QString& htmlPath);
    // Page media started here stop when the page changes; then the overlays of (page, frame) are shown.
    void onPageFrameChange(int page, int frame);
    // The courseware closes (or is about to be rebuilt): removes every item and stops the page audio
    // mixing started here.
    void clear();
    // True when the description file has a video overlay for the page and step.
    bool hasMedia(int page, int frame) const;
    // Plays or pauses the first item whose record's data equals content. Returns false when no item
    // took it, so the caller can apply the message as a page medium instead.
    bool playMedia(const QString& content, bool play);
    // Finds or creates the native video overlay for the page's video element name (geometry in
    // 1/10000 of the page view), then plays or pauses it. An id that is not a plain element id is refused.
    void appendMedia(const QString& name, int x, int y, int w, int h, bool play);
    // A position report ("webKey", "x", "y", "w", "h", "position" in ms) of the video whose sound is mixed.
    void onSyncVideo(const QVariantMap& msg);
    void onMoveWindow();

    // The overlay items on screen, in creation order (children of the page view).
    const QVector<KLWebItem*>& getItems() const { return items; }
    QString getBasePath() const { return basePath; }
    QString getMediaName() const { return mediaName; }
    QString getMixState() const { return mixState; }
    // A page medium (its element id) waits for its check; empty when none does.
    QString judgedMedium() const { return check != nullptr ? checkedName : QString(); }

    // Test seam: the period of the position reports (kSyncIntervalMs by default).
    void setSyncIntervalMs(int ms);
    int syncIntervalMs() const { return syncTimer.interval(); }
    bool isSyncing() const { return syncTimer.isActive(); }

    // Letters, digits, "_" and "-", 1 to 64 of them: the only element ids taken from a page or a message.
    static bool isValidElementId(const QString& id);

signals:
    // A native video overlay was started or paused here; data holds "webKey", "content", "x", "y", "w", "h".
    void onPlayMedia(QString media, QVariantMap data, bool isPlay);
    // Position in ms of the video overlay whose id is key; suffix is its record's data, geometry in 1/10000.
    void onAudioPosition(QString key, QString suffix, qint64 position, int x, int y, int w, int h);

public slots:
    void onVideoPlay(QString name, double x, double y, double w, double h);
    void onAudioPlay(QString name);
    void onAudioSyncTimer();
    void onAgoraLiveMixAudioState(QString type);

private:
    enum class Announce
    {
        OnCreate,
        Always
    };

    bool isTeacherInClass() const;
    KLWebItem* findById(const QString& id) const;
    void appendMediaItem(const QString& name, int x, int y, int w, int h, bool play, Announce announce);
    void announce(const KLWebItem* item);
    void removeItems();
    void stopOwnMixing();
    bool checkElementId(const QString& id);
    bool insideFolder(const QString& path, const QString& folder) const;
    // Checks the page medium's file (path, below the package folder basePath) on a worker, then calls
    // allowed; a refusal is logged (once per name). Replaces the check that ran before.
    void checkMedium(const QString& path, const QString& name, std::function<void()> allowed);
    void playAudio(const QString& name, const QString& path);
    void refuseOnce(const QString& what, const QString& value);
    static QString silenceScript(const QString& name);

    KLWebViewBase* view = nullptr;
    KLWebDecoratorModel model;
    int builtPage = 0;
    int builtFrame = 0;
    QVector<KLWebItem*> items;
    QString basePath;
    QTimer syncTimer;
    QString mediaName;
    QString mixState;
    int mediaPage = 0;
    int curPage = 0;
    int curFrame = 0;
    // The records of (builtPage, builtFrame) are on screen; a repeated call for the same step keeps them.
    bool recordsShown = false;
    // The file this decorator handed to the mixer last; empty once stopped or ended.
    QString ownMixPath;
    QSet<QString> refused;
    std::unique_ptr<KLPageMediaCheck> check; // of the page medium checkedName
    QString checkedName;
};
