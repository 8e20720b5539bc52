#pragma once

#include "IHYLiveMessageEngine.h"

class RtcEngine;

// Text over a data stream of the media channel: reliable and ordered. One per accepted join.
class RtcMessageEngine : public IHYLiveMessageEngine
{
public:
    explicit RtcMessageEngine(RtcEngine* engine);

    void init() override;
    bool sendGroupMessage(const QString& message, const QString& messageId) override;
    bool sendC2CMessage(const QString& peer, const QString& message, const QString& messageId) override;
    virtual ~RtcMessageEngine();

    int streamId() const { return m_streamId; }

private:
    RtcEngine* m_engine;
    int m_streamId = 0;
};
