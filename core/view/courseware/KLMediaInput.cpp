#include "KLMediaInput.h"

#include <QByteArray>
#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

namespace {

// Containers that carry their media inside themselves. Left out on purpose: hls, dash, concat and every
// other format that reads further files or addresses named in the file, and raw image or stream readers
// that take a file name as a pattern.
constexpr const char* kAllowedFormats = "mov,matroska,mpegts,mpeg,avi,flv,mp3,aac,wav,ogg,flac,nut";

} // namespace

const char* KLMediaInput::formatAllowList()
{
    return kAllowedFormats;
}

bool KLMediaInput::isAllowedFormat(const char* demuxerName)
{
    return demuxerName != nullptr && av_match_list(demuxerName, kAllowedFormats, ',') > 0;
}

QString KLMediaInput::fileUrl(const QString& path)
{
    return QStringLiteral("file:") + path;
}

int KLMediaInput::open(AVFormatContext** context, const QString& path)
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAllowedFormats, 0);
    const QByteArray url = QFile::encodeName(fileUrl(path));
    int result = avformat_open_input(context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0)
        return result; // the context was freed and set to null
    // FFmpeg checks the list itself; the check here keeps the rule if an FFmpeg build ever does not.
    if (!isAllowedFormat((*context)->iformat != nullptr ? (*context)->iformat->name : nullptr)) {
        avformat_close_input(context);
        result = AVERROR_INVALIDDATA;
    }
    return result;
}

QStringList KLMediaInput::toolInputArguments(const QString& path)
{
    return {QStringLiteral("-protocol_whitelist"), QStringLiteral("file"), QStringLiteral("-format_whitelist"),
            QString::fromLatin1(kAllowedFormats),  QStringLiteral("-i"),   fileUrl(path)};
}
