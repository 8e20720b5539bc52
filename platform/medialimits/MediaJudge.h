#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

// Judges an untrusted media file by what opening it really costs in the readers that will read it, in a
// child process held to limits: the program "media-judge" (judge/media_judge.cpp), found beside the
// module this code is linked into, as the other helper programs are. The child opens the file with
// FFmpeg (avformat_open_input under MediaInputLimits, avformat_find_stream_info, the index read) and, for
// a page medium, as the page's player does (GStreamer to its preroll), with at most kMemoryBytes of
// memory and kCpuMs of processor time (all its threads', all its readers' together) per file; the parent
// ends it with SIGKILL when a file takes more than kWallMs of running (time on a processor: not what it
// waited for one on a loaded machine, nor what it was stopped or blocked on a read), or kOuterWallMs of
// the clock in all. A file whose opening ends the child (the player's readers recurse into nested
// structures on stacks of their threads, which are small there) is refused as well.
// A file that makes the child exceed a limit (or fail an allocation) is refused, whatever boxes or
// tables it uses to get there: no check that predicts FFmpeg's cost from what it knows of a container
// holds against what it does not know.
//
// One child judges any number of files one after another; it is started at the first judgement and
// again after one that killed it. The file is handed to it as the open descriptor (over a socket), so
// the child reads that file whatever its name leads to by now. Each request carries a number, and each
// answer the number of the request it answers: a verdict is applied to the file it was given for, or to
// none.
//
// An object is used by one thread at a time; judge() blocks for as long as the judgement takes (at most
// kOuterWallMs once the child has started), or until stopNow says so, which ends the child at once. The
// shared judges (judgeShared) may be used from any thread.
class MediaJudge
{
public:
    // The limits of one judgement. The memory is the child's data (RLIMIT_DATA: heap, anonymous
    // mappings, stacks; some 30 MB of it FFmpeg's own at start), not the address space of its libraries.
    static constexpr int64_t kMemoryBytes = 256LL * 1024 * 1024;
    static constexpr int kCpuMs = 2000;
    static constexpr int kWallMs = 2000;
    // kWallMs is charged only with the time the child ran. The wall time a judgement may take at most,
    // whatever the child waited for (a processor on a loaded machine, a slow disk, a stop):
    static constexpr int kOuterWallMs = 8000;

    enum class Kind
    {
        Medium,     // a medium in one of the allowed formats (MediaInputLimits), probed
        PageMedium, // the same, and opened as the page's player does too (GStreamer's playbin, to its
                    // first picture and sound), each reader held to the limits on its own
        Recording   // a class recording: an MP4 read as one, whole (its index, a video track, a length)
    };

    struct Verdict
    {
        bool allowed = false;
        bool stopped = false;   // ended by stopNow (or stopAll); says nothing of the file
        bool overLimit = false; // refused for what opening it costs (memory, processor or wall time)
        bool unjudged = false;  // the judge could not run (no program, no start): refused unseen
        // Refused as the child was ended or died while it judged this file (a limit kept here, a signal,
        // a broken protocol), not by the child's answer: what ended it may have come from outside.
        bool childEnded = false;
        std::string reason;     // why it was refused (a few words, for the log); empty when allowed
        std::string format;     // the demuxer that opened it, when allowed
    };

    MediaJudge();
    ~MediaJudge(); // ends the child
    MediaJudge(const MediaJudge&) = delete;
    MediaJudge& operator=(const MediaJudge&) = delete;

    // Judges the file open as fd (a regular file; fd stays the caller's, its offset untouched). format,
    // when given, is the only demuxer tried (FFmpeg's short name, one of the allowed). stopNow, when
    // given, is asked every few tens of milliseconds while the judgement runs.
    Verdict judge(int fd, Kind kind, const char* format = nullptr, const std::function<bool()>& stopNow = {});

    // The same through one of a few judges kept for the whole process, so that a reader pays for no
    // child's start-up. Any thread; judgements of several threads run side by side. A file allowed
    // lately is allowed again without a judgement while it is unchanged (the same device, inode, size,
    // modification and status change times) and was judged as this kind: a page medium checked at each
    // play waits for the judge once, and a file FFmpeg's readers were allowed is still judged as the
    // player opens it.
    static Verdict judgeShared(int fd, Kind kind, const char* format = nullptr,
                               const std::function<bool()>& stopNow = {});
    // The same of a file its caller has just looked up: status is what fstat(fd) said (a regular file's,
    // else nothing is kept of it), so the file is not looked up again before its judgement. after, when
    // given, is set to what fstat(fd) says once the judgement has ended, where it was looked up for the
    // memory of allowed files (st_mode 0 where it was not), so the caller need not ask again.
    static Verdict judgeShared(int fd, const struct stat& status, Kind kind, const char* format = nullptr,
                               const std::function<bool()>& stopNow = {}, struct stat* after = nullptr);
    // Ends every judgement running now (its verdict says stopped) and each later one at once: the
    // program is closing. Any thread.
    static void stopAll();

    // Judgements in flight, for a caller with many files: send() hands the file open as fd to this
    // judge's child and returns without waiting for its verdict, so that the caller's own work on one
    // file overlaps the child's on another; next() waits for the verdict of the earliest file sent
    // whose verdict it has not returned yet, and says which (the tag it was sent with). fd stays open,
    // the caller's, until then. At most kInFlight files are held at once (send() is not called beyond).
    // Each file has the whole limits of a judgement from the moment the child gets to it (the verdict
    // of the file before it came back). Answers are matched to files by their request's number: an
    // answer out of turn waits for its file's turn; one that answers no file held (a repeat, a number
    // never sent, a malformed one) ends the child, and the file it was judging is refused. A child that
    // dies, breaks the protocol or runs out of time is charged to the file it was judging; the files
    // held behind it go to a new child, each judged whole again. stopNow ends the child at once: every
    // file held then gets a stopped verdict.
    static constexpr size_t kInFlight = 4;
    void send(int fd, Kind kind, const char* format, uint64_t tag, const std::function<bool()>& stopNow = {});
    Verdict next(uint64_t* tag, const std::function<bool()>& stopNow = {});
    size_t inFlight() const { return m_pending.size(); }
    // A judge of the shared ones (its child kept running), for a caller that sends many files; given
    // back when done (a judge with files in flight is ended instead).
    static std::unique_ptr<MediaJudge> borrowShared();
    static void giveBackShared(std::unique_ptr<MediaJudge> judge);

    // A request's or answer's number, or the child's running time, as both sides write it: eight
    // hexadecimal digits.
    static constexpr size_t kWireFieldChars = 8;
    static std::string wireField(uint32_t value);

    // The judge program: the test seam's when set, otherwise "media-judge" beside this module.
    static std::string program();
    // Test seam: the program to run as the judge instead (empty: the default). Set it while no judgement
    // runs. The shared judges' children kept idle end, and what they allowed is forgotten.
    static void setProgram(const std::string& path);
    // The child running now, or -1 (for tests that stop or load it).
    pid_t child() const { return m_pid; }

private:
    struct Pending
    {
        uint32_t id = 0; // the number of its request to the child running now
        int fd = -1;
        uint64_t tag = 0;
        Kind kind = Kind::Medium;
        std::string format; // the demuxer's first name, or empty
        bool sent = false;     // held by the child running now
        bool answered = false; // verdict holds its answer
        Verdict verdict;
    };

    bool start(const std::function<bool()>& stopNow, Verdict* failed);
    void end();
    bool transmit(Pending& pending);
    // Ends the child and gives every held file without a verdict to a new one (or, when none starts,
    // the reason as its verdict).
    void restart(const std::function<bool()>& stopNow);
    // The earliest file held is now the one the child works on: its limits count from now.
    void startHeadClock();
    // Reads one answer, when one is there (or the child's end); false when nothing is there yet.
    // Sets the verdict of the file it answers; otherwise the child is ended.
    bool takeAnswer();
    // Ends the child: every held file without a verdict says stopped.
    void stopHeld();
    void charge(const std::string& reason, bool overLimit);
    // Waits until the child's socket has something to read or its end (the child gone); false when the
    // deadline passed or stopNow said so (*stopped set).
    bool waitReadable(int64_t deadlineMs, const std::function<bool()>& stopNow, bool* stopped);
    std::string deathReason();

    pid_t m_pid = -1;
    int m_socket = -1;
    int m_status = 0;
    bool m_reaped = false;
    std::deque<Pending> m_pending; // in the order sent
    uint32_t m_nextId = 1;
    int64_t m_headStartedMs = 0;
    int64_t m_headStartedRunMs = -1; // the child's running time as it got to the earliest file held
    int64_t m_idleRunMs = -1;        // its running time as it last answered (or started), -1 unknown
};
