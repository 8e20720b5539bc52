#pragma once

// Codes the live service puts in its answers; the stand-ins read them from here too.
namespace LiveErrorCodes {

// Error {code}: why the service closes a connection.
constexpr int ProtocolViolation = 1; // the client broke the protocol
constexpr int Replaced = 2;          // the same uid joined the channel on a newer connection

// RtcJoinRefused {code}.
constexpr int InvalidAppId = 101;
constexpr int InvalidChannelName = 102;
constexpr int InvalidChannelKey = 110;
constexpr int NotALessonMember = 111; // the channel is a lesson's and the uid takes no part in it

// SigLoginResult {code} when ok is false.
constexpr int LoginRefused = 206;
constexpr int LoginInvalidAppId = 207;

// SigChannelJoinResult / SigChannelLeft {code}.
constexpr int ChannelNameInvalid = 1;
constexpr int NotInChannel = 2;
constexpr int TooManyChannels = 3;
constexpr int ChannelNotAMember = 4; // the channel is a lesson's and the account takes no part in it

// SigSendResult {code} when ok is false.
constexpr int PeerOffline = 1;
constexpr int OverSendLimit = 2; // dropped: the sender is over its messages per second (see SendLimited)
constexpr int LeftTheChannel = 3; // the login had left the channel when the message came (it crossed the leave)

// SigLoggedOut {code}.
constexpr int LoggedOut = 101;
constexpr int LoggedInElsewhere = 103;

} // namespace LiveErrorCodes
