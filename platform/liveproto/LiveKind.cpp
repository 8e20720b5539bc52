/*
 * Names each message kind for log lines and lists every kind in number order. The switch in
 * kindName() and the vector in allKinds() are two separate lists, and nothing ties them to each
 * other or to the enum. A kind appended to the enum needs a case in the switch, or it gets the
 * empty name, and an entry at the end of the vector, or callers that walk allKinds() never see it.
 */
#include "LiveKind.h"

namespace liveproto {

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Error: return "Error";
    case Kind::RtcJoin: return "RtcJoin";
    case Kind::RtcJoined: return "RtcJoined";
    case Kind::RtcJoinRefused: return "RtcJoinRefused";
    case Kind::RtcLeave: return "RtcLeave";
    case Kind::RtcLeft: return "RtcLeft";
    case Kind::RtcUserJoined: return "RtcUserJoined";
    case Kind::RtcUserOffline: return "RtcUserOffline";
    case Kind::RtcMuteState: return "RtcMuteState";
    case Kind::RtcUserMuteState: return "RtcUserMuteState";
    case Kind::RtcStreamMessage: return "RtcStreamMessage";
    case Kind::RtcVideoFrame: return "RtcVideoFrame";
    case Kind::RtcAudioLevel: return "RtcAudioLevel";
    case Kind::SigLogin: return "SigLogin";
    case Kind::SigLoginResult: return "SigLoginResult";
    case Kind::SigLogout: return "SigLogout";
    case Kind::SigLoggedOut: return "SigLoggedOut";
    case Kind::SigChannelJoin: return "SigChannelJoin";
    case Kind::SigChannelJoinResult: return "SigChannelJoinResult";
    case Kind::SigChannelLeave: return "SigChannelLeave";
    case Kind::SigChannelLeft: return "SigChannelLeft";
    case Kind::SigChannelUserJoined: return "SigChannelUserJoined";
    case Kind::SigChannelUserLeaved: return "SigChannelUserLeaved";
    case Kind::SigChannelSend: return "SigChannelSend";
    case Kind::SigInstantSend: return "SigInstantSend";
    case Kind::SigSendResult: return "SigSendResult";
    case Kind::SigChannelMessage: return "SigChannelMessage";
    case Kind::SigInstantMessage: return "SigInstantMessage";
    case Kind::SigSetAttr: return "SigSetAttr";
    case Kind::SigGetUserAttrAll: return "SigGetUserAttrAll";
    case Kind::SigUserAttrAll: return "SigUserAttrAll";
    case Kind::SendLimited: return "SendLimited";
    case Kind::RtcVideoFramePart: return "RtcVideoFramePart";
    // Invalid falls through to the empty name, as does a Kind cast from a wire number the enum
    // does not name, since it matches no case.
    case Kind::Invalid: break;
    }
    return "";
}

const std::vector<Kind>& allKinds()
{
    // The vector is built once, on the first call, and every later call returns a reference to
    // that same vector. Invalid is left out, so a caller walking the list meets only real kinds:
    // 33 of them, from Error (1) to RtcVideoFramePart (59).
    static const std::vector<Kind> kinds{
        Kind::Error,
        Kind::RtcJoin,
        Kind::RtcJoined,
        Kind::RtcJoinRefused,
        Kind::RtcLeave,
        Kind::RtcLeft,
        Kind::RtcUserJoined,
        Kind::RtcUserOffline,
        Kind::RtcMuteState,
        Kind::RtcUserMuteState,
        Kind::RtcStreamMessage,
        Kind::RtcVideoFrame,
        Kind::RtcAudioLevel,
        Kind::SigLogin,
        Kind::SigLoginResult,
        Kind::SigLogout,
        Kind::SigLoggedOut,
        Kind::SigChannelJoin,
        Kind::SigChannelJoinResult,
        Kind::SigChannelLeave,
        Kind::SigChannelLeft,
        Kind::SigChannelUserJoined,
        Kind::SigChannelUserLeaved,
        Kind::SigChannelSend,
        Kind::SigInstantSend,
        Kind::SigSendResult,
        Kind::SigChannelMessage,
        Kind::SigInstantMessage,
        Kind::SigSetAttr,
        Kind::SigGetUserAttrAll,
        Kind::SigUserAttrAll,
        Kind::SendLimited,
        Kind::RtcVideoFramePart
    };
    return kinds;
}

} // namespace liveproto
