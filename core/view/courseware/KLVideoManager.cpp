/*
 * Holds one process-wide player and widget renderer, made at the first instance() with logging off
 * and the FFmpeg video decoder preferred. It also tracks which view owns them.
 */
#include "KLVideoManager.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QStringList>
#include <QWidget>

KLVideoManager* KLVideoManager::instance()
{
    static KLVideoManager* manager = new KLVideoManager; // never freed, like the pair it holds
    return manager;
}

KLVideoManager::KLVideoManager()
{
    QtAV::setLogLevel(QtAV::LogOff);
    player = new QtAV::AVPlayer;
    render = QtAV::VideoRenderer::create(QtAV::VideoRendererId_Widget);
    player->setRenderer(render);
    player->setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player->setVideoDecoderPriority(QStringList{QStringLiteral("FFmpeg")});
}

bool KLVideoManager::takeOver(QObject* view)
{
    // Null and the present owner return false, so a repeated call neither emits ownerChanged again
    // nor cuts the owner's own connections.
    if (view == nullptr || owner == view)
        return false;
    if (owner != nullptr)
        QObject::disconnect(player, nullptr, owner, nullptr);
    // The owner is set before the signal, so every handler of ownerChanged already sees the new
    // owner.
    owner = view;
    emit ownerChanged(view);
    return true;
}

bool KLVideoManager::release(QObject* view)
{
    if (!isOwner(view))
        return false;
    QObject::disconnect(player, nullptr, view, nullptr);
    owner = nullptr;
    player->stop();
    if (QWidget* widget = render != nullptr ? render->widget() : nullptr)
        widget->setParent(nullptr); // its layout drops it on the child-removed event
    emit ownerChanged(nullptr);
    return true;
}
