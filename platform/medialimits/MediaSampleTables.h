#pragma once

#include <cstdint>

// Whether the sample tables of a QuickTime or MP4 file name no more than the file's bytes can hold,
// told from the box headers and entry counts alone, before any demuxer builds its index from them.
// FFmpeg's (and other players') index grows with the number of samples a file names, not with its size:
// a few kilobytes that name 80,000,000 samples cost gigabytes and many seconds. Here every entry of a
// table takes its bytes in the table's box, and every sample at least one byte of the file, so:
//  - a table's entry count (stsz, stz2, stts, ctts, stsc, stco, co64, stss, stps, elst, trun, tfra,
//    sbgp, saiz, senc, sidx) whose entries do not fit in its box as a demuxer reads it, and
//  - samples named (stsz's count, the sums of stts's and ctts's runs, what stsc and the chunk offsets
//    make of the chunks, trun's counts) beyond the bytes the file has from where its boxes start,
// are refused. Only box headers, entry counts and the run tables (stts, ctts, stsc) are read, with a
// buffer of a fixed size; a crafted file is refused when it needs more boxes, more places to read or
// more table bytes than any real file does (a day of 1-second fragments passes), so the check costs a
// bounded amount of reading.
//
// This is a first pass only: it knows the tables where it looks for them, and FFmpeg finds them in more
// places and costs more in more ways than tables can tell. What opening a file really costs is judged
// in a child process held to limits (MediaJudge), which every reader of untrusted media asks first.
//
// Bytes that are no QuickTime boxes (another container, text) pass: there are no such tables to check.
//
// Stateless; any thread. The descriptor is read with pread only; its offset is left as it was.
class MediaSampleTables
{
public:
    // Whether the boxes between start and end (byte offsets in the open file fd) fit their tables.
    // *reason, when given, says why not (static text).
    static bool fit(int fd, int64_t start, int64_t end, const char** reason = nullptr);
    // fit() wherever FFmpeg may start reading the file's boxes: at its start and after each ID3v2 tag
    // in front (which FFmpeg skips for every container), up to the file's end.
    static bool fitFile(int fd, const char** reason = nullptr);
    // The same of a file whose size its caller has just looked up (fstat), so it is not asked again.
    static bool fitFile(int fd, int64_t sizeBytes, const char** reason = nullptr);
};
