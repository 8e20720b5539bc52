#pragma once

#include <QString>
#include <QStringList>

struct AVFormatContext;

// How package media are read, for every reader of them: the poster capture, the local player, the
// in-process audio extraction and the ffmpeg tool runs. A package is not trusted, so its "videos" are
// opened only as local files (the file protocol alone) and only in self-contained container formats
// that never name further files: a playlist, a concat list or a manifest posing as a video is refused,
// whatever its name, so it cannot make any of them read a file outside the package or a network address.
//
// Stateless; any thread.
class KLMediaInput
{
public:
    // The demuxers allowed, comma-separated, by FFmpeg's short names. A demuxer whose own name list
    // holds any of them ("mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm") is allowed.
    static const char* formatAllowList();
    // Whether an opened input's demuxer (AVInputFormat::name) is one of the allowed.
    static bool isAllowedFormat(const char* demuxerName);

    // avformat_open_input for a package file under the rules above; the file is probed, never forced to
    // a format. On success *context is the open input (close it with avformat_close_input) and the
    // result is 0; otherwise a negative AVERROR and *context is null. *context may be a context
    // allocated beforehand or null, as for avformat_open_input.
    static int open(AVFormatContext** context, const QString& path);

    // The input part of an ffmpeg command line that reads path under the same rules: the protocol and
    // format limits, then "-i" and the path as a local file, so a name such as "http:x.mp4" or "-y.mp4"
    // is only ever a file name.
    static QStringList toolInputArguments(const QString& path);
    // path as a local file URL for FFmpeg ("file:" + path): a colon in a name never selects a protocol.
    static QString fileUrl(const QString& path);
};
