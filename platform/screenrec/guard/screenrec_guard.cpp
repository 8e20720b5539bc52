// screenrec-guard <encoder> [<arguments>...]
//
// Stands between the recording program and its encoder, so that the encoder is asked to finish its file
// exactly once however the program ends. The library starts it in a session of its own (a terminal's
// Ctrl-C or hang-up reaches the program, not the encoder), with SIGINT, SIGTERM, SIGHUP and SIGQUIT
// ignored, which it keeps so. It runs the encoder as its child and:
// - prints "encoder_pid=<pid>" on its standard output before the encoder can print anything;
// - relays what the program writes on its standard input to the encoder's ("q" asks the encoder to
//   finish its file and exit);
// - when that input ends (the program closed it after its "q", or the program is gone: a pipe's end
//   comes once, when the last process holding it is gone, however many threads the program had) without
//   a "q" relayed, sends the encoder one SIGTERM, on which the encoder finishes the file, then closes
//   the encoder's input;
// - exits as the encoder did (its exit code, or killed by the same signal).
// The encoder is told of the guard's own death (killed) by one SIGTERM from the kernel: the guard has a
// single thread, so the kernel sends it once.
//
// The encoder keeps every descriptor the guard was started with (the program's lock on the file it
// writes, standard output and error); the guard's own are closed when the encoder starts.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int childExitedPipe[2] = {-1, -1};

void onChildExited(int)
{
    const int saved = errno;
    const char byte = 0;
    // Non-blocking: a full pipe already says it.
    [[maybe_unused]] const ssize_t written = ::write(childExitedPipe[1], &byte, 1);
    errno = saved;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void setDisposition(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// In the child: becomes the encoder. Never returns.
[[noreturn]] void runEncoder(char** argv, pid_t guard, int input, int go)
{
    // One SIGTERM when the guard dies, from the kernel; the guard may already be gone.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guard)
        ::_exit(127);
    // Waits until the guard has printed the encoder's process id, so that it comes first.
    char byte = 0;
    while (::read(go, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(go);
    if (::dup2(input, STDIN_FILENO) < 0)
        ::_exit(127);
    ::close(input);
    for (int signalNumber : kGuardedSignals)
        setDisposition(signalNumber, SIG_DFL);
    setDisposition(SIGPIPE, SIG_DFL);
    setDisposition(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "screenrec-guard: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: screenrec-guard <encoder> [<arguments>...]\n", stderr);
        return 2;
    }
    for (int signalNumber : kGuardedSignals)
        setDisposition(signalNumber, SIG_IGN);
    // A write to an encoder that is gone fails; it does not end the guard.
    setDisposition(SIGPIPE, SIG_IGN);
    int toEncoder[2];
    int go[2];
    if (::pipe2(childExitedPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(toEncoder, O_CLOEXEC) != 0 ||
        ::pipe2(go, O_CLOEXEC) != 0) {
        std::perror("screenrec-guard: pipe");
        return 127;
    }
    setDisposition(SIGCHLD, onChildExited);

    const pid_t guard = ::getpid();
    const pid_t encoder = ::fork();
    if (encoder < 0) {
        std::perror("screenrec-guard: fork");
        return 127;
    }
    if (encoder == 0) {
        ::close(toEncoder[1]);
        ::close(go[1]);
        runEncoder(argv + 1, guard, toEncoder[0], go[0]);
    }
    ::close(toEncoder[0]);
    ::close(go[0]);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "encoder_pid=%d\n", int(encoder));
    writeAll(STDOUT_FILENO, line, size_t(length));
    ::close(go[1]);

    int input = STDIN_FILENO;
    int encoderInput = toEncoder[1];
    bool quitRelayed = false;
    for (;;) {
        struct pollfd fds[2] = {{childExitedPipe[0], POLLIN, 0}, {input, POLLIN, 0}};
        const int ready = ::poll(fds, input >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break; // the encoder ended
        if (input < 0 || fds[1].revents == 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(input, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0) {
            quitRelayed = quitRelayed || std::memchr(buffer, 'q', size_t(got)) != nullptr;
            if (encoderInput >= 0 && !writeAll(encoderInput, buffer, size_t(got))) {
                ::close(encoderInput);
                encoderInput = -1;
            }
            continue;
        }
        // The input ended: after the program's "q", or with the program.
        if (!quitRelayed)
            ::kill(encoder, SIGTERM);
        if (encoderInput >= 0)
            ::close(encoderInput);
        encoderInput = -1;
        input = -1;
    }
    int status = 0;
    while (::waitpid(encoder, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    endAs(status);
}
