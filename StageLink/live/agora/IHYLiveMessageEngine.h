#pragma once

#include "StageLinkExport.h"

#include <QString>

// Text over the media channel's data stream, to every other user of the channel; what arrives
// comes back as HYLiveObject::onLiveChannelMessage.
//
// Threads: the main thread only. Ownership: the engine's; replaced at every accepted join.
class STAGELINK_EXPORT IHYLiveMessageEngine
{
public:
    // Opens the data stream.
    virtual void init() = 0;
    // Sends message as UTF-8; false when the media SDK refused it. messageId is not sent: the id
    // receivers rely on travels inside the message.
    virtual bool sendGroupMessage(const QString& message, const QString& messageId) = 0;
    // The data stream reaches the whole channel: sends message with id messageId to everyone.
    virtual bool sendC2CMessage(const QString& peer, const QString& message, const QString& messageId) = 0;

protected:
    ~IHYLiveMessageEngine() = default;
};
