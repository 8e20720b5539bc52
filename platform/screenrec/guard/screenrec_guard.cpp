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
// I420: a plane of Y, then planes of U and V at half the size each way) that the guard writes at <n> frames a second by
// its own clock: each frame the window's picture of that moment (see WindowGrabber), or the one before where it had
// none in time (the window not shown, the display lost, the encoder or the machine behind). So the
// picture track lasts as long as the recording ran whatever the window does. The encoder's standard
// output goes to its standard error; the guard's standard output has the guard's lines only:
// - "encoder_pid=<pid>" before the encoder can run;
// - "recording" once the encoder has taken its first whole frame (it has opened all its inputs: an
//   encoder that cannot open its sound input exits before);
// - "frames=<n> repeated=<r> dropped=<d>" twice a second while recording and once at the end: frames
//   written to the encoder, of those copies of the frame before, and frames left out (an encoder so far
//   behind that a backlog of more than kMaxBacklogSeconds built up, or what is still owed kOwedAtStopUs
//   after the stop);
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
// under way, write the frames due until then that the encoder was behind on (repeats of the last
// picture, for at most kOwedAtStopUs), and close the encoder's input: the encoder's one request to finish
// its file. The guard then waits for the encoder and exits as it did (its exit code, or killed by the same signal); if
// the guard itself is killed, its end of the pipe closes with it, which is the same request.
//
// The encoder keeps every descriptor the guard was started with (the program's lock on the file it
// writes, standard error); the guard's own are closed when the encoder starts.
#include "EncoderGuard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

bool parse(int argc, char** argv, EncoderGuard::Options* options)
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

} // namespace

int main(int argc, char** argv)
{
    EncoderGuard::Options options;
    if (!parse(argc, argv, &options)) {
        std::fputs("usage: screenrec-guard --display <name> --window <id> --title <text> --program <pid> "
                   "--size <W>x<H> --fps <n> [--sound-wait <ms>] -- <encoder> [<arguments>...] "
                   "[--or <encoder> [<arguments>...]]\n",
                   stderr);
        return 2;
    }
    EncoderGuard guard(std::move(options));
    return guard.run();
}
