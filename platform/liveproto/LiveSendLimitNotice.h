#pragma once

#include <QJsonObject>
#include <QString>

namespace liveproto {

// The body of a SendLimited notice and the words a client logs it by. The notice names the limit the
// sender met: the count of its messages or their bytes, each a burst at once and then a rate.
class LiveSendLimitNotice
{
public:
    enum class Limit
    {
        Messages,
        Bytes,
    };

    // messageKind: the kind whose messages are dropped; perSecond and burst: the message limit;
    // bytesPerSecond and byteBurst: the byte limit.
    static QJsonObject body(int messageKind, Limit met, int perSecond, int burst, int bytesPerSecond, int byteBurst);

    // The limit a received notice says was met, as a log line names it after "beyond":
    // "50 messages a second after a burst of 500", "40960 bytes a second after a burst of 1048576 bytes".
    // A service that does not say which (or says something unknown) gets its message limit named
    // with "or its byte limit". Nothing the service sent is written but whole numbers.
    static QString describe(const QJsonObject& body);
};

} // namespace liveproto
