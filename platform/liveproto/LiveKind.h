#pragma once

#include <QtGlobal>

#include <vector>

namespace liveproto {

// Every message kind of the live service, client (C) to service (S) or back.
// Append only: a kind's number never changes and is never reused.
// Uids are unsigned 32-bit numbers carried as JSON numbers; "payload" is the binary tail of a message.
enum class Kind : quint16 {
    Invalid = 0,

    // Either direction on either endpoint.
    Error = 1, // S: {code, message}; sent before the service closes a connection it refuses

    // Media endpoint ("/rtc").
    RtcJoin = 10,           // C: {appId, channel, key, uid, audioMuted, videoMuted, rejoin}
    RtcJoined = 11,         // S: {channel, uid, rejoin, members: [{uid, audioMuted, videoMuted}]}
    RtcJoinRefused = 12,    // S: {channel, code, message}
    RtcLeave = 13,          // C: {}
    RtcLeft = 14,           // S: {channel, durationMs}
    RtcUserJoined = 15,     // S: {uid}
    RtcUserOffline = 16,    // S: {uid, reason}  reason 0 left, 1 dropped
    RtcMuteState = 17,      // C: {audioMuted, videoMuted}
    RtcUserMuteState = 18,  // S: {uid, audioMuted, videoMuted}
    RtcStreamMessage = 19,  // C: {streamId} + payload;  S: {uid, streamId} + payload
    RtcVideoFrame = 20,     // C: {width, height, rotation, yStride, uStride, vStride} + I420 planes;
                            // S: the same with {uid}
    RtcAudioLevel = 21,     // C: {level}  0..255;  S: {uid, level}

    // Signalling endpoint ("/signaling").
    SigLogin = 40,             // C: {appId, account, token}
    SigLoginResult = 41,       // S: {ok, code, uid}
    SigLogout = 42,            // C: {}
    SigLoggedOut = 43,         // S: {code}  101 own logout, 103 logged in elsewhere
    SigChannelJoin = 44,       // C: {channel}
    SigChannelJoinResult = 45, // S: {channel, ok, code}
    SigChannelLeave = 46,      // C: {channel}
    SigChannelLeft = 47,       // S: {channel, code}
    SigChannelUserJoined = 48, // S: {channel, account, uid}
    SigChannelUserLeaved = 49, // S: {channel, account, uid}
    SigChannelSend = 50,       // C: {channel, messageId, message}
    SigInstantSend = 51,       // C: {account, uid, messageId, message}
    SigSendResult = 52,        // S: {messageId, ok, code}
    SigChannelMessage = 53,    // S: {channel, account, uid, message, seq (optional)}
    SigInstantMessage = 54,    // S: {account, uid, message}
    SigSetAttr = 55,           // C: {name, value}
    SigGetUserAttrAll = 56,    // C: {account}
    SigUserAttrAll = 57,       // S: {account, attributes}  attributes: JSON object as text, "{}" when none

    // Either endpoint.
    SendLimited = 58, // S: {kind, perSecond, burst, limit, bytesPerSecond, byteBurst}  messages of kind from
                      // this connection are being dropped: it sends more than perSecond a second beyond a
                      // burst of burst (limit "messages"), or more than bytesPerSecond bytes a second beyond
                      // a burst of byteBurst bytes (limit "bytes"); at most one a second. The last three
                      // came later: a client reads them when present (LiveSendLimitNotice).

    // Media endpoint ("/rtc"), to a client that joined with {frameParts: true}.
    RtcVideoFramePart = 59, // S: RtcVideoFrame's body with {uid, offset, total} + the bytes of the frame's planes
                            // from offset; total is the planes' size. A frame's parts come in order, from
                            // offset 0, each with the same body but offset; a source's next frame begins only
                            // after its last part.
};

// The name of a kind for log lines ("RtcJoin"), or an empty text for an unknown number.
const char* kindName(Kind kind);

// Every kind above, in number order.
const std::vector<Kind>& allKinds();

} // namespace liveproto
