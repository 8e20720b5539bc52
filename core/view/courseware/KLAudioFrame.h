#pragma once

#include <QtGlobal>

#include <cstdint>
#include <memory>

// One chunk of the local player's sound: interleaved signed 16-bit stereo at 44100 Hz. Always held by
// the shared pointer make() returns, whose deleter frees the bytes with the record.
struct KLAudioFrame
{
    uint8_t* data = nullptr; // owned
    int len = 0;             // bytes in data
    qint64 pts = 0;          // microseconds: time of the decoded frame whose conversion released the chunk
    qint64 duration = 0;     // microseconds: duration of that decoded frame
    bool first = false;      // first chunk of a pass through the file

    // Copies len bytes of bytes; null when the memory cannot be had.
    static std::shared_ptr<KLAudioFrame> make(const uint8_t* bytes, int len, qint64 ptsUs, qint64 durationUs,
                                              bool first);
};
