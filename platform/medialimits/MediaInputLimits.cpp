#include "MediaInputLimits.h"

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

int MediaInputLimits::open(AVFormatContext** context, const char* path)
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
    const int result = openFile(context, fd);
    ::close(fd);
    return result;
}

int MediaInputLimits::openFile(AVFormatContext** context, int fd, const AVInputFormat* format,
                               const AVIOInterruptCB* interrupt)
{
    const auto fail = [context](int error) {
        if (*context != nullptr)
            avformat_free_context(*context);
        *context = nullptr;
        return error;
    };
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return fail(AVERROR(errno));
    // A FIFO would wait for a writer, a device never end.
    if (!S_ISREG(status.st_mode))
        return fail(AVERROR(EINVAL));
    if (format != nullptr && !isAllowedFormat(format->name))
        return fail(AVERROR(EINVAL));
    if (!MediaSampleTables::fitFile(fd))
        return fail(AVERROR_INVALIDDATA);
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
