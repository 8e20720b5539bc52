#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QFile;
struct AVFormatContext;

// How package media are read, for every reader of them: the poster capture, the local player, the
// in-process audio extraction and the ffmpeg tool runs. A package is not trusted, so its "videos" are
// opened only as local files (the file protocol alone) and only in self-contained container formats
// that never name further files: a playlist, a concat list or a manifest posing as a video is refused,
// whatever its name, so it cannot make any of them read a file outside the package or a network address.
// The limits themselves are MediaInputLimits', which the media engine's audio mixing keeps as well.
//
// Players that are not held to these limits (the Qt Multimedia player of the video overlays, the live
// engine's mixer) get a package medium only after checkPageMedium passed it; the overlay player gets the
// open file that openPageMedium checked. A page medium is opened inside its package folder without
// following a link, whatever was judged of its name before.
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

    // avformat_open_input for a package file under the rules above, once the media judge allowed it
    // (MediaInputLimits::openFile); the file is probed, never forced to a format. On success *context
    // is the open input (close it with avformat_close_input) and the result is 0; otherwise a negative
    // AVERROR and *context is null. *context may be a context allocated beforehand or null, as for
    // avformat_open_input.
    static int open(AVFormatContext** context, const QString& path);

    // The input part of an ffmpeg command line that reads path under the same rules: the protocol and
    // format limits, then "-i" and the path as a local file, so a name such as "http:x.mp4" or "-y.mp4"
    // is only ever a file name.
    static QStringList toolInputArguments(const QString& path);
    // The file at path opened once for the ffmpeg tool (read-only, without following a link at its end
    // and without waiting) and judged as opened by the media judge: null when it costs more than the
    // judge allows, or cannot be judged or opened. A file that is no allowed medium at all is returned
    // all the same, left to the tool, which refuses it under the same format limits
    // (toolInputArguments). The tool is to read the returned file by toolFileName(), never by path: a
    // file put at path after the judgement is then never read. stopNow, when given, is asked while it
    // judges; a true answer ends the judgement (null). *reason, when given, says why not. Blocks for at
    // most some 2 s once the judge runs. Any thread.
    static std::unique_ptr<QFile> openForTool(const QString& path, QString* reason = nullptr,
                                              const std::function<bool()>& stopNow = {});
    // The name under which a program this process starts reads the open file itself:
    // "/proc/<this process>/fd/<descriptor>". Valid while file stays open.
    static QString toolFileName(const QFile& file);
    // path as a local file URL for FFmpeg ("file:" + path): a colon in a name never selects a protocol.
    static QString fileUrl(const QString& path);

    enum class Medium
    {
        Allowed, // a plain file in an allowed format that names nothing outside itself
        Missing, // no file there: handed on, the player or mixer fails on it as on any missing file
        Refused  // anything else; never to be handed to a player or mixer
    };
    // Whether the package medium `name` of the package folder packageDir may be handed to a player or
    // mixer of its own: a plain file (not a folder, device or pipe) that FFmpeg opens under the rules
    // above, and, since other players follow what a QuickTime file names on their own, one that holds no
    // reference movie ("rmra", "rdrf"), no compressed movie header that could hide one, and no data
    // reference outside itself ("dref" entries without the self-contained flag).
    //
    // packageDir is the package's folder as the program found it: links on the way to it are the
    // machine's own and followed. name is the medium's name in it ("/data/pres/clip.mp4"; the "/" in
    // front is optional), and it is opened step by step inside that folder, never following a link: a
    // link anywhere below the package folder (the file or a folder on the way, dangling or not) is
    // refused, and so is a "..", "." or empty step. A name that looks absolute is still a name inside
    // the package. A hard link is the file itself and judged as one. A pipe or device there is looked
    // at without being opened for reading, so it never blocks.
    //
    // The boxes are read as the players' demuxers read them: tags they skip (ID3v2 in front, repeated or
    // with a footer, APE in front or behind, ID3v1 and Lyrics3 behind) are skipped too, every way of
    // skipping them is looked through for a reference, and a QuickTime file whose boxes do not nest
    // within what is left (a box past the end included) is refused. Only box headers on one fixed path
    // are read, a bounded number of them, so a crafted file costs a bounded amount of reading. A QuickTime
    // or MP4 file whose sample tables name more than its bytes can hold is refused before FFmpeg indexes
    // it (MediaSampleTables), wherever a demuxer may start reading its boxes, and any file whose opening
    // costs FFmpeg (with its stream information and index) or the page's player (GStreamer, to its first
    // picture and sound) more memory or time than the media judge allows is refused (MediaJudge: a child
    // process held to the limits; at most some 2 s for each). *reason,
    // when given, says why a medium was refused, for the log. stopNow, when given, is asked while the
    // judge runs; a true answer ends the judgement at once (Refused, "not judged: stopped"), as
    // MediaJudge::stopAll does. Blocks for as long as the judge takes: a thread that must not wait (the GUI
    // thread) checks through KLPageMediaCheck.
    static Medium checkPageMedium(const QString& packageDir, const QString& name, QString* reason = nullptr,
                                  const std::function<bool()>& stopNow = {});

    // The same check, on the file opened once here. When the medium is allowed, *file holds that open
    // file (read-only, at its start; its fileName() is packageDir + name) for the player to be given
    // (QtAV::AVPlayer::setIODevice): what it plays is what was checked, whatever is put in the medium's
    // place by name afterwards. Otherwise *file is null.
    static Medium openPageMedium(const QString& packageDir, const QString& name, std::unique_ptr<QFile>* file,
                                 QString* reason = nullptr, const std::function<bool()>& stopNow = {});

    // Test seam: called with packageDir + name just before a medium is opened, after whatever the caller
    // judged of its name (a test puts a link in its place there). Set it while no check runs.
    static void setOpeningHook(std::function<void(const QString& path)> hook);
    // Test seam: called with the path after every check that allowed a medium (openForTool's too),
    // before the caller gets the answer (a test puts another file in its place there). Set it while no
    // check runs.
    static void setAllowedHook(std::function<void(const QString& path)> hook);

    // How a name is followed inside the package folder: by the kernel in one call (openat2 with
    // RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), or one step at a time with openat(O_NOFOLLOW), which is
    // what a kernel without openat2 (or a sandbox that forbids it) gets.
    enum class Resolver
    {
        Kernel,
        StepByStep
    };
    // Test seam: the way tried first (Kernel unless set; StepByStep follows when the kernel has no
    // openat2). Set it while no check runs.
    static void setResolver(Resolver resolver);
};
