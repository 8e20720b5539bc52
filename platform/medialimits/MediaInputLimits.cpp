#include "MediaInputLimits.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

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
    AVDictionary* options = nullptr;
    addTo(&options);
    const std::string url = std::string("file:") + (path != nullptr ? path : "");
    int result = avformat_open_input(context, url.c_str(), nullptr, &options);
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
