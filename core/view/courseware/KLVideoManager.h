#pragma once

#include <QObject>
#include <QPointer>

namespace QtAV {
class AVPlayer;
class VideoRenderer;
} // namespace QtAV

// The one video player and widget renderer of the process, shared by every video overlay and the
// recording player, so no decoder or renderer is made per view.
//
// One view owns the pair at a time: the one that played last. A view takes the pair over (takeOver)
// before it sets its file and puts the renderer's widget into its own layout; the previous owner hears
// ownerChanged at once, within that call, and its connections to the player are cut. Only the owner
// stops the player and takes the widget back out when it goes (release), so a view that lost the pair
// can be deleted without touching what another view plays.
//
// Main thread only. Created at first use, kept (player and renderer included) until the process ends.
class KLVideoManager : public QObject
{
    Q_OBJECT

public:
    static KLVideoManager* instance();

    QtAV::AVPlayer* getVideoPlayer() const { return player; }
    QtAV::VideoRenderer* getRender() const { return render; }

    // Makes view the owner. Returns true when it was not the owner before: the caller then sets its
    // file, connects the player's signals and takes the renderer's widget. Every connection from the
    // player to the previous owner is cut first, then ownerChanged(view) is emitted.
    bool takeOver(QObject* view);
    bool isOwner(const QObject* view) const { return view != nullptr && owner == view; }
    QObject* currentOwner() const { return owner; }

    // For a view that goes away or gives the pair up: when it is the owner, cuts its connections, stops
    // the player and takes the renderer's widget out of its layout (no parent), so the widget outlives
    // the view; returns true. For any other view nothing happens and false is returned.
    bool release(QObject* view);

signals:
    // The pair has a new owner (null after a release).
    void ownerChanged(QObject* owner);

private:
    KLVideoManager();

    QtAV::AVPlayer* player = nullptr;
    QtAV::VideoRenderer* render = nullptr;
    QPointer<QObject> owner;
};
