#include "KLAgoraLiveNotify.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"

KLAgoraLiveNotify& KLAgoraLiveNotify::instance()
{
    static KLAgoraLiveNotify notify;
    return notify;
}

void KLAgoraLiveNotify::addHandler(KLAgoraLiveMessageHandler* handler)
{
    if (handler != nullptr && !handlers.contains(handler))
        handlers.append(handler);
}

void KLAgoraLiveNotify::removeHandler(KLAgoraLiveMessageHandler* handler)
{
    const int index = handlers.indexOf(handler);
    if (index < 0)
        return;
    handlers.remove(index);
    // A walk in progress must neither skip the handler that moved into the freed slot nor reach the
    // removed one again.
    for (int* cursor : qAsConst(dispatchCursors)) {
        if (index <= *cursor)
            --*cursor;
    }
}

void KLAgoraLiveNotify::onRcvImMessage(const QString& type, const QVariantMap& content, int sender, int target)
{
    // By index, re-reading the size each step: handlers may register or leave (even be deleted) from
    // inside onRcv, which would invalidate an iterator. removeHandler keeps the cursor on the next
    // handler still to be offered the message.
    int i = 0;
    dispatchCursors.append(&i);
    for (; i < handlers.size(); ++i) {
        KLAgoraLiveMessageHandler* handler = handlers.at(i);
        if (handler->supportType(type))
            handler->onRcv(type, content, sender, target);
    }
    dispatchCursors.removeLast();
}

void KLAgoraLiveNotify::sendData(const QString& type, const QString& content, int target)
{
    KLAgoraLiveManager::instance().sendData(type, content, target);
}

int KLAgoraLiveNotify::handlerCount() const
{
    return handlers.size();
}
