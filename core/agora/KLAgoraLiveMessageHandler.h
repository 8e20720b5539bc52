#pragma once

#include <QString>
#include <QVariantMap>

class QJsonObject;

// A consumer of classroom messages. Implementers register with KLAgoraLiveNotify::addHandler in their
// constructor and remove themselves in their destructor; the registry does not own them.
//
// There is deliberately no virtual destructor: this is a second base of QObject-derived views, which
// are never deleted through this interface. Main thread only.
class KLAgoraLiveMessageHandler
{
public:
    // True when the handler wants messages of this type.
    virtual bool supportType(const QString& type) = 0;
    // One received message: the envelope's "content", the sender's live uid and the target uid
    // ("userId"; 0 means everyone). Every handler of every user gets it; the handler compares target
    // with its own uid where that matters.
    virtual void onRcv(const QString& type, const QVariantMap& content, int sender, int target) = 0;
    // Sends one message wrapped in the envelope: to the whole class for target 0, else to the member
    // with that uid alone. Nothing is sent, and nothing reported, while the signalling client has no
    // login.
    virtual void send(const QString& type, const QJsonObject& content, int target);

protected:
    ~KLAgoraLiveMessageHandler() = default;
};
