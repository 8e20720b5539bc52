#pragma once

// Sizes the live service accepts; the stand-ins check them before sending, so that a call
// over a limit fails locally instead of getting the connection closed.
namespace LiveLimits {

constexpr int kMaxChannelNameBytes = 64;
constexpr int kMaxStreamMessageBytes = 1024;
constexpr int kMaxAttributes = 64;
constexpr int kMaxAttributeNameBytes = 128;
constexpr int kMaxAttributeValueBytes = 8 * 1024;

} // namespace LiveLimits
