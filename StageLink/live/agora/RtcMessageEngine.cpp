/*
 * Sends text as UTF-8 on one data stream of the RTC engine. init creates the stream and keeps its
 * id, and both send calls write to that id. The id stays 0 when init fails.
 */
#include "RtcMessageEngine.h"

#include "RtcEngine.h"

#include "RtcStandInEngine.h"

#include <QDebug>

RtcMessageEngine::RtcMessageEngine(RtcEngine* engine) : m_engine(engine) {}

RtcMessageEngine::~RtcMessageEngine() = default;

void RtcMessageEngine::init()
{
    agora::rtc::IRtcEngine* rtc = m_engine->rtcEngine();
    if (rtc == nullptr || rtc->createDataStream(&m_streamId, true, true) != 0)
        qCritical("createDataStream error.");
}

bool RtcMessageEngine::sendGroupMessage(const QString& message, const QString& /*messageId*/)
{
    const QByteArray bytes = message.toUtf8();
    agora::rtc::IRtcEngine* rtc = m_engine->rtcEngine();
    // With no engine the result is the negated not-initialized code, so it is logged and refused
    // like a failed send.
    const int result = rtc == nullptr ? -agora::rtc::kErrNotInitialized
                                      : rtc->sendStreamMessage(m_streamId, bytes.constData(), size_t(bytes.size()));
    if (result == 0)
        return true;
    qInfo().noquote() << QStringLiteral("sendStreamMessage error: errCode:%1, streaId:%2 sendMsg:%3")
                             .arg(result)
                             .arg(m_streamId)
                             .arg(message);
    return false;
}

bool RtcMessageEngine::sendC2CMessage(const QString& /*peer*/, const QString& message, const QString& messageId)
{
    // The peer is ignored: the text goes out on the same stream as a group message.
    return sendGroupMessage(message, messageId);
}
