#pragma once

#include "RtcExport.h"

#include <cstddef>

namespace agora {
namespace rtc {


// Results: 0 on success, otherwise the negated code (-7 when the engine is not initialised).
// Callbacks carry the positive code.
enum ResultCode
{
    kErrNone = 0,
    kErrFailed = 1,
    kErrInvalidArgument = 2,
    kErrNotReady = 3,
    kErrNotSupported = 4,
    kErrRefused = 5,
    kErrBufferTooSmall = 6,
    kErrNotInitialized = 7,
    kErrTooOften = 12,
    kErrAlreadyInChannel = 17,
    kErrInvalidAppId = 101,
    kErrInvalidChannelName = 102,
    kErrKeyRefused = 110,
    // The service closed the connection and will not take it back: the same uid joined the
    // channel elsewhere, or the service refused what this engine sent.
    kErrClosedByService = 1001,
};

// What queryInterface hands out. Each interface obtained is released by its holder.
enum InterfaceId
{
    kAudioDeviceManagerId = 1,
    kVideoDeviceManagerId = 2,
    kEngineParameterId = 3,
    kMediaEngineId = 4,
};

} // namespace rtc
} // namespace agora
