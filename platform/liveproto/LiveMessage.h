#pragma once

#include "LiveKind.h"

#include <QByteArray>
#include <QJsonObject>

namespace liveproto {

// One message of the live service: its kind, its fields and an optional binary payload
// (stream data, video planes).
struct LiveMessage {
    Kind kind = Kind::Invalid;
    QJsonObject body;
    QByteArray payload;
};

} // namespace liveproto
