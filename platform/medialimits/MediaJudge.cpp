#include "MediaJudge.h"

#include "HelperSpawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const char* const kProgramName = "media-judge";
// How often stopNow is asked while a judgement runs: a closing program waits no longer than this.
constexpr int kSliceMs = 25;
// The child's start (loading FFmpeg's and GStreamer's libraries, and GStreamer's list of its plugins,
// which the first start on a machine makes by loading every plugin: 3 s on a quiet machine, 11-18 s for
// eight at once on two busy cores) is not the file's cost; it is bounded all the same. Nobody who must
// answer waits for it: judgements run on workers, and a stop ends the wait at once.
constexpr int kStartMs = 60000;
// Judges kept for the whole process, for readers on several threads at once.
constexpr size_t kSharedIdle = 3;
// How far the running time a child reports (from its own usage, to the microsecond) may be ahead of what
// the system's clock ticks show of it.
constexpr int64_t kReportSlackMs = 100;

std::atomic_bool closing{false};

std::mutex& seamLock()
{
    static std::mutex lock;
    return lock;
}
std::string& programOverride()
{
    static std::string path;
    return path;
}

// How long a process (all its threads) has run on a processor so far, in milliseconds, or -1: its user
// and system time, in clock ticks. A process waiting for a processor, stopped, or blocked on a read
// does not run.
int64_t runMsOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, the fields follow its last ')'. The
    // user and system times are the 12th and 13th fields after it.
    const char* fields = std::strrchr(text, ')');
    if (fields == nullptr)
        return -1;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    if (std::sscanf(fields + 1, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &userTicks, &systemTicks) != 2)
        return -1;
    const long ticksPerS = ::sysconf(_SC_CLK_TCK);
    if (ticksPerS <= 0)
        return -1;
    return int64_t((userTicks + systemTicks) * 1000 / (unsigned long long)ticksPerS);
}

int64_t nowMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string megabytes(int64_t bytes)
{
    return std::to_string(bytes / (1024 * 1024)) + " MB";
}

// A file the shared judges allowed, by what tells its content apart: while its device, inode, size and
// times of change stay the same it is allowed again unread. Any write, truncation or other file in its
// place changes them, and the status change time cannot be set back. (A writer of the file itself can
// change it after any judgement; the readers hold the file judged, not its name.)
struct AllowedFile
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t sizeBytes = 0;
    struct timespec modified = {};
    struct timespec changed = {};
    MediaJudge::Kind kind = MediaJudge::Kind::Medium;
    std::string requested; // the demuxer asked for, or empty
    std::string format;    // the demuxer that opened it

    bool sameFile(const struct stat& status) const
    {
        return device == status.st_dev && inode == status.st_ino && sizeBytes == status.st_size &&
               modified.tv_sec == status.st_mtim.tv_sec && modified.tv_nsec == status.st_mtim.tv_nsec &&
               changed.tv_sec == status.st_ctim.tv_sec && changed.tv_nsec == status.st_ctim.tv_nsec;
    }
};
// Page media are checked again at each play; a course has some tens of them.
constexpr size_t kAllowedKept = 256;

struct SharedJudges
{
    std::mutex lock;
    std::vector<std::unique_ptr<MediaJudge>> idle;
    std::vector<AllowedFile> allowed; // oldest first
};
SharedJudges& shared()
{
    static SharedJudges judges;
    return judges;
}

} // namespace

MediaJudge::MediaJudge() = default;

MediaJudge::~MediaJudge()
{
    end();
}

std::string MediaJudge::program()
{
    {
        std::lock_guard<std::mutex> lock(seamLock());
        if (!programOverride().empty())
            return programOverride();
    }
    Dl_info info = {};
    Verdict (*const inThisModule)(int, Kind, const char*, const std::function<bool()>&) = &MediaJudge::judgeShared;
    if (::dladdr(reinterpret_cast<void*>(inThisModule), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    std::string module = info.dli_fname;
    const size_t slash = module.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
    // A program started by a bare name is found through /proc instead.
    if (slash == std::string::npos) {
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0) {
            std::string exe(self, size_t(length));
            folder = exe.substr(0, exe.rfind('/'));
        }
    }
    return folder + '/' + kProgramName;
}

void MediaJudge::setProgram(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(seamLock());
        programOverride() = path;
    }
    // The shared judges' children and what they allowed are the other program's: the next shared
    // judgement starts the program set here.
    std::vector<std::unique_ptr<MediaJudge>> ended;
    {
        SharedJudges& judges = shared();
        std::lock_guard<std::mutex> lock(judges.lock);
        ended.swap(judges.idle);
        judges.allowed.clear();
    }
}

void MediaJudge::stopAll()
{
    closing = true;
}

bool MediaJudge::start(const std::function<bool()>& stopNow, Verdict* failed)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        failed->unjudged = true;
        failed->reason = std::string("no socket for the media judge: ") + std::strerror(errno);
        return false;
    }
    const std::string path = program();
    const std::string memory = std::to_string(kMemoryBytes);
    const std::string cpu = std::to_string(kCpuMs);
    const char* argv[] = {path.c_str(), "--memory-bytes", memory.c_str(), "--cpu-ms", cpu.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = spawnHelper(path.c_str(), argv, pair[1], &pid);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        failed->unjudged = true;
        failed->reason = "the media judge " + path + " cannot be run: " + std::strerror(spawned);
        return false;
    }
    m_pid = pid;
    m_socket = pair[0];
    m_reaped = false;
    m_status = 0;

    // The child says it is ready once its libraries are loaded and its limits set.
    bool stopped = false;
    char ready[16];
    if (!waitReadable(nowMs() + kStartMs, stopNow, &stopped) || ::recv(m_socket, ready, sizeof ready, 0) != 5 ||
        std::memcmp(ready, "ready", 5) != 0) {
        failed->stopped = stopped;
        failed->unjudged = !stopped;
        failed->reason = stopped ? "not judged: stopped" : "the media judge did not start: " + deathReason();
        end();
        return false;
    }
    // What it ran to start is no file's: each file's running time counts from what it had run before.
    m_idleRunMs = runMsOf(m_pid);
    return true;
}

void MediaJudge::end()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_pid > 0) {
        if (!m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
    }
}

bool MediaJudge::waitReadable(int64_t deadlineMs, const std::function<bool()>& stopNow, bool* stopped)
{
    for (;;) {
        if (closing || (stopNow && stopNow())) {
            *stopped = true;
            return false;
        }
        const int64_t left = deadlineMs - nowMs();
        if (left <= 0)
            return false;
        struct pollfd wanted = {m_socket, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, int(left < kSliceMs ? left : kSliceMs));
        if (ready < 0 && errno != EINTR)
            return false;
        // An answer, or the child's end (read as such).
        if (ready > 0)
            return true;
    }
}

std::string MediaJudge::deathReason()
{
    if (m_pid <= 0)
        return "not running";
    if (!m_reaped) {
        // Gone, or going: the socket's end came with its death.
        const int64_t until = nowMs() + 1000;
        for (;;) {
            const pid_t got = ::waitpid(m_pid, &m_status, WNOHANG);
            if (got == m_pid) {
                m_reaped = true;
                break;
            }
            if (got < 0 && errno != EINTR)
                return "gone";
            if (nowMs() >= until)
                return "no answer";
            ::usleep(1000);
        }
    }
    if (WIFSIGNALED(m_status)) {
        const int signal = WTERMSIG(m_status);
        if (signal == SIGXCPU || signal == SIGPROF)
            return "more than " + std::to_string(kCpuMs) + " ms of processor time";
        if (signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS)
            return "ended by signal " + std::to_string(signal) + " (out of memory at " + megabytes(kMemoryBytes) +
                   ", or its readers ran past their threads' stacks)";
        return "ended by signal " + std::to_string(signal);
    }
    if (WIFEXITED(m_status))
        return "ended with status " + std::to_string(WEXITSTATUS(m_status));
    return "gone";
}

MediaJudge::Verdict MediaJudge::judge(int fd, Kind kind, const char* format, const std::function<bool()>& stopNow)
{
    // A judge used for single judgements holds nothing else; anything left from a caller that sent
    // files and did not wait for them goes with its child.
    if (!m_pending.empty()) {
        end();
        m_pending.clear();
    }
    send(fd, kind, format, 0, stopNow);
    uint64_t tag = 0;
    return next(&tag, stopNow);
}

std::string MediaJudge::wireField(uint32_t value)
{
    char field[kWireFieldChars + 1];
    std::snprintf(field, sizeof field, "%08x", unsigned(value));
    return std::string(field, kWireFieldChars);
}

namespace {

constexpr size_t kFieldChars = MediaJudge::kWireFieldChars;

bool readField(const char* text, uint32_t* value)
{
    uint32_t read = 0;
    for (size_t i = 0; i < kFieldChars; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else
            return false;
        read = (read << 4) | digit;
    }
    *value = read;
    return true;
}

} // namespace

bool MediaJudge::transmit(Pending& pending)
{
    pending.id = m_nextId++;
    if (m_nextId == 0)
        m_nextId = 1;
    // The kind, the request's number, then the demuxer's name; the file itself goes as the descriptor.
    std::string request(1, pending.kind == Kind::Recording ? 'r' : pending.kind == Kind::PageMedium ? 'p' : 'm');
    request += wireField(pending.id);
    request += pending.format;
    struct iovec part = {const_cast<char*>(request.data()), request.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pending.fd, sizeof(int));
    ssize_t sent;
    // Never waits: a child that reads nothing is not this caller's to wait for (a few requests fit).
    do {
        sent = ::sendmsg(m_socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    pending.sent = sent == ssize_t(request.size());
    return pending.sent;
}

void MediaJudge::startHeadClock()
{
    m_headStartedMs = nowMs();
    m_headStartedRunMs = m_idleRunMs;
}

void MediaJudge::restart(const std::function<bool()>& stopNow)
{
    end();
    Verdict failed;
    bool running = false;
    for (Pending& pending : m_pending) {
        if (pending.answered)
            continue;
        pending.sent = false;
        if (!running && failed.reason.empty())
            running = start(stopNow, &failed);
        if (running && !transmit(pending)) {
            failed = Verdict();
            failed.unjudged = true;
            failed.reason = "the media judge took no request: " + deathReason();
            end();
            running = false;
        }
        if (!running) {
            pending.answered = true;
            pending.verdict = failed;
        }
    }
    startHeadClock();
}

void MediaJudge::send(int fd, Kind kind, const char* format, uint64_t tag, const std::function<bool()>& stopNow)
{
    Pending pending;
    pending.fd = fd;
    pending.tag = tag;
    pending.kind = kind;
    // A demuxer's first name finds it ("mov" of "mov,mp4,m4a,3gp,3g2,mj2").
    if (format != nullptr)
        pending.format = std::string(format).substr(0, std::string(format).find(','));
    const bool first = m_pending.empty();
    if (stopNow && stopNow()) {
        // Stopped before it asked: a child that is running stays, ready for the next file.
        pending.answered = true;
        pending.verdict.stopped = true;
        pending.verdict.reason = "not judged: stopped";
        m_pending.push_back(std::move(pending));
        return;
    }
    m_pending.push_back(std::move(pending));
    if (first)
        startHeadClock();
    // No child (none yet, or the last one was ended with files behind the one it was judging: next()
    // gives those to a new child in their turn), or a child kept from before that is gone meanwhile and
    // holds nothing: a new one gets every file held. One that holds files and took no more is charged to
    // the file it was judging, as next() finds it.
    if (m_pid > 0 && transmit(m_pending.back()))
        return;
    if (first)
        restart(stopNow);
}

void MediaJudge::charge(const std::string& reason, bool overLimit)
{
    Pending& head = m_pending.front();
    head.answered = true;
    head.verdict = Verdict();
    head.verdict.overLimit = overLimit;
    head.verdict.childEnded = true;
    head.verdict.reason = reason;
    // The files behind it go to a new child when their turn comes (next()).
    end();
    for (Pending& pending : m_pending) {
        if (!pending.answered)
            pending.sent = false;
    }
}

void MediaJudge::stopHeld()
{
    end();
    for (Pending& pending : m_pending) {
        if (pending.answered)
            continue;
        pending.answered = true;
        pending.verdict = Verdict();
        pending.verdict.stopped = true;
        pending.verdict.reason = "not judged: stopped";
    }
}

bool MediaJudge::takeAnswer()
{
    char answer[1024];
    ssize_t got;
    do {
        got = ::recv(m_socket, answer, sizeof answer - 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (got <= 0) {
        charge("opening it costs too much: " + deathReason(), true);
        return true;
    }
    // "A<number><running ms><demuxer>", "R<number><running ms><reason>", or "L..." for a refusal for what
    // it costs: the number of the request it answers, the child's running time as it answers.
    uint32_t id = 0;
    uint32_t runMs = 0;
    const char kind = answer[0];
    Pending* answered = nullptr;
    if ((kind == 'A' || kind == 'R' || kind == 'L') && size_t(got) >= 1 + 2 * kFieldChars &&
        readField(answer + 1, &id) && readField(answer + 1 + kFieldChars, &runMs)) {
        for (Pending& pending : m_pending) {
            if (pending.sent && !pending.answered && pending.id == id) {
                answered = &pending;
                break;
            }
        }
    }
    if (answered == nullptr) {
        // Not an answer to any file it holds: none of its verdicts is taken any more.
        charge("the media judge answered out of its protocol", false);
        return true;
    }
    const size_t headChars = 1 + 2 * kFieldChars;
    const std::string text(answer + headChars, size_t(got) - headChars);
    answered->answered = true;
    answered->verdict = Verdict();
    answered->verdict.allowed = kind == 'A';
    if (answered->verdict.allowed)
        answered->verdict.format = text;
    else
        answered->verdict.reason = text;
    answered->verdict.overLimit = kind == 'L';
    m_idleRunMs = int64_t(runMs);
    return true;
}

MediaJudge::Verdict MediaJudge::next(uint64_t* tag, const std::function<bool()>& stopNow)
{
    for (;;) {
        if (m_pending.empty()) {
            *tag = 0;
            Verdict none;
            none.unjudged = true;
            none.reason = "nothing sent";
            return none;
        }
        Pending& head = m_pending.front();
        if (head.answered) {
            const Verdict verdict = head.verdict;
            *tag = head.tag;
            m_pending.pop_front();
            // The child gets to the next file now (it has answered this one).
            if (!m_pending.empty())
                startHeadClock();
            return verdict;
        }
        if (closing || (stopNow && stopNow())) {
            stopHeld();
            continue;
        }
        if (!head.sent) {
            restart(stopNow);
            continue;
        }
        // An answer waiting already costs no wait.
        if (takeAnswer())
            continue;
        // The file is charged the time its judge ran: on a loaded machine a judge waiting for a processor
        // (or stopped) is not the file's doing, nor is a read of a slow disk. kWallMs of running, and never
        // more than kOuterWallMs of the clock, which also ends a judge that never runs or blocks for good.
        // Where the running time cannot be read, the clock is charged.
        bool waitStopped = false;
        bool misreported = false;
        int64_t deadlineMs = m_headStartedMs + kWallMs;
        bool readable = false;
        for (;;) {
            readable = waitReadable(deadlineMs, stopNow, &waitStopped);
            if (readable || waitStopped)
                break;
            const int64_t now = nowMs();
            const int64_t runMs = runMsOf(m_pid);
            // The running time the child reported with its last answer is where this file's count
            // began; it cannot be more than the child has run by now (a few clock ticks of rounding
            // aside). A child that reported more would be given time it never ran.
            if (m_headStartedRunMs >= 0 && runMs >= 0 && m_headStartedRunMs > runMs + kReportSlackMs) {
                misreported = true;
                break;
            }
            if (m_headStartedRunMs < 0 || runMs < 0 || now - m_headStartedMs >= kOuterWallMs)
                break;
            const int64_t chargedMs = runMs - m_headStartedRunMs;
            if (chargedMs >= kWallMs)
                break;
            // At least a slice more: the running time is counted in clock ticks.
            deadlineMs = std::min(now + std::max<int64_t>(kWallMs - chargedMs, kSliceMs), m_headStartedMs + kOuterWallMs);
        }
        if (waitStopped) {
            stopHeld();
            continue;
        }
        if (readable) {
            takeAnswer(); // or woken for nothing
            continue;
        }
        if (misreported) {
            charge("the media judge answered out of its protocol", false);
            continue;
        }
        charge("opening it takes more than " + std::to_string(kWallMs) + " ms of running, or " +
                   std::to_string(kOuterWallMs) + " ms in all",
               true);
    }
}

std::unique_ptr<MediaJudge> MediaJudge::borrowShared()
{
    SharedJudges& judges = shared();
    {
        std::lock_guard<std::mutex> lock(judges.lock);
        if (!judges.idle.empty()) {
            std::unique_ptr<MediaJudge> judge = std::move(judges.idle.back());
            judges.idle.pop_back();
            return judge;
        }
    }
    return std::make_unique<MediaJudge>();
}

void MediaJudge::giveBackShared(std::unique_ptr<MediaJudge> judge)
{
    if (!judge)
        return;
    if (!judge->m_pending.empty()) {
        judge->end();
        judge->m_pending.clear();
        return;
    }
    SharedJudges& judges = shared();
    std::lock_guard<std::mutex> lock(judges.lock);
    if (judges.idle.size() < kSharedIdle && judge->m_pid > 0)
        judges.idle.push_back(std::move(judge));
}

MediaJudge::Verdict MediaJudge::judgeShared(int fd, Kind kind, const char* format, const std::function<bool()>& stopNow)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        status.st_mode = 0; // nothing known: judged, never kept
    return judgeShared(fd, status, kind, format, stopNow);
}

MediaJudge::Verdict MediaJudge::judgeShared(int fd, const struct stat& status, Kind kind, const char* format,
                                            const std::function<bool()>& stopNow, struct stat* after)
{
    struct stat ended;
    ended.st_mode = 0;
    if (after != nullptr)
        after->st_mode = 0;
    SharedJudges& judges = shared();
    const std::string requested = format != nullptr ? format : "";
    const bool known = S_ISREG(status.st_mode);
    std::unique_ptr<MediaJudge> judge;
    {
        std::lock_guard<std::mutex> lock(judges.lock);
        if (known && !closing) {
            for (const AllowedFile& file : judges.allowed) {
                if (file.kind == kind && file.requested == requested && file.sameFile(status)) {
                    Verdict verdict;
                    verdict.allowed = true;
                    verdict.format = file.format;
                    return verdict;
                }
            }
        }
        if (!judges.idle.empty()) {
            judge = std::move(judges.idle.back());
            judges.idle.pop_back();
        }
    }
    if (!judge)
        judge = std::make_unique<MediaJudge>();
    const Verdict verdict = judge->judge(fd, kind, format, stopNow);
    std::lock_guard<std::mutex> lock(judges.lock);
    if (judges.idle.size() < kSharedIdle && judge->m_pid > 0)
        judges.idle.push_back(std::move(judge));
    if (verdict.allowed && known && ::fstat(fd, &ended) != 0)
        ended.st_mode = 0;
    if (after != nullptr)
        *after = ended;
    // Kept only when the file judged is still the file looked at before.
    if (verdict.allowed && known && ended.st_mode != 0 && ended.st_dev == status.st_dev &&
        ended.st_ino == status.st_ino && ended.st_size == status.st_size &&
        ended.st_ctim.tv_sec == status.st_ctim.tv_sec && ended.st_ctim.tv_nsec == status.st_ctim.tv_nsec) {
        if (judges.allowed.size() >= kAllowedKept)
            judges.allowed.erase(judges.allowed.begin());
        AllowedFile file;
        file.device = status.st_dev;
        file.inode = status.st_ino;
        file.sizeBytes = status.st_size;
        file.modified = status.st_mtim;
        file.changed = status.st_ctim;
        file.kind = kind;
        file.requested = requested;
        file.format = verdict.format;
        judges.allowed.push_back(std::move(file));
    }
    return verdict;
}
