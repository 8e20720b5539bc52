/*
 * Turns live-service messages into their binary wire form and back, and checks each body against
 * the fields its kind requires. encode() writes the 7-byte header, then the compact JSON, then the
 * payload. decode() refuses, in this order, a short or oversized message, a wrong version, an
 * unknown kind, body or payload lengths that do not fit, and a body that is not a JSON object; it
 * then hands the object to validate(). fieldsOf() is the one table both decode() and validate()
 * consult, so a kind is accepted only once it is listed there. Fields beyond those listed pass
 * unchecked.
 */
#include "LiveCodec.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QtEndian>

#include <cmath>
#include <initializer_list>
#include <vector>

namespace liveproto {

namespace {

// One required field: its JSON key and the exact QJsonValue type its value must have.
struct Field {
    const char* name;
    QJsonValue::Type type;
};

// The fields each kind requires. A kind missing here is unknown and refused.
bool fieldsOf(Kind kind, std::vector<Field>* fields)
{
    // A kind read off the wire may hold any 16-bit value. Values that match no case, and Invalid,
    // fall through to false. An empty list, as for RtcLeave and SigLogout, accepts any JSON
    // object.
    switch (kind) {
    // Counts and ids are listed as Double because Qt gives every JSON number that type;
    // wholeNumber() narrows them later.
    case Kind::Error: *fields = std::vector<Field>{{"code", QJsonValue::Double}, {"message", QJsonValue::String}}; return true;
    case Kind::RtcJoin: *fields = std::vector<Field>{{"appId", QJsonValue::String}, {"channel", QJsonValue::String}, {"key", QJsonValue::String}, {"uid", QJsonValue::Double}, {"audioMuted", QJsonValue::Bool}, {"videoMuted", QJsonValue::Bool}, {"rejoin", QJsonValue::Bool}}; return true;
    case Kind::RtcJoined: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"uid", QJsonValue::Double}, {"rejoin", QJsonValue::Bool}, {"members", QJsonValue::Array}}; return true;
    case Kind::RtcJoinRefused: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"code", QJsonValue::Double}, {"message", QJsonValue::String}}; return true;
    case Kind::RtcLeave: *fields = std::vector<Field>{}; return true;
    case Kind::RtcLeft: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"durationMs", QJsonValue::Double}}; return true;
    case Kind::RtcUserJoined: *fields = std::vector<Field>{{"uid", QJsonValue::Double}}; return true;
    case Kind::RtcUserOffline: *fields = std::vector<Field>{{"uid", QJsonValue::Double}, {"reason", QJsonValue::Double}}; return true;
    case Kind::RtcMuteState: *fields = std::vector<Field>{{"audioMuted", QJsonValue::Bool}, {"videoMuted", QJsonValue::Bool}}; return true;
    case Kind::RtcUserMuteState: *fields = std::vector<Field>{{"uid", QJsonValue::Double}, {"audioMuted", QJsonValue::Bool}, {"videoMuted", QJsonValue::Bool}}; return true;
    case Kind::RtcStreamMessage: *fields = std::vector<Field>{{"streamId", QJsonValue::Double}}; return true;
    case Kind::RtcVideoFrame: *fields = std::vector<Field>{{"width", QJsonValue::Double}, {"height", QJsonValue::Double}, {"rotation", QJsonValue::Double}, {"yStride", QJsonValue::Double}, {"uStride", QJsonValue::Double}, {"vStride", QJsonValue::Double}}; return true;
    case Kind::RtcAudioLevel: *fields = std::vector<Field>{{"level", QJsonValue::Double}}; return true;
    case Kind::SigLogin: *fields = std::vector<Field>{{"appId", QJsonValue::String}, {"account", QJsonValue::String}, {"token", QJsonValue::String}}; return true;
    case Kind::SigLoginResult: *fields = std::vector<Field>{{"ok", QJsonValue::Bool}, {"code", QJsonValue::Double}, {"uid", QJsonValue::Double}}; return true;
    case Kind::SigLogout: *fields = std::vector<Field>{}; return true;
    case Kind::SigLoggedOut: *fields = std::vector<Field>{{"code", QJsonValue::Double}}; return true;
    case Kind::SigChannelJoin: *fields = std::vector<Field>{{"channel", QJsonValue::String}}; return true;
    case Kind::SigChannelJoinResult: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"ok", QJsonValue::Bool}, {"code", QJsonValue::Double}}; return true;
    case Kind::SigChannelLeave: *fields = std::vector<Field>{{"channel", QJsonValue::String}}; return true;
    case Kind::SigChannelLeft: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"code", QJsonValue::Double}}; return true;
    case Kind::SigChannelUserJoined: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"account", QJsonValue::String}, {"uid", QJsonValue::Double}}; return true;
    case Kind::SigChannelUserLeaved: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"account", QJsonValue::String}, {"uid", QJsonValue::Double}}; return true;
    case Kind::SigChannelSend: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"messageId", QJsonValue::String}, {"message", QJsonValue::String}}; return true;
    case Kind::SigInstantSend: *fields = std::vector<Field>{{"account", QJsonValue::String}, {"uid", QJsonValue::Double}, {"messageId", QJsonValue::String}, {"message", QJsonValue::String}}; return true;
    case Kind::SigSendResult: *fields = std::vector<Field>{{"messageId", QJsonValue::String}, {"ok", QJsonValue::Bool}, {"code", QJsonValue::Double}}; return true;
    case Kind::SigChannelMessage: *fields = std::vector<Field>{{"channel", QJsonValue::String}, {"account", QJsonValue::String}, {"uid", QJsonValue::Double}, {"message", QJsonValue::String}}; return true;
    case Kind::SigInstantMessage: *fields = std::vector<Field>{{"account", QJsonValue::String}, {"uid", QJsonValue::Double}, {"message", QJsonValue::String}}; return true;
    case Kind::SigSetAttr: *fields = std::vector<Field>{{"name", QJsonValue::String}, {"value", QJsonValue::String}}; return true;
    case Kind::SigGetUserAttrAll: *fields = std::vector<Field>{{"account", QJsonValue::String}}; return true;
    case Kind::SigUserAttrAll: *fields = std::vector<Field>{{"account", QJsonValue::String}, {"attributes", QJsonValue::String}}; return true;
    case Kind::SendLimited: *fields = std::vector<Field>{{"kind", QJsonValue::Double}, {"perSecond", QJsonValue::Double}, {"burst", QJsonValue::Double}}; return true;
    case Kind::RtcVideoFramePart: *fields = std::vector<Field>{{"uid", QJsonValue::Double}, {"width", QJsonValue::Double}, {"height", QJsonValue::Double}, {"rotation", QJsonValue::Double}, {"yStride", QJsonValue::Double}, {"uStride", QJsonValue::Double}, {"vStride", QJsonValue::Double}, {"offset", QJsonValue::Double}, {"total", QJsonValue::Double}}; return true;
    case Kind::Invalid: break;
    }
    return false;
}

// The phrase used in validate()'s error text. The default covers types that no table entry asks
// for.
const char* typeName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::String: return "a string";
    case QJsonValue::Double: return "a number";
    case QJsonValue::Bool: return "a bool";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    default: return "a value";
    }
}

} // namespace

QByteArray LiveCodec::encode(const LiveMessage& message)
{
    return encode(message.kind, message.body, message.payload);
}

// Example: a body of {} with no payload gives 7 + 2 = 9 bytes: the version, two kind bytes, four
// length bytes holding 2, then the two JSON characters.
QByteArray LiveCodec::encode(Kind kind, const QJsonObject& body, const QByteArray& payload)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The header starts uninitialized, and each of its 7 bytes is written below: byte 0 for the
    // version, bytes 1–2 for the kind, bytes 3–6 for the body length.
    QByteArray bytes(kHeaderBytes, Qt::Uninitialized);
    auto* header = reinterpret_cast<uchar*>(bytes.data());
    header[0] = kVersion;
    qToBigEndian<quint16>(static_cast<quint16>(kind), header + 1);
    qToBigEndian<quint32>(static_cast<quint32>(json.size()), header + 3);
    // Reserving the full size up front lets both appends run without reallocating.
    bytes.reserve(kHeaderBytes + json.size() + payload.size());
    bytes.append(json);
    bytes.append(payload);
    return bytes;
}

bool LiveCodec::decode(const QByteArray& bytes, LiveMessage* out, QString* error)
{
    // error may be null; each refusal still returns false.
    auto fail = [error](const QString& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    // The size checks run before any header byte is read, so header[0] through header[6] are in
    // range from here on.
    if (bytes.size() < kHeaderBytes) {
        return fail(QStringLiteral("message shorter than its header (%1 bytes)").arg(bytes.size()));
    }
    // kMaxMessageBytes is 7 + 65,536 + 4,194,304 = 4,259,847 bytes.
    if (bytes.size() > kMaxMessageBytes) {
        return fail(QStringLiteral("message of %1 bytes is over the limit").arg(bytes.size()));
    }
    const auto* header = reinterpret_cast<const uchar*>(bytes.constData());
    if (header[0] != kVersion) {
        return fail(QStringLiteral("unknown protocol version %1").arg(header[0]));
    }
    // Any 16-bit value becomes a Kind here; fieldsOf() decides whether it is a known one.
    const auto kind = static_cast<Kind>(qFromBigEndian<quint16>(header + 1));
    std::vector<Field> fields;
    if (!fieldsOf(kind, &fields)) {
        return fail(QStringLiteral("unknown message kind %1").arg(static_cast<int>(kind)));
    }
    const quint32 bodyBytes = qFromBigEndian<quint32>(header + 3);
    // Both bounds are needed. bytes.size() - kHeaderBytes is at least 0 after the first check.
    // Example: a 100-byte message that declares a 95-byte body has only 93 bytes after its header
    // and is refused.
    if (bodyBytes > static_cast<quint32>(kMaxBodyBytes) ||
        bodyBytes > static_cast<quint32>(bytes.size() - kHeaderBytes)) {
        return fail(QStringLiteral("body length %1 does not fit the message").arg(bodyBytes));
    }
    // The payload is whatever follows the body. The whole-message cap alone does not bound it:
    // with an empty body, a message could carry 4,259,840 bytes of payload, more than the
    // 4,194,304 allowed, so the payload is checked on its own.
    const int payloadBytes = bytes.size() - kHeaderBytes - static_cast<int>(bodyBytes);
    if (payloadBytes > kMaxPayloadBytes) {
        return fail(QStringLiteral("payload of %1 bytes is over the limit").arg(payloadBytes));
    }
    QJsonParseError parseError;
    const QJsonDocument doc =
        QJsonDocument::fromJson(bytes.mid(kHeaderBytes, static_cast<int>(bodyBytes)), &parseError);
    // A JSON array, string or number parses cleanly but is still refused, because fields are
    // looked up by key.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        return fail(QStringLiteral("%1 body is not a JSON object").arg(QLatin1String(kindName(kind))));
    }
    const QJsonObject body = doc.object();
    // validate() fills error itself. out is left untouched on every refusal and is written only
    // after all checks pass.
    if (!validate(kind, body, error)) {
        return false;
    }
    out->kind = kind;
    out->body = body;
    // Takes everything from the end of the body to the end of the message; this is empty when the
    // body fills the rest.
    out->payload = bytes.mid(kHeaderBytes + static_cast<int>(bodyBytes));
    return true;
}

bool LiveCodec::validate(Kind kind, const QJsonObject& body, QString* error)
{
    std::vector<Field> fields;
    if (!fieldsOf(kind, &fields)) {
        if (error != nullptr) {
            *error = QStringLiteral("unknown message kind %1").arg(static_cast<int>(kind));
        }
        return false;
    }
    for (const Field& field : fields) {
        // A missing key yields an Undefined value and a JSON null yields a Null value, so both
        // fail the type comparison just as a wrong type does.
        const QJsonValue value = body.value(QLatin1String(field.name));
        if (value.type() != field.type) {
            if (error != nullptr) {
                *error = QStringLiteral("%1: field \"%2\" must be %3")
                             .arg(QLatin1String(kindName(kind)), QLatin1String(field.name),
                                  QLatin1String(typeName(field.type)));
            }
            return false;
        }
    }
    return true;
}

// Example: 3.0 gives 3, while 3.5, NaN, infinity, or anything outside [min, max] returns false and
// leaves *out unchanged.
bool LiveCodec::wholeNumber(const QJsonValue& value, qint64 min, qint64 max, qint64* out)
{
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max))
        return false;
    *out = static_cast<qint64>(d);
    return true;
}

} // namespace liveproto
