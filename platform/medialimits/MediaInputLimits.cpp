#include "MediaInputLimits.h"

#include "MediaJudge.h"
#include "MediaSampleTables.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Containers that carry their media inside themselves. Left out on purpose: hls, dash, concat and every
// other format that reads further files or addresses named in the file, and raw image or stream readers
// that take a file name as a pattern.
constexpr const char* kAllowedFormats = "mov,matroska,mpegts,mpeg,avi,flv,mp3,aac,wav,ogg,flac,nut";

} // namespace

const char* MediaInputLimits::formatAllowList()
{
    return kAllowedFormats;
}

bool MediaInputLimits::isAllowedFormat(const char* demuxerName)
{
    return demuxerName != nullptr && av_match_list(demuxerName, kAllowedFormats, ',') > 0;
}

void MediaInputLimits::addTo(AVDictionary** options)
{
    av_dict_set(options, "protocol_whitelist", "file", 0);
    av_dict_set(options, "format_whitelist", kAllowedFormats, 0);
    // Options of the QuickTime demuxer; both are off by default, and stay off whatever the default.
    av_dict_set(options, "enable_drefs", "0", 0);
    av_dict_set(options, "use_absolute_path", "0", 0);
}

int MediaInputLimits::open(AVFormatContext** context, const char* path, const AVIOInterruptCB* interrupt)
{
    int fd;
    do {
        fd = ::open(path != nullptr ? path : "", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = AVERROR(errno);
        if (*context != nullptr)
            avformat_free_context(*context);
        *context = nullptr;
        return error;
    }
    const int result = openFile(context, fd, nullptr, interrupt);
    ::close(fd);
    return result;
}

namespace {

int askInterrupt(const AVIOInterruptCB* interrupt)
{
    return interrupt != nullptr && interrupt->callback != nullptr ? interrupt->callback(interrupt->opaque) : 0;
}

} // namespace

int MediaInputLimits::openFile(AVFormatContext** context, int fd, const AVInputFormat* format,
                               const AVIOInterruptCB* interrupt, std::string* refusal)
{
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (format == nullptr || isAllowedFormat(format->name))) {
        // The child checks the sample tables first too (openUnjudged), then opens the file.
        const MediaJudge::Verdict verdict =
            MediaJudge::judgeShared(fd, MediaJudge::Kind::Medium, format != nullptr ? format->name : nullptr,
                                    [interrupt] { return askInterrupt(interrupt) != 0; });
        if (!verdict.allowed) {
            if (refusal != nullptr)
                *refusal = verdict.reason;
            if (*context != nullptr)
                avformat_free_context(*context);
            *context = nullptr;
            return verdict.stopped ? AVERROR_EXIT : AVERROR_INVALIDDATA;
        }
    }
    return openUnjudged(context, fd, format, interrupt, refusal);
}

int MediaInputLimits::openUnjudged(AVFormatContext** context, int fd, const AVInputFormat* format,
                                   const AVIOInterruptCB* interrupt, std::string* refusal)
{
    const auto fail = [context, refusal](int error, const char* why) {
        if (*context != nullptr)
            avformat_free_context(*context);
        *context = nullptr;
        if (refusal != nullptr)
            *refusal = why;
        return error;
    };
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return fail(AVERROR(errno), "unreadable");
    // A FIFO would wait for a writer, a device never end.
    if (!S_ISREG(status.st_mode))
        return fail(AVERROR(EINVAL), "not a plain file");
    if (format != nullptr && !isAllowedFormat(format->name))
        return fail(AVERROR(EINVAL), "not an allowed format");
    const char* why = nullptr;
    if (!MediaSampleTables::fitFile(fd, &why))
        return fail(AVERROR_INVALIDDATA, why != nullptr ? why : "its sample tables name more than its bytes hold");
    if (*context == nullptr) {
        *context = avformat_alloc_context();
        if (*context == nullptr)
            return AVERROR(ENOMEM);
    }
    if (interrupt != nullptr)
        (*context)->interrupt_callback = *interrupt;

    AVDictionary* options = nullptr;
    addTo(&options);
    // The open file itself: a name put in its place meanwhile is never read.
    const std::string url = "file:/proc/self/fd/" + std::to_string(fd);
    int result = avformat_open_input(context, url.c_str(), format, &options);
    av_dict_free(&options); // what is left is what the chosen demuxer does not have
    if (result < 0)
        return result; // the context was freed and set to null
    // FFmpeg checks the list itself; the check here keeps the rule if an FFmpeg build ever does not.
    if (!isAllowedFormat((*context)->iformat != nullptr ? (*context)->iformat->name : nullptr)) {
        avformat_close_input(context);
        result = AVERROR_INVALIDDATA;
    }
    return result;
}
