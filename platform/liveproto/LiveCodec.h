#pragma once

#include "LiveMessage.h"

#include <QJsonValue>
#include <QString>

namespace liveproto {

// The one encoder and decoder of the live service's messages, shared by the stand-ins and devcloud.
//
// Wire form of one WebSocket binary message:
//   u8 version (1) | u16 kind | u32 body length | body (compact JSON object) | payload (the rest)
// all integers big-endian. decode() checks the version, the kind, the lengths, the JSON and
// every field the kind requires with its JSON type; anything else is refused with a reason.
class LiveCodec
{
public:
    static constexpr quint8 kVersion = 1;
    static constexpr int kHeaderBytes = 7;
    static constexpr int kMaxBodyBytes = 64 * 1024;
    static constexpr int kMaxPayloadBytes = 4 * 1024 * 1024;
    // Largest whole message the service and the clients accept.
    static constexpr int kMaxMessageBytes = kHeaderBytes + kMaxBodyBytes + kMaxPayloadBytes;

    static QByteArray encode(const LiveMessage& message);
    static QByteArray encode(Kind kind, const QJsonObject& body, const QByteArray& payload = QByteArray());

    // True and *out filled when bytes hold a well-formed message; otherwise false and *error says why.
    static bool decode(const QByteArray& bytes, LiveMessage* out, QString* error);

    // True when the body has every field the kind requires, each of its JSON type.
    static bool validate(Kind kind, const QJsonObject& body, QString* error);

    // True and *out set when value (a field validate() found to be a number) is a whole number within
    // [min, max].
    static bool wholeNumber(const QJsonValue& value, qint64 min, qint64 max, qint64* out);
};

} // namespace liveproto
