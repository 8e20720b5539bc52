#include "EncoderGuard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long long kReportIntervalMs = 500;
// A backlog of frames owed to an encoder that is behind is kept up to this long; beyond it frames are
// left out (counted as dropped), so that the picture does not fall ever further behind the sound.
constexpr int kMaxBacklogSeconds = 10;
// Frames still owed at the stop (the encoder was behind) are written as repeats of the last picture, so
// that the picture lasts as long as the recording did, for up to this long after the stop; the rest are
// left out. An encoder that was held up a moment (a stall of the display or of the machine) takes them
// in a fraction of that; one too slow for the picture's size would make the program's stop wait for
// them, and the program waits on its stop.
constexpr long long kOwedAtStopUs = 1000000;
// The pipe to the encoder holds this much (the kernel's default limit for a user's pipe), so that a
// frame goes in a few writes.
constexpr int kPipeBytes = 1 << 20;

int childExitedPipe[2] = {-1, -1};

void onChildExited(int)
{
    const int saved = errno;
    const char byte = 0;
    // Non-blocking: a full pipe already says it.
    [[maybe_unused]] const ssize_t written = ::write(childExitedPipe[1], &byte, 1);
    errno = saved;
}

long long nowUs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

void writeLine(const char* text)
{
    size_t size = std::strlen(text);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= size_t(n);
    }
}

void setDisposition(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// The encoder takes each frame from the pipe into a buffer of its own, several megabytes, allocated anew
// for each frame and freed once encoded. glibc's allocator gives a buffer that large fresh pages from the
// kernel (and hands them back on the free), so every frame would cost its every page's fault and
// clearing again, more than the copy itself: kept in the allocator's heap instead (up to 64 MiB a
// buffer, and the heap not trimmed below 256 MiB), the same pages serve frame after frame. Added to the
// tunables the encoder was given, which win where they name the same one.
void keepEncoderBuffers()
{
    const char* const ours = "glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456";
    const char* const given = std::getenv("GLIBC_TUNABLES");
    std::string tunables = ours;
    if (given != nullptr && *given != '\0')
        tunables += std::string(":") + given;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

enum class Start
{
    Announced, // its process id is printed before it runs
    Held       // started quietly beside another; it dies with the guard
};

// In the child: becomes the encoder. Never returns.
[[noreturn]] void runEncoder(char** argv, int input, int go, Start start, pid_t guard)
{
    // Waits until the guard has printed the encoder's process id, so that it comes first.
    char byte = 0;
    while (::read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(go);
    if (start == Start::Held) {
        // A held encoder must never see its input end while the guard is gone: it would write its file.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard)
            ::_exit(127);
    }
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        ::_exit(127);
    ::close(input);
    for (int signalNumber : kGuardedSignals)
        setDisposition(signalNumber, SIG_DFL);
    setDisposition(SIGPIPE, SIG_DFL);
    setDisposition(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    keepEncoderBuffers();
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "screenrec-guard: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

void announce(pid_t encoder)
{
    char line[64];
    std::snprintf(line, sizeof line, "encoder_pid=%d\n", int(encoder));
    writeLine(line);
}

// Starts the encoder of argv with a new pipe as its input; its pid, or -1. *input is the pipe's end the
// guard writes (non-blocking).
pid_t startEncoder(char** argv, int* input, Start start = Start::Announced)
{
    const pid_t guard = ::getpid();
    int frames[2];
    int go[2];
    if (::pipe2(frames, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(frames[0]);
        ::close(frames[1]);
        return -1;
    }
    ::fcntl(frames[1], F_SETPIPE_SZ, kPipeBytes);
    const pid_t encoder = ::fork();
    if (encoder == 0) {
        ::close(frames[1]);
        ::close(go[1]);
        runEncoder(argv, frames[0], go[0], start, guard);
    }
    ::close(frames[0]);
    ::close(go[0]);
    if (encoder < 0) {
        ::close(frames[1]);
        ::close(go[1]);
        return -1;
    }
    if (start == Start::Announced)
        announce(encoder);
    ::close(go[1]);
    ::fcntl(frames[1], F_SETFL, ::fcntl(frames[1], F_GETFL) | O_NONBLOCK);
    *input = frames[1];
    return encoder;
}

// Ends the guard the way the encoder ended.
[[noreturn]] void endAs(int status)
{
    if (WIFSIGNALED(status)) {
        const int signalNumber = WTERMSIG(status);
        setDisposition(signalNumber, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signalNumber);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

void reapNow(pid_t child)
{
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Bytes written to a pipe that its reader has not taken yet; false when it cannot be told.
bool queuedBytes(int pipe, int* queued)
{
    return ::ioctl(pipe, FIONREAD, queued) == 0;
}

} // namespace

EncoderGuard::EncoderGuard(Options options)
    : m_options(std::move(options)), m_frameUs(1000000 / m_options.fps),
      m_maxBacklog((long long)kMaxBacklogSeconds * m_options.fps), m_fallback(m_options.fallback)
{
}

int EncoderGuard::run()
{
    if (!prepareProcess() || !startEncoders())
        return 127;
    openDisplay();
    m_startUs = nowUs();

    for (;;) {
        const long long now = nowUs();
        if (soundInputStalled(now)) {
            if (!switchToSilent())
                return 127;
            continue;
        }
        if (!m_finishing && m_encoderInput >= 0)
            scheduleFrame(now);
        if (m_finishing && !m_writing && m_encoderInput >= 0)
            writeOwedOrEnd(now);

        int timeoutMs = frameWaitMs(now);
        if (m_started && !m_finishing) {
            const int untilReportMs = reportWhenDue(now);
            timeoutMs = timeoutMs < 0 ? untilReportMs : std::min(timeoutMs, untilReportMs);
        }
        struct pollfd fds[3] = {{childExitedPipe[0], POLLIN, 0},
                                {m_inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
                                {m_writing ? m_encoderInput : -1, POLLOUT, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[0].revents != 0 && reapChildren() == Reaped::SoundInputFailed) {
            if (!switchToSilent())
                return 127;
            continue;
        }
        if (ready > 0 && fds[1].revents != 0)
            readProgram();
        if (m_writing && m_encoderInput >= 0)
            writeFrame();
        if (!m_started && m_encoderInput >= 0 && m_bytesWritten >= m_frameBytes)
            checkFirstFrameTaken();
    }
    dropHeld();
    int status = 0;
    while (::waitpid(m_encoder, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    endAs(status);
}

bool EncoderGuard::prepareProcess()
{
    for (int signalNumber : kGuardedSignals)
        setDisposition(signalNumber, SIG_IGN);
    // A write to an encoder that is gone fails; it does not end the guard.
    setDisposition(SIGPIPE, SIG_IGN);
    if (::pipe2(childExitedPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("screenrec-guard: pipe");
        return false;
    }
    setDisposition(SIGCHLD, onChildExited);
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    return true;
}

bool EncoderGuard::startEncoders()
{
    // The encoders first: their start is the longest part of the recording's start, and the display is
    // opened while they get going.
    m_encoderStartedUs = nowUs();
    m_encoder = startEncoder(m_options.encoder, &m_encoderInput);
    if (m_encoder < 0) {
        std::perror("screenrec-guard: cannot start the encoder");
        return false;
    }
    if (m_fallback != nullptr)
        m_held = startEncoder(m_fallback, &m_heldInput, Start::Held);
    return true;
}

void EncoderGuard::openDisplay()
{
    m_grabber.setProgram(uint32_t(m_options.program));
    m_displayOpen = m_grabber.open(m_options.display, uint32_t(m_options.window), m_options.title, m_options.width,
                                   m_options.height);
    if (!m_displayOpen)
        std::fprintf(stderr, "screenrec-guard: cannot open display %s\n", m_options.display);
    else if (m_options.window != 0 && !m_grabber.composited())
        std::fputs("screenrec-guard: the X server has no Composite extension: the window is not grabbed\n", stderr);
    m_frameBytes = m_grabber.frameBytes();
}

bool EncoderGuard::soundInputStalled(long long now)
{
    if (m_started || m_finishing || m_fallback == nullptr || m_encoderInput < 0 ||
        now - m_encoderStartedUs < m_options.soundWaitMs * 1000) {
        return false;
    }
    int queued = 0;
    const bool tookNothing =
        m_bytesWritten == 0 || (queuedBytes(m_encoderInput, &queued) && (unsigned long long)queued >= m_bytesWritten);
    if (!tookNothing)
        return false;
    // Still opening its sound input: ended before it could open its file, and reaped here so that its exit
    // is not taken for the silent encoder's.
    char line[64];
    std::snprintf(line, sizeof line, "sound_input_waited_ms=%lld\n", m_options.soundWaitMs);
    writeLine(line);
    ::kill(m_encoder, SIGKILL);
    reapNow(m_encoder);
    return true;
}

bool EncoderGuard::switchToSilent()
{
    writeLine("sound_input_failed\n");
    if (m_encoderInput >= 0)
        ::close(m_encoderInput);
    m_encoderInput = -1;
    if (m_held > 0) {
        m_encoder = m_held;
        m_encoderInput = m_heldInput;
        announce(m_encoder);
        m_held = -1;
        m_heldInput = -1;
    } else {
        m_encoder = startEncoder(m_fallback, &m_encoderInput);
    }
    m_fallback = nullptr;
    if (m_encoder < 0)
        return false;
    m_writing = false;
    m_offset = 0;
    m_bytesWritten = 0;
    m_counts = Counts();
    m_due = 0;
    m_owed = 0;
    m_startUs = nowUs();
    return true;
}

void EncoderGuard::dropHeld()
{
    if (m_held > 0) {
        // Killed before its input is closed, so that it never sees the input end.
        ::kill(m_held, SIGKILL);
        reapNow(m_held);
    }
    m_held = -1;
    if (m_heldInput >= 0)
        ::close(m_heldInput);
    m_heldInput = -1;
}

void EncoderGuard::scheduleFrame(long long now)
{
    if (!m_started && !m_writing && m_due == 0) {
        // The first frame, written at once.
        m_due = 1;
        m_owed = 1;
    } else if (m_started) {
        countDue(now);
    }
    if (m_writing || m_owed <= 0)
        return;
    --m_owed;
    // Behind, the frames owed repeat the one before (the encoder catches up sooner); the last of them is a
    // new picture.
    m_repeat = m_counts.written > 0 || m_started;
    if (m_owed == 0 || !m_started) {
        const bool fresh = m_displayOpen && m_grabber.grab(now / 1000) == WindowGrabber::Picture::Fresh;
        m_repeat = !fresh && m_counts.written > 0;
    }
    m_writing = true;
    m_offset = 0;
}

void EncoderGuard::noteStop(long long now)
{
    if (m_finishing)
        return;
    m_finishing = true;
    m_stopUs = now;
    if (!m_started || m_encoderInput < 0)
        return;
    // The frames due up to the stop, the encoder behind or not.
    countDue(now);
}

void EncoderGuard::countDue(long long now)
{
    const long long dueNow = (now - m_startUs) / m_frameUs + 1;
    if (dueNow > m_due) {
        m_owed += dueNow - m_due;
        m_due = dueNow;
    }
    if (m_owed > m_maxBacklog) {
        m_counts.dropped += m_owed - m_maxBacklog;
        m_owed = m_maxBacklog;
    }
}

void EncoderGuard::writeOwedOrEnd(long long now)
{
    if (m_started && m_owed > 0 && now - m_stopUs < kOwedAtStopUs) {
        // Repeats of the last picture: nothing is grabbed after the stop, which the display cannot hold up.
        --m_owed;
        m_repeat = true;
        m_writing = true;
        m_offset = 0;
        return;
    }
    endEncoderInput();
}

void EncoderGuard::endEncoderInput()
{
    m_counts.dropped += m_owed;
    m_owed = 0;
    ::close(m_encoderInput);
    m_encoderInput = -1;
}

int EncoderGuard::frameWaitMs(long long now) const
{
    if (m_finishing || m_encoderInput < 0)
        return -1;
    if (!m_started) {
        // Whether the encoder has taken the first frame shows only in the pipe's fill.
        return 10;
    }
    if (!m_writing) {
        const long long nextUs = m_startUs + m_due * m_frameUs;
        return int(std::max(0LL, (nextUs - now + 999) / 1000));
    }
    // Ticks that pass while the encoder is behind are counted on the next turn.
    return int(std::max(1LL, m_frameUs / 1000));
}

int EncoderGuard::reportWhenDue(long long now)
{
    const long long ms = now / 1000;
    if (ms >= m_nextReportMs) {
        report();
        m_nextReportMs = ms + kReportIntervalMs;
    }
    return int(m_nextReportMs - ms);
}

EncoderGuard::Reaped EncoderGuard::reapChildren()
{
    char drain[16];
    while (::read(childExitedPipe[0], drain, sizeof drain) > 0) {
    }
    if (m_held > 0 && ::waitpid(m_held, nullptr, WNOHANG) == m_held) {
        // The held encoder ended by itself: where it is needed, it is started again.
        m_held = -1;
        ::close(m_heldInput);
        m_heldInput = -1;
    }
    int status = 0;
    if (::waitpid(m_encoder, &status, WNOHANG) != m_encoder)
        return Reaped::Nothing;
    if (!m_started && !m_finishing && m_fallback != nullptr) {
        // It could not open its sound input (or anything else).
        return Reaped::SoundInputFailed;
    }
    dropHeld();
    if (m_encoderInput >= 0) {
        m_counts.dropped += m_owed;
        ::close(m_encoderInput);
    }
    report();
    endAs(status);
}

void EncoderGuard::readProgram()
{
    char buffer[4096];
    // A few reads a turn: a program that writes without end does not hold up the frames.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            if (std::memchr(buffer, 'q', size_t(got)) != nullptr)
                noteStop(nowUs());
            continue;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The input ended: the program closed it, or is gone.
            m_inputOpen = false;
            noteStop(nowUs());
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
}

void EncoderGuard::writeFrame()
{
    // The frame is not grabbed again before it is written whole.
    const ssize_t n = ::write(m_encoderInput, m_grabber.frame() + m_offset, m_frameBytes - m_offset);
    if (n > 0) {
        m_offset += size_t(n);
        m_bytesWritten += (unsigned long long)n;
        if (m_offset == m_frameBytes) {
            m_writing = false;
            ++m_counts.written;
            if (m_repeat)
                ++m_counts.repeated;
        }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The encoder closed its input (or is gone): nothing more to write; its end is awaited.
        ::close(m_encoderInput);
        m_encoderInput = -1;
        m_writing = false;
    }
}

void EncoderGuard::checkFirstFrameTaken()
{
    int queued = 0;
    if (!queuedBytes(m_encoderInput, &queued) || m_bytesWritten - (unsigned long long)queued < m_frameBytes)
        return;
    m_started = true;
    // Its sound input opened: the encoder held in its place is not needed.
    dropHeld();
    // The clock starts with the first frame the encoder took: the sound starts there too.
    m_startUs = nowUs();
    m_due = 1;
    m_owed = 0;
    // The count first, so that whoever reads "recording" has it.
    report();
    writeLine("recording\n");
    m_nextReportMs = m_startUs / 1000 + kReportIntervalMs;
}

void EncoderGuard::report()
{
    char line[128];
    std::snprintf(line, sizeof line, "frames=%lld repeated=%lld dropped=%lld\n", m_counts.written, m_counts.repeated,
                  m_counts.dropped);
    writeLine(line);
}
