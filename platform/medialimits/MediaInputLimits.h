#pragma once

#include <string>

#include <sys/stat.h>

struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVIOInterruptCB;

// The limits every reader of a courseware package's media opens it under with FFmpeg. A package is not
// trusted, so its media are opened only as local files (the file protocol alone), only in self-contained
// container formats from one allow-list, and nothing a file names is followed: a playlist, a concat list
// or a manifest posing as a video or a sound is refused whatever its name, and a QuickTime file's
// external data references stay unread. Shared by the program and the media engine stand-in's audio
// mixing, so that both keep one list.
//
// Stateless; any thread.
class MediaInputLimits
{
public:
    // The demuxers allowed, comma-separated, by FFmpeg's short names. A demuxer whose own name list
    // holds any of them ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm") is allowed.
    static const char* formatAllowList();
    // Whether an opened input's demuxer (AVInputFormat::name) is one of the allowed.
    static bool isAllowedFormat(const char* demuxerName);

    // Adds the limits to the options of an avformat_open_input: the file protocol only, the allowed
    // formats only, and no external data references of QuickTime files (neither followed nor looked
    // up by absolute path).
    static void addTo(AVDictionary** options);

    // avformat_open_input of the local file at path (in the file system's encoding; not a URL: a colon
    // in it never selects a protocol) under the limits; the file is probed, never forced to a format.
    // On success *context is the open input (close it with avformat_close_input) and the result is 0;
    // otherwise a negative AVERROR and *context is null. *context may be a context allocated beforehand
    // or null, as for avformat_open_input. The file is opened here once, without waiting (a FIFO or a
    // device is refused, not read), and what openFile() says of it holds: interrupt, when given, is asked
    // by the judgement every few tens of milliseconds and by FFmpeg between its reads (it stays the
    // input's interrupt callback), and a true answer ends the open with AVERROR_EXIT.
    // *refusal, when given, says why a file was refused (empty when FFmpeg only failed to open it).
    static int open(AVFormatContext** context, const char* path, const AVIOInterruptCB* interrupt = nullptr,
                    std::string* refusal = nullptr);

    // avformat_open_input of the file open as fd (read from its start; fd stays the caller's) under the
    // limits: FFmpeg reads that very file through /proc/self/fd, whatever its name leads to by now.
    // Anything but a regular file is refused, and so is a file whose sample tables name more than its
    // bytes hold (MediaSampleTables), before FFmpeg builds an index from them, and then one whose
    // opening costs more than the media judge allows (MediaJudge, in a child process held to limits):
    // only a file judged there is opened here. format, when given, is the only demuxer tried (it must
    // be an allowed one); interrupt, when given, is asked by FFmpeg between its reads, and by the
    // judgement every few tens of milliseconds, and a true answer ends the open with AVERROR_EXIT.
    // *refusal, when given, says why a file was refused (empty when FFmpeg only failed to open it).
    // Results as for open().
    static int openFile(AVFormatContext** context, int fd, const AVInputFormat* format = nullptr,
                        const AVIOInterruptCB* interrupt = nullptr, std::string* refusal = nullptr);

    // openFile() without the judgement: for the media judge itself, which is the process held to the
    // limits, and for nothing else.
    static int openUnjudged(AVFormatContext** context, int fd, const AVInputFormat* format = nullptr,
                            const AVIOInterruptCB* interrupt = nullptr, std::string* refusal = nullptr);

    // openUnjudged() for the media judge, whose file comes as a descriptor of the program's open file:
    // FFmpeg reads fd itself (pread, so the offset the program shares stays as it was) rather than the
    // file opened again through /proc/self/fd, and takes its size as status says (fstat(fd) just now,
    // by the caller). The bytes read and every check are the same as openUnjudged()'s. The input has an
    // I/O context of its own: close it with closeInPlace(), never avformat_close_input() alone.
    // *tablesOverfull, when given, is set when the file was refused for sample tables that name more
    // than its bytes hold: a refusal for what opening it would cost, FFmpeg not asked.
    static int openUnjudgedInPlace(AVFormatContext** context, int fd, const struct stat& status,
                                   const AVInputFormat* format = nullptr, std::string* refusal = nullptr,
                                   bool* tablesOverfull = nullptr);
    // Closes an input opened by openUnjudgedInPlace() with its I/O context; null contexts are let be.
    static void closeInPlace(AVFormatContext** context);
};
