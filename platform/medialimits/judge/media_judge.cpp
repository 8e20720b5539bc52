// media-judge: opens untrusted media files as the program's readers do (FFmpeg, and for a page medium
// also the page's player, GStreamer), under limits, and says of each whether it opened within them. Run
// by MediaJudge (MediaJudge.h), never by hand: its standard input is a sequenced-packet socket on which
// each request is one message carrying the file as a descriptor (SCM_RIGHTS) and, as bytes, the kind
// ('m' a medium, 'p' a page medium, 'r' a recording), the request's number (eight hexadecimal digits)
// and an optional demuxer name. Requests are answered in the order
// they come, each with one message: "A<number><ms><demuxer>" allowed, "R<number><ms><reason>" refused,
// "L<number><ms><reason>" refused for what it costs; <number> is the request's, <ms> the processor
// time this process has taken so far in milliseconds (eight hexadecimal digits), from which the program
// charges the next file with what it runs. "ready" is sent once at the start.
//
// The limits: --memory-bytes of data for the whole process (RLIMIT_DATA: a reader that needs more
// fails its allocation, and the file is refused; every failed allocation is counted; GLib aborts on
// one, which ends the process), and --cpu-ms of processor time per file, all its readers together (a
// profiling timer, which counts every thread, and whose signal ends the process; the parent sees it and
// refuses the file). The parent holds each file to a limit of running of its own and kills this process when it
// runs out. Built without sanitizers, whose shadow memory and allocator would not fit the limit nor let
// it count.
#include "MediaInputLimits.h"
#include "MediaJudge.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <gst/gst.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Every allocation is counted as it fails: FFmpeg goes on where some fail (a keyframe table of an FLV
// file it cannot allocate is only logged), while a reader without the limit gets the memory and pays
// for it. A file that made any allocation fail here is refused.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

// Exported whatever the build's default visibility, so that the libraries' calls come here.
#define JUDGE_EXPORT __attribute__((visibility("default")))

namespace {
volatile bool allocationFailed = false;

void* counted(void* pointer, size_t size)
{
    if (pointer == nullptr && size > 0)
        allocationFailed = true;
    return pointer;
}
} // namespace

extern "C" {
JUDGE_EXPORT void* malloc(size_t size)
{
    return counted(__libc_malloc(size), size);
}
JUDGE_EXPORT void* calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size), count != 0 && size != 0 ? 1 : 0);
}
JUDGE_EXPORT void* realloc(void* pointer, size_t size)
{
    return counted(__libc_realloc(pointer, size), size);
}
JUDGE_EXPORT int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* pointer = counted(__libc_memalign(alignment, size), size);
    if (pointer == nullptr && size > 0)
        return ENOMEM;
    *out = pointer;
    return 0;
}
JUDGE_EXPORT void* aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size), size);
}
JUDGE_EXPORT void* memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size), size);
}
}

namespace {

int64_t memoryBytes = 256LL * 1024 * 1024;
int cpuMs = 2000;

struct Answer
{
    char kind; // 'A', 'R', 'L'
    std::string text;
};

std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

Answer refusedFor(int error, const std::string& what)
{
    if (error == AVERROR(ENOMEM))
        return {'L', what + ": needs more than " + std::to_string(memoryBytes / (1024 * 1024)) + " MB"};
    return {'R', what + ": " + errorText(error)};
}

// An input opened in place (MediaInputLimits::openUnjudgedInPlace): FFmpeg reads the descriptor the
// program sent, never the file opened again by a name.
struct Input
{
    AVFormatContext* context = nullptr;
    ~Input() { MediaInputLimits::closeInPlace(&context); }
};

// Reads every stream's index through, as a reader that seeks does.
void readIndex(AVFormatContext* context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const int entries = avformat_index_get_entries_count(context->streams[i]);
        if (entries > 0)
            avformat_index_get_entry(context->streams[i], entries - 1);
    }
}

// A medium of a package or materials folder: opened under the limits, its stream information found.
Answer judgeMedium(int fd, const AVInputFormat* format)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return {'R', "cannot be looked at"};
    Input input;
    std::string why;
    bool overfull = false;
    const int opened = MediaInputLimits::openUnjudgedInPlace(&input.context, fd, status, format, &why, &overfull);
    if (opened < 0) {
        if (opened == AVERROR(ENOMEM))
            return refusedFor(opened, "opening it");
        // Refused unopened for what the tables say opening it would cost: a reader that opens it all the
        // same (a tool's FFmpeg) pays that cost, so the refusal is one for cost.
        if (overfull)
            return {'L', why};
        return {'R', why.empty() ? "not a self-contained medium of an allowed format: " + errorText(opened) : why};
    }
    const int found = avformat_find_stream_info(input.context, nullptr);
    if (found == AVERROR(ENOMEM))
        return refusedFor(found, "finding its streams");
    readIndex(input.context);
    return {'A', input.context->iformat->name};
}

// A class recording: an MP4 with its index read, at least one stream, a video track, a length, and
// every sample the index names inside the file.
Answer judgeRecording(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return {'R', "cannot be looked at"};
    const int64_t sizeBytes = int64_t(status.st_size);
    static const AVInputFormat* const mp4 = av_find_input_format("mp4");
    if (mp4 == nullptr)
        return {'R', "no MP4 reader"};
    Input input;
    std::string why;
    const int opened = MediaInputLimits::openUnjudgedInPlace(&input.context, fd, status, mp4, &why);
    if (opened == AVERROR(ENOMEM))
        return refusedFor(opened, "opening it");
    if (opened < 0 || input.context == nullptr)
        return {'R', "not a readable MP4: " + (why.empty() ? errorText(opened) : why)};
    if (input.context->nb_streams == 0)
        return {'R', "no tracks"};
    double durationS = input.context->duration > 0 ? double(input.context->duration) / AV_TIME_BASE : 0.0;
    bool indexed = false;
    bool video = false;
    for (unsigned i = 0; i < input.context->nb_streams; ++i) {
        AVStream* stream = input.context->streams[i];
        if (stream->codecpar != nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
            video = true;
        if (stream->duration > 0 && stream->time_base.den > 0 &&
            double(stream->duration) * av_q2d(stream->time_base) > durationS)
            durationS = double(stream->duration) * av_q2d(stream->time_base);
        const int entries = avformat_index_get_entries_count(stream);
        if (entries <= 0)
            continue;
        const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1);
        // The index of a file cut short names samples beyond its end.
        if (last == nullptr || last->pos < 0)
            return {'R', "damaged: its index names no place for its last sample"};
        if (last->pos + last->size > sizeBytes)
            return {'R', "cut short: its index names samples up to byte " + std::to_string(last->pos + last->size) +
                             ", the file ends at " + std::to_string(sizeBytes)};
        indexed = true;
    }
    if (!indexed)
        return {'R', "no samples in its index"};
    if (!(durationS > 0.0))
        return {'R', "no length"};
    if (!video)
        return {'R', "no video track"};
    // Its stream information is not looked for: the recordings page's player finds it, and the judge
    // judges that opening (as a medium) when the recording is played. Whether it is whole, and what
    // opening its index costs, is all the recovery asks, for thousands of files at a start.
    return {'A', input.context->iformat->name};
}

// The page's player: Qt Multimedia's GStreamer playbin, given the file by a name bound to the open file
// (/proc/self/fd/N), taken to PAUSED, where each sink holds its first buffer (the preroll). Its sinks
// here take raw pictures and sound, as the player's do, so the same decoders are put in; they render
// nothing. Whatever happens on the way (an error, a format no plugin reads) ends the opening: only what
// it cost up to there is judged, by the limits.
bool playerStarted = false;

// Threads' stacks count in the data limit, and GStreamer starts several per medium (the demuxer's, a
// queue's for each stream, the decoders' own: one per processor for some). Every thread started here
// has this much, where the C library's default is the stack limit (8 MB): some 20 threads would
// take the limit's worth of address space, though they use a few tens of KB each.
constexpr size_t kThreadStackBytes = 1024 * 1024;

// Started before the first request: the plugins' registry and the plugins every medium needs are
// loaded with no file's time counted.
void startPlayer()
{
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        g_clear_error(&error);
        return;
    }
    for (const char* name : {"coreelements", "playback", "typefindfunctions", "isomp4", "libav", "audioconvert",
                             "audioresample", "videoconvertscale", "volume"}) {
        if (GstPlugin* plugin = gst_plugin_load_by_name(name))
            gst_object_unref(plugin);
    }
    playerStarted = true;
}

// A sink of what the player's outputs take, which renders nothing.
GstElement* nowhereSink(const char* caps)
{
    GError* error = nullptr;
    const std::string description = std::string("capsfilter caps=") + caps + " ! fakesink";
    GstElement* sink = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    g_clear_error(&error);
    return sink;
}

int64_t monotonicMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether every thread of this process but the calling one sleeps (waits on a lock, a condition or a
// timer): none runs, waits for a processor or reads the disk. On a loaded machine a thread that waits
// for a processor is runnable, not asleep.
bool othersAsleep()
{
    const pid_t self = pid_t(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool asleep = true;
    while (struct dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || std::atoi(entry->d_name) == self)
            continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // ended meanwhile
        char text[512];
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        // "tid (name) state ...": the name may hold anything, the state follows its last ')'.
        const char* afterName = std::strrchr(text, ')');
        if (afterName == nullptr || afterName[1] != ' ' || afterName[2] != 'S') {
            asleep = false;
            break;
        }
    }
    ::closedir(tasks);
    return asleep;
}

// How long every thread of the pipeline must have slept before it is taken as waiting for good.
constexpr int64_t kAsleepMs = 300;

Answer judgeAsPlayer(int fd)
{
    if (!playerStarted)
        return {'R', "no GStreamer here to open it as the player does"};
    GstElement* playbin = gst_element_factory_make("playbin", nullptr);
    GstElement* video = nowhereSink("video/x-raw");
    GstElement* audio = nowhereSink("audio/x-raw");
    if (playbin == nullptr || video == nullptr || audio == nullptr) {
        for (GstElement* made : {playbin, video, audio}) {
            if (made != nullptr)
                gst_object_unref(gst_object_ref_sink(made));
        }
        return {'R', "no GStreamer player here to open it with"};
    }
    const std::string uri = "file:///proc/self/fd/" + std::to_string(fd);
    g_object_set(playbin, "uri", uri.c_str(), "video-sink", video, "audio-sink", audio, nullptr);
    GstBus* bus = gst_element_get_bus(playbin);
    if (gst_element_set_state(playbin, GST_STATE_PAUSED) == GST_STATE_CHANGE_ASYNC) {
        // Until it has prerolled or failed; the limits end it otherwise. A failure does not always come
        // as a message on the bus (playbin keeps an error of its decoding bin to itself): the state it is
        // in says. At times such a failure leaves it waiting for good instead, every thread of it
        // asleep: a pipeline that waits without running costs nothing more, and the player fails on it
        // as soon (its own open timeout).
        int64_t idleSinceMs = -1;
        for (;;) {
            GstMessage* message = gst_bus_timed_pop_filtered(
                bus, 10 * GST_MSECOND, GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
            if (message == nullptr) {
                if (gst_element_get_state(playbin, nullptr, nullptr, 0) != GST_STATE_CHANGE_ASYNC)
                    break;
                if (!othersAsleep()) {
                    idleSinceMs = -1;
                } else if (idleSinceMs < 0) {
                    idleSinceMs = monotonicMs();
                } else if (monotonicMs() - idleSinceMs >= kAsleepMs) {
                    break;
                }
                continue;
            }
            const bool done =
                GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(playbin);
            gst_message_unref(message);
            if (done)
                break;
        }
    }
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(playbin);
    // Opened, or failed within the limits: the player fails on it as soon.
    return {'A', ""};
}

// The processor time this file may take from now: the timer's signal ends the process.
void armCpuTimer()
{
    struct itimerval timer = {};
    timer.it_value.tv_sec = cpuMs / 1000;
    timer.it_value.tv_usec = (cpuMs % 1000) * 1000;
    ::setitimer(ITIMER_PROF, &timer, nullptr);
}

void disarmCpuTimer()
{
    struct itimerval timer = {};
    ::setitimer(ITIMER_PROF, &timer, nullptr);
}

// The processor time this process has taken so far, in milliseconds.
int64_t usedCpuMs()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return (int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 +
           (int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) / 1000;
}

// As a backstop to the timer: the kernel's own limit, a whole second beyond it from now (usedMs: the
// processor time taken so far). Set again only when that moves it.
void setCpuLimit(int64_t usedMs)
{
    static rlim_t maximum = 0;
    static rlim_t set = 0;
    if (maximum == 0) {
        struct rlimit limit = {};
        if (::getrlimit(RLIMIT_CPU, &limit) != 0)
            return;
        maximum = limit.rlim_max;
    }
    const rlim_t usedS = rlim_t(usedMs / 1000 + 1);
    rlim_t wanted = usedS + rlim_t((cpuMs + 999) / 1000) + 1;
    if (maximum != RLIM_INFINITY && wanted > maximum)
        wanted = maximum;
    if (wanted == set)
        return;
    struct rlimit limit = {wanted, maximum};
    if (::setrlimit(RLIMIT_CPU, &limit) == 0)
        set = wanted;
}

bool send(const Answer& answer, const std::string& number, int64_t usedMs)
{
    std::string message(1, answer.kind);
    message += number;
    message += MediaJudge::wireField(uint32_t(usedMs));
    message += answer.text.substr(0, 1000);
    ssize_t sent;
    do {
        sent = ::send(0, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(message.size());
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--memory-bytes") == 0)
            memoryBytes = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--cpu-ms") == 0)
            cpuMs = std::atoi(argv[i + 1]);
    }
    if (memoryBytes <= 0 || cpuMs <= 0)
        return 2;
    av_log_set_level(AV_LOG_QUIET);
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // The data limit counts what a reader allocates (heap, anonymous mappings, thread stacks), not the
    // address space of FFmpeg's hundred-odd libraries (some 190 MB, none of it the file's doing).
    struct rlimit memory = {rlim_t(memoryBytes), rlim_t(memoryBytes)};
    if (::setrlimit(RLIMIT_DATA, &memory) != 0)
        return 3;
    startPlayer();
    const char ready[] = "ready";
    if (::send(0, ready, 5, MSG_NOSIGNAL) != 5)
        return 0;
    int64_t usedMs = usedCpuMs();

    for (;;) {
        char request[256];
        struct iovec part = {request, sizeof request - 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got;
        do {
            got = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return 0; // the program is gone
        int fd = -1;
        for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        }
        request[got] = '\0';
        // A request without its number is answered with one that names no request.
        constexpr size_t kField = MediaJudge::kWireFieldChars;
        const std::string number = size_t(got) > kField ? std::string(request + 1, kField) : std::string(kField, 'x');
        if (fd < 0 || size_t(got) <= kField) {
            if (fd >= 0)
                ::close(fd);
            if (!send({'R', "no file"}, number, usedMs))
                return 0;
            continue;
        }
        const char kind = request[0];
        const char* formatName = request + 1 + kField;
        // The demuxer asked for last, found again only when another is asked for.
        static std::string lastName;
        static const AVInputFormat* lastFormat = nullptr;
        if (*formatName != '\0' && lastName != formatName) {
            lastFormat = av_find_input_format(formatName);
            lastName = formatName;
        }
        const AVInputFormat* format = *formatName != '\0' ? lastFormat : nullptr;
        Answer answer;
        if (*formatName != '\0' && format == nullptr) {
            answer = {'R', "no such reader"};
        } else {
            setCpuLimit(usedMs);
            allocationFailed = false;
            armCpuTimer();
            answer = kind == 'r' ? judgeRecording(fd) : judgeMedium(fd, format);
            // A page medium is opened by FFmpeg's readers and then by the player, the two within the one
            // file's limits: its check costs no more than any other file's.
            if (kind == 'p' && answer.kind == 'A' && !allocationFailed) {
                const Answer played = judgeAsPlayer(fd);
                if (played.kind != 'A')
                    answer = played;
            }
            disarmCpuTimer();
            usedMs = usedCpuMs();
            if (allocationFailed)
                answer = {'L', "opening it needs more than " + std::to_string(memoryBytes / (1024 * 1024)) + " MB"};
        }
        ::close(fd);
        if (!send(answer, number, usedMs))
            return 0;
    }
}
