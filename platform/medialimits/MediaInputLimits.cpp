#include "MediaInputLimits.h"

#include "MediaJudge.h"
#include "MediaSampleTables.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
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

int MediaInputLimits::open(AVFormatContext** context, const char* path, const AVIOInterruptCB* interrupt,
                           std::string* refusal)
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
    const int result = openFile(context, fd, nullptr, interrupt, refusal);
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
            MediaJudge::judgeShared(fd, status, MediaJudge::Kind::Medium, format != nullptr ? format->name : nullptr,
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

namespace {

// The judge's file, read in place: the program shares its offset, which is never moved (pread).
struct InPlaceFile
{
    int fd = -1;
    int64_t sizeBytes = 0;
    int64_t at = 0;
};

// As FFmpeg's file protocol reads and seeks, but on the descriptor itself.
int readInPlace(void* opaque, uint8_t* buffer, int bytes)
{
    InPlaceFile* file = static_cast<InPlaceFile*>(opaque);
    ssize_t got;
    do {
        got = ::pread(file->fd, buffer, size_t(bytes), off_t(file->at));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return AVERROR(errno);
    if (got == 0)
        return AVERROR_EOF;
    file->at += got;
    return int(got);
}

int64_t seekInPlace(void* opaque, int64_t offset, int whence)
{
    InPlaceFile* file = static_cast<InPlaceFile*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return file->sizeBytes;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += file->at;
        break;
    case SEEK_END:
        offset += file->sizeBytes;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    file->at = offset;
    return offset;
}

// The buffer size of FFmpeg's file protocol, so the demuxer meets the same reads.
constexpr int kInPlaceBufferBytes = 32768;

void freeInPlace(AVIOContext** io)
{
    if (*io == nullptr)
        return;
    av_freep(&(*io)->opaque);
    av_freep(&(*io)->buffer);
    avio_context_free(io);
}

// openUnjudged(), reading the file through /proc/self/fd or, inPlace, through fd itself. status: what
// fstat(fd) says, when the caller has just asked (null: asked here).
int openChecked(AVFormatContext** context, int fd, const struct stat* known, const AVInputFormat* format,
                const AVIOInterruptCB* interrupt, std::string* refusal, bool inPlace, bool* costly = nullptr)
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
    if (known != nullptr)
        status = *known;
    else if (::fstat(fd, &status) != 0)
        return fail(AVERROR(errno), "unreadable");
    // A FIFO would wait for a writer, a device never end.
    if (!S_ISREG(status.st_mode))
        return fail(AVERROR(EINVAL), "not a plain file");
    if (format != nullptr && !MediaInputLimits::isAllowedFormat(format->name))
        return fail(AVERROR(EINVAL), "not an allowed format");
    const char* why = nullptr;
    if (!MediaSampleTables::fitFile(fd, int64_t(status.st_size), &why)) {
        if (costly != nullptr)
            *costly = true;
        return fail(AVERROR_INVALIDDATA, why != nullptr ? why : "its sample tables name more than its bytes hold");
    }
    if (*context == nullptr) {
        *context = avformat_alloc_context();
        if (*context == nullptr)
            return AVERROR(ENOMEM);
    }
    if (interrupt != nullptr)
        (*context)->interrupt_callback = *interrupt;
    AVIOContext* io = nullptr;
    if (inPlace) {
        InPlaceFile* file = static_cast<InPlaceFile*>(av_mallocz(sizeof(InPlaceFile)));
        unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kInPlaceBufferBytes));
        if (file != nullptr && buffer != nullptr) {
            file->fd = fd;
            file->sizeBytes = int64_t(status.st_size);
            io = avio_alloc_context(buffer, kInPlaceBufferBytes, 0, file, readInPlace, nullptr, seekInPlace);
        }
        if (io == nullptr) {
            av_free(file);
            av_free(buffer);
            return fail(AVERROR(ENOMEM), "out of memory");
        }
        (*context)->pb = io;
    }

    AVDictionary* options = nullptr;
    MediaInputLimits::addTo(&options);
    // The open file itself: a name put in its place meanwhile is never read. (In place, the name is
    // only what the input is called: the demuxers see the same name either way.)
    const std::string url = "file:/proc/self/fd/" + std::to_string(fd);
    int result = avformat_open_input(context, url.c_str(), format, &options);
    av_dict_free(&options); // what is left is what the chosen demuxer does not have
    if (result < 0) {
        freeInPlace(&io); // the context was freed and set to null; an I/O context of ours is not
        return result;
    }
    // FFmpeg checks the list itself; the check here keeps the rule if an FFmpeg build ever does not.
    if (!MediaInputLimits::isAllowedFormat((*context)->iformat != nullptr ? (*context)->iformat->name : nullptr)) {
        avformat_close_input(context);
        freeInPlace(&io);
        result = AVERROR_INVALIDDATA;
    }
    return result;
}

} // namespace

int MediaInputLimits::openUnjudged(AVFormatContext** context, int fd, const AVInputFormat* format,
                                   const AVIOInterruptCB* interrupt, std::string* refusal)
{
    return openChecked(context, fd, nullptr, format, interrupt, refusal, false);
}

int MediaInputLimits::openUnjudgedInPlace(AVFormatContext** context, int fd, const struct stat& status,
                                          const AVInputFormat* format, std::string* refusal, bool* tablesOverfull)
{
    return openChecked(context, fd, &status, format, nullptr, refusal, true, tablesOverfull);
}

void MediaInputLimits::closeInPlace(AVFormatContext** context)
{
    if (*context == nullptr)
        return;
    // A context's own I/O context is left open by avformat_close_input().
    AVIOContext* io = (*context)->pb;
    avformat_close_input(context);
    freeInPlace(&io);
}
