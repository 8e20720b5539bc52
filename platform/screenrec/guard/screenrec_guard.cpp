// screenrec-guard --display <name> --window <id> --title <text> --program <pid> --size <W>x<H> --fps <n>
//                 [--sound-wait <ms>] -- <encoder> [<arguments>...] [--or <encoder> [<arguments>...]]
//
// <pid> is the recording program's process: only windows it made are grabbed (see WindowGrabber); window
// 0 with a title is one not found yet, with none the whole screen.
//
// Takes the pictures of a recording and stands between the recording program and its encoder, so that
// the encoder finishes its file exactly once however the program ends. The library starts it in a
// session of its own (a terminal's Ctrl-C or hang-up reaches the program, not the guard or the encoder),
// with SIGINT, SIGTERM, SIGHUP and SIGQUIT ignored, which it keeps so.
//
// It runs the encoder as its child, the encoder's standard input a pipe of raw frames (W x H pixels in
// I420: a plane of Y, then planes of U and V at half the size each way) that the guard writes at <n> frames a second by its own clock:
// each frame the window's picture of that moment (see WindowGrabber), or the one before where it had
// none in time (the window not shown, the display lost, the encoder or the machine behind). So the
// picture track lasts as long as the recording ran whatever the window does. The encoder's standard
// output goes to its standard error; the guard's standard output has the guard's lines only:
// - "encoder_pid=<pid>" before the encoder can run;
// - "recording" once the encoder has taken its first whole frame (it has opened all its inputs: an
//   encoder that cannot open its sound input exits before);
// - "frames=<n> repeated=<r> dropped=<d>" twice a second while recording and once at the end: frames
//   written to the encoder, of those copies of the frame before, and frames left out (an encoder so far
//   behind that a backlog of more than kMaxBacklogSeconds built up, or the backlog at the stop);
// - "sound_input_failed" when the encoder exited before its first frame, or took none within
//   the sound wait (then after a line "sound_input_waited_ms=<ms>"), and the encoder after "--or" (the
//   same recording with a silent sound track) takes its place, with an "encoder_pid=" line of its own.
// The encoder after "--or" is started beside the first one at once, so that a sound input that cannot be
// opened costs no second start of the encoder: it opens its silent track and then waits for its first
// frame, which it gets only if the first encoder exits before taking one; until then it has not touched the
// file (the encoder opens its output only once it has read a frame of every input). Once the first encoder
// takes its frame, the other is killed, before its input could end (an input that ended would make it
// write its file); it also dies with the guard.
// A sound input may also never open (a device that blocks its open, a file or pipe behind it that nobody
// writes): an encoder that has taken nothing of its first frame <ms> of --sound-wait after its start is
// killed (it has not opened its file: the encoder opens its inputs in order, the sound first, and its
// output after them), and the held encoder takes over as if it had exited. That encoder has taken no
// frame, so killing it outright breaks no rule: only an encoder that took frames is owed the end of its
// input.
// What the program writes on the guard's standard input is read and never relayed: "q" (the program's
// stop), or the input's end (the program closed it, or is gone: a pipe's end comes once, when the last
// process holding it is gone, however many threads the program had), makes the guard finish the frame
// under way and close the encoder's input: the encoder's one request to finish its file. The guard then
// waits for the encoder and exits as it did (its exit code, or killed by the same signal); if the guard
// itself is killed, its end of the pipe closes with it, which is the same request.
//
// The encoder keeps every descriptor the guard was started with (the program's lock on the file it
// writes, standard error); the guard's own are closed when the encoder starts.
#include "WindowGrabber.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long long kReportIntervalMs = 500;
// A backlog of frames owed to an encoder that is behind is kept up to this long; beyond it frames are
// left out (counted as dropped), so that the picture does not fall ever further behind the sound.
constexpr int kMaxBacklogSeconds = 10;
// The pipe to the encoder holds this much (the kernel's default limit for a user's pipe), so that a
// frame goes in a few writes.
constexpr int kPipeBytes = 1 << 20;
// How long the encoder with the sound input may take to open it before the held encoder with a silent
// track takes over, where --sound-wait does not say (the library chooses it: see ScreenRecorder.cpp).
constexpr long long kDefaultSoundInputWaitMs = 5000;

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

struct Options
{
    const char* display = nullptr;
    unsigned long window = 0;
    std::string title;
    unsigned long program = 0;
    int width = 0;
    int height = 0;
    int fps = 0;
    long long soundWaitMs = kDefaultSoundInputWaitMs;
    char** encoder = nullptr;
    char** fallback = nullptr;
};

bool parse(int argc, char** argv, Options* options)
{
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--display") == 0) {
            options->display = value;
        } else if (std::strcmp(argv[i], "--window") == 0) {
            options->window = std::strtoul(value, nullptr, 0);
        } else if (std::strcmp(argv[i], "--title") == 0) {
            options->title = value;
        } else if (std::strcmp(argv[i], "--program") == 0) {
            options->program = std::strtoul(value, nullptr, 10);
        } else if (std::strcmp(argv[i], "--size") == 0) {
            if (std::sscanf(value, "%dx%d", &options->width, &options->height) != 2)
                return false;
        } else if (std::strcmp(argv[i], "--fps") == 0) {
            options->fps = std::atoi(value);
        } else if (std::strcmp(argv[i], "--sound-wait") == 0) {
            options->soundWaitMs = std::strtoll(value, nullptr, 10);
        } else {
            return false;
        }
    }
    if (i >= argc - 1 || std::strcmp(argv[i], "--") != 0)
        return false;
    options->encoder = argv + i + 1;
    for (int j = i + 1; j < argc; ++j) {
        if (std::strcmp(argv[j], "--or") == 0) {
            argv[j] = nullptr;
            if (j + 1 < argc)
                options->fallback = argv + j + 1;
            break;
        }
    }
    // Frames of 2 to 16384 pixels a side, as the encoder takes them (even sizes).
    return options->display != nullptr && options->fps >= 1 && options->fps <= 120 && options->width >= 2 &&
           options->height >= 2 && options->width <= 16384 && options->height <= 16384 && options->width % 2 == 0 &&
           options->height % 2 == 0 && options->soundWaitMs >= 1;
}

struct Counts
{
    long long written = 0;
    long long repeated = 0;
    long long dropped = 0;
};

void report(const Counts& counts)
{
    char line[128];
    std::snprintf(line, sizeof line, "frames=%lld repeated=%lld dropped=%lld\n", counts.written, counts.repeated,
                  counts.dropped);
    writeLine(line);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fputs("usage: screenrec-guard --display <name> --window <id> --title <text> --program <pid> "
                   "--size <W>x<H> --fps <n> [--sound-wait <ms>] -- <encoder> [<arguments>...] "
                   "[--or <encoder> [<arguments>...]]\n",
                   stderr);
        return 2;
    }
    for (int signalNumber : kGuardedSignals)
        setDisposition(signalNumber, SIG_IGN);
    // A write to an encoder that is gone fails; it does not end the guard.
    setDisposition(SIGPIPE, SIG_IGN);
    if (::pipe2(childExitedPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("screenrec-guard: pipe");
        return 127;
    }
    setDisposition(SIGCHLD, onChildExited);
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

    // The encoders first: their start is the longest part of the recording's start, and the display is
    // opened while they get going.
    int encoderInput = -1;
    const long long encoderStartedUs = nowUs();
    pid_t encoder = startEncoder(options.encoder, &encoderInput);
    if (encoder < 0) {
        std::perror("screenrec-guard: cannot start the encoder");
        return 127;
    }
    char** fallback = options.fallback;
    // The encoder with the silent track, started beside the first and held without frames until the first
    // either takes one (it is then killed) or exits before.
    int heldInput = -1;
    pid_t held = -1;
    if (fallback != nullptr)
        held = startEncoder(fallback, &heldInput, Start::Held);
    const auto dropHeld = [&held, &heldInput] {
        if (held > 0) {
            // Killed before its input is closed, so that it never sees the input end.
            ::kill(held, SIGKILL);
            while (::waitpid(held, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        held = -1;
        if (heldInput >= 0)
            ::close(heldInput);
        heldInput = -1;
    };

    WindowGrabber grabber;
    grabber.setProgram(uint32_t(options.program));
    const bool displayOpen = grabber.open(options.display, uint32_t(options.window), options.title, options.width,
                                          options.height);
    if (!displayOpen)
        std::fprintf(stderr, "screenrec-guard: cannot open display %s\n", options.display);
    else if (options.window != 0 && !grabber.composited())
        std::fputs("screenrec-guard: the X server has no Composite extension: the window is not grabbed\n", stderr);

    const size_t frameBytes = grabber.frameBytes();
    const long long frameUs = 1000000 / options.fps;
    const long long maxBacklog = (long long)kMaxBacklogSeconds * options.fps;

    Counts counts;
    bool started = false;   // the encoder took its first whole frame
    bool finishing = false; // the stop came (or the program is gone)
    bool inputOpen = true;
    // The frame under way: how much of it is written, and whether it repeats the one before.
    size_t offset = 0;
    bool writing = false;
    bool repeat = false;
    unsigned long long bytesWritten = 0;
    // The clock: frames are due from startUs on, one each frameUs; due counts those accounted for.
    long long startUs = nowUs();
    long long due = 0;
    long long owed = 0;
    long long nextReportMs = 0;

    // The same recording with a silent sound track in place of the encoder, which is gone: the held
    // encoder (or, where it ended, a new one), its clock started again.
    const auto switchToSilent = [&] {
        writeLine("sound_input_failed\n");
        if (encoderInput >= 0)
            ::close(encoderInput);
        encoderInput = -1;
        if (held > 0) {
            encoder = held;
            encoderInput = heldInput;
            announce(encoder);
            held = -1;
            heldInput = -1;
        } else {
            encoder = startEncoder(fallback, &encoderInput);
        }
        fallback = nullptr;
        if (encoder < 0)
            return false;
        writing = false;
        offset = 0;
        bytesWritten = 0;
        counts = Counts();
        due = 0;
        owed = 0;
        startUs = nowUs();
        return true;
    };

    for (;;) {
        const long long now = nowUs();
        if (!started && !finishing && fallback != nullptr && encoderInput >= 0 &&
            now - encoderStartedUs >= options.soundWaitMs * 1000) {
            int queued = 0;
            const bool tookNothing = bytesWritten == 0 || (::ioctl(encoderInput, FIONREAD, &queued) == 0 &&
                                                           (unsigned long long)queued >= bytesWritten);
            if (tookNothing) {
                // Still opening its sound input: ended before it could open its file, and reaped here so
                // that its exit is not taken for the silent encoder's.
                char line[64];
                std::snprintf(line, sizeof line, "sound_input_waited_ms=%lld\n", options.soundWaitMs);
                writeLine(line);
                ::kill(encoder, SIGKILL);
                while (::waitpid(encoder, nullptr, 0) < 0 && errno == EINTR) {
                }
                if (!switchToSilent())
                    return 127;
                continue;
            }
        }
        if (!finishing && encoderInput >= 0) {
            if (!started && !writing && due == 0) {
                // The first frame, written at once.
                due = 1;
                owed = 1;
            } else if (started) {
                const long long dueNow = (now - startUs) / frameUs + 1;
                if (dueNow > due) {
                    owed += dueNow - due;
                    due = dueNow;
                }
                if (owed > maxBacklog) {
                    counts.dropped += owed - maxBacklog;
                    owed = maxBacklog;
                }
            }
            if (!writing && owed > 0) {
                --owed;
                // Behind, the frames owed repeat the one before (the encoder catches up sooner); the
                // last of them is a new picture.
                repeat = counts.written > 0 || started;
                if (owed == 0 || !started) {
                    const bool fresh =
                        displayOpen && grabber.grab(now / 1000) == WindowGrabber::Picture::Fresh;
                    repeat = !fresh && counts.written > 0;
                }
                writing = true;
                offset = 0;
            }
        }
        if (finishing && !writing && encoderInput >= 0) {
            // The frame under way is whole: the encoder's input ends, once.
            counts.dropped += owed;
            owed = 0;
            ::close(encoderInput);
            encoderInput = -1;
        }

        int timeoutMs = -1;
        if (!finishing && encoderInput >= 0) {
            if (!started) {
                // Whether the encoder has taken the first frame shows only in the pipe's fill.
                timeoutMs = 10;
            } else if (!writing) {
                const long long nextUs = startUs + due * frameUs;
                timeoutMs = int(std::max(0LL, (nextUs - now + 999) / 1000));
            } else {
                // Ticks that pass while the encoder is behind are counted on the next turn.
                timeoutMs = int(std::max(1LL, frameUs / 1000));
            }
        }
        if (started && !finishing) {
            const long long ms = now / 1000;
            if (ms >= nextReportMs) {
                report(counts);
                nextReportMs = ms + kReportIntervalMs;
            }
            const long long untilReport = nextReportMs - ms;
            timeoutMs = timeoutMs < 0 ? int(untilReport) : std::min(timeoutMs, int(untilReport));
        }

        struct pollfd fds[3] = {{childExitedPipe[0], POLLIN, 0},
                                {inputOpen ? STDIN_FILENO : -1, POLLIN, 0},
                                {writing ? encoderInput : -1, POLLOUT, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[0].revents != 0) {
            char drain[16];
            while (::read(childExitedPipe[0], drain, sizeof drain) > 0) {
            }
            if (held > 0 && ::waitpid(held, nullptr, WNOHANG) == held) {
                // The held encoder ended by itself: where it is needed, it is started again.
                held = -1;
                ::close(heldInput);
                heldInput = -1;
            }
            int status = 0;
            const pid_t ended = ::waitpid(encoder, &status, WNOHANG);
            if (ended == encoder) {
                if (!started && !finishing && fallback != nullptr) {
                    // It could not open its sound input (or anything else).
                    if (!switchToSilent())
                        return 127;
                    continue;
                }
                dropHeld();
                if (encoderInput >= 0) {
                    counts.dropped += owed;
                    ::close(encoderInput);
                }
                report(counts);
                endAs(status);
            }
        }
        if (ready > 0 && fds[1].revents != 0) {
            char buffer[4096];
            // A few reads a turn: a program that writes without end does not hold up the frames.
            for (int reads = 0; reads < 16; ++reads) {
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got > 0) {
                    if (std::memchr(buffer, 'q', size_t(got)) != nullptr)
                        finishing = true;
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // The input ended: the program closed it, or is gone.
                    inputOpen = false;
                    finishing = true;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                break;
            }
        }
        if (writing && encoderInput >= 0) {
            // The frame is not grabbed again before it is written whole.
            const ssize_t n = ::write(encoderInput, grabber.frame() + offset, frameBytes - offset);
            if (n > 0) {
                offset += size_t(n);
                bytesWritten += (unsigned long long)n;
                if (offset == frameBytes) {
                    writing = false;
                    ++counts.written;
                    if (repeat)
                        ++counts.repeated;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The encoder closed its input (or is gone): nothing more to write; its end is awaited.
                ::close(encoderInput);
                encoderInput = -1;
                writing = false;
            }
        }
        if (!started && encoderInput >= 0 && bytesWritten >= frameBytes) {
            int queued = 0;
            if (::ioctl(encoderInput, FIONREAD, &queued) == 0 && bytesWritten - (unsigned long long)queued >= frameBytes) {
                started = true;
                // Its sound input opened: the encoder held in its place is not needed.
                dropHeld();
                // The clock starts with the first frame the encoder took: the sound starts there too.
                startUs = nowUs();
                due = 1;
                owed = 0;
                // The count first, so that whoever reads "recording" has it.
                report(counts);
                writeLine("recording\n");
                nextReportMs = startUs / 1000 + kReportIntervalMs;
            }
        }
    }
    dropHeld();
    int status = 0;
    while (::waitpid(encoder, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    endAs(status);
}
