#include "KLMediaInput.h"

#include "KLUniqueFd.h"
#include "MediaInputLimits.h"
#include "MediaJudge.h"
#include "MediaSampleTables.h"
#include "NamedFileOpen.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QMutex>
#include <QVector>
#include <QtEndian>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

constexpr quint32 fourCc(const char (&name)[5])
{
    return quint32(quint8(name[0])) << 24 | quint32(quint8(name[1])) << 16 | quint32(quint8(name[2])) << 8 |
           quint32(quint8(name[3]));
}

// The boxes on the way from the top of a QuickTime or MP4 file to its tracks' data references. Nothing
// else is entered, so the walk goes at most this deep whatever the file holds.
constexpr quint32 kDrefPath[] = {fourCc("moov"), fourCc("trak"), fourCc("mdia"),
                                 fourCc("minf"), fourCc("dinf"), fourCc("dref")};
constexpr int kDrefLevel = int(std::size(kDrefPath)) - 1;
// A movie whose media are elsewhere: the player is sent on to the file or address it names.
constexpr quint32 kReferenceMovie = fourCc("rmra");
constexpr quint32 kReferenceData = fourCc("rdrf");
// A zlib-compressed movie header: what it holds cannot be seen without inflating it, and a player that
// does may find a reference movie in it.
constexpr quint32 kCompressedMovie = fourCc("cmov");
// A movie header box under another name, which FFmpeg reads as the movie box. Looked into like one, but
// a movie box after it is still the movie box for every other reader.
constexpr quint32 kOtherMovieBox = fourCc("hoov");
// A data reference entry whose media are in this same file.
constexpr quint32 kSelfContained = 0x1;

// Far more than a real file has on the walked path (a few boxes per track) and before its movie box; a
// crafted file cannot make the walks read more headers than this, all ways of reading it together.
constexpr int kMaxBoxes = 20000;
// Real files carry one data reference per track.
constexpr quint32 kMaxReferences = 64;
// Tags a demuxer skips, at either end. Real files carry one or two; more are read as no tag at all,
// which leaves the boxes unreadable.
constexpr int kMaxTags = 8;

// Box types that only a QuickTime or MP4 file opens with: a file that starts with one is held to its
// boxes nesting properly, whatever else a probe takes it for.
constexpr quint32 kQuickTimeTopBoxes[] = {fourCc("ftyp"), fourCc("moov"), fourCc("mdat"), fourCc("free"),
                                          fourCc("skip"), fourCc("wide"), fourCc("pnot"), fourCc("uuid"),
                                          fourCc("moof"), fourCc("styp"), fourCc("sidx"), fourCc("PICT")};

bool isQuickTimeTopBox(quint32 type)
{
    return std::find(std::begin(kQuickTimeTopBoxes), std::end(kQuickTimeTopBoxes), type) !=
           std::end(kQuickTimeTopBoxes);
}

// Where the boxes of a file begin and end once the tags that demuxers skip are left out. starts holds 0
// and the offset after each tag in front, in order; ends the file's size and the offset before each tag
// behind, from the end inwards. The last of each is what every demuxer that skips all of them reads;
// the others are what one that skips fewer would.
class TagScan
{
public:
    explicit TagScan(QFile& file) : m_file(file)
    {
        const qint64 size = file.size();
        m_starts.append(0);
        m_ends.append(size);
        for (qint64 at = 0; m_starts.size() <= kMaxTags;) {
            const qint64 length = leadingTag(at, size);
            if (length <= 0)
                break;
            at = qMin(size, at + length);
            m_starts.append(at);
        }
        const qint64 start = m_starts.last();
        for (qint64 end = size; m_ends.size() <= kMaxTags;) {
            const qint64 before = trailingTag(start, end);
            if (before < 0)
                break;
            end = before;
            m_ends.append(end);
        }
    }

    const QVector<qint64>& starts() const { return m_starts; }
    const QVector<qint64>& ends() const { return m_ends; }

private:
    bool readAt(qint64 at, char* out, qint64 count) { return m_file.seek(at) && m_file.read(out, count) == count; }

    // The length of a tag that starts at `at`, or 0.
    qint64 leadingTag(qint64 at, qint64 size)
    {
        uchar head[32];
        if (size - at < 10 || !readAt(at, reinterpret_cast<char*>(head), 10))
            return 0;
        // ID3v2: "ID3", version, flags, a 28-bit size in four 7-bit bytes; a footer flag adds 10 bytes.
        if (memcmp(head, "ID3", 3) == 0 && head[3] != 0xff && head[4] != 0xff &&
            ((head[6] | head[7] | head[8] | head[9]) & 0x80) == 0) {
            const qint64 body = qint64(head[6]) << 21 | qint64(head[7]) << 14 | qint64(head[8]) << 7 | head[9];
            return 10 + body + ((head[5] & 0x10) != 0 ? 10 : 0);
        }
        // APEv2 header: "APETAGEX", version, the size of items and footer, count, flags.
        if (size - at >= 32 && readAt(at, reinterpret_cast<char*>(head), 32) && memcmp(head, "APETAGEX", 8) == 0)
            return 32 + qint64(qFromLittleEndian<quint32>(head + 12));
        return 0;
    }

    // Where a tag that ends at `end` begins, or -1.
    qint64 trailingTag(qint64 start, qint64 end)
    {
        const qint64 room = end - start;
        char tail[32];
        // ID3v1: 128 bytes from "TAG".
        if (room >= 128 && readAt(end - 128, tail, 3) && memcmp(tail, "TAG", 3) == 0)
            return end - 128;
        // APEv2 footer: its size counts items and footer; a header before them is 32 bytes more.
        if (room >= 32 && readAt(end - 32, tail, 32) && memcmp(tail, "APETAGEX", 8) == 0) {
            const auto* bytes = reinterpret_cast<const uchar*>(tail);
            const quint32 flags = qFromLittleEndian<quint32>(bytes + 20);
            const qint64 length = qint64(qFromLittleEndian<quint32>(bytes + 12)) + ((flags & 0x80000000u) ? 32 : 0);
            if ((flags & 0x20000000u) == 0 && length >= 32 && length <= room)
                return end - length;
        }
        if (room >= 20 && readAt(end - 9, tail, 9)) {
            // Lyrics3 v2: "LYRICSBEGIN", fields, six digits giving their length, "LYRICS200".
            if (memcmp(tail, "LYRICS200", 9) == 0 && readAt(end - 15, tail, 6)) {
                qint64 length = 0;
                for (int i = 0; i < 6; ++i) {
                    if (tail[i] < '0' || tail[i] > '9')
                        return -1;
                    length = length * 10 + (tail[i] - '0');
                }
                const qint64 begin = end - 15 - length;
                if (begin >= start && readAt(begin, tail, 11) && memcmp(tail, "LYRICSBEGIN", 11) == 0)
                    return begin;
                return -1;
            }
            // Lyrics3 v1: "LYRICSBEGIN", at most 5100 bytes of lyrics, "LYRICSEND".
            if (memcmp(tail, "LYRICSEND", 9) == 0) {
                const qint64 from = qMax(start, end - 9 - 5100 - 11);
                if (!m_file.seek(from))
                    return -1;
                const QByteArray lyrics = m_file.read(end - 9 - from);
                const int begin = lyrics.lastIndexOf("LYRICSBEGIN");
                return begin >= 0 ? from + begin : -1;
            }
        }
        return -1;
    }

    QFile& m_file;
    QVector<qint64> m_starts;
    QVector<qint64> m_ends;
};

// Reads the box headers on kDrefPath and reports the first thing found that makes a player read beyond
// the file. Only the first movie box counts, as for the players.
class BoxWalk
{
public:
    enum class Result
    {
        Clean,
        Refused,    // reason says why
        Unreadable, // the boxes do not nest as they must; matters only for a QuickTime or MP4 file
    };

    explicit BoxWalk(QFile& file) : m_file(file) {}

    // Walks the file as every demuxer may read it: the boxes between each start and end that tags
    // leave. Between the innermost pair (all tags skipped) every box must fit; elsewhere a box that
    // runs on is cut at the end, as lenient demuxers cut it, so that a reference one of them would find
    // there is found too.
    Result run()
    {
        const TagScan tags(m_file);
        const qint64 start = tags.starts().last();
        const qint64 end = tags.ends().last();
        // A player's index grows with the samples a file names: tables naming more than the file holds
        // are refused before any of them is opened, wherever a demuxer may start reading its boxes.
        for (const qint64 from : tags.starts()) {
            const char* why = nullptr;
            if (!MediaSampleTables::fit(m_file.handle(), from, tags.ends().first(), &why))
                return refuse(why);
        }
        const Result exact = walk(start, end, Fit::Exact, &m_quickTime);
        if (exact == Result::Refused)
            return exact;
        for (const qint64 from : tags.starts()) {
            for (const qint64 to : tags.ends()) {
                if ((from == start && to == end) || to - from < 8)
                    continue;
                if (walk(from, to, Fit::Cut, nullptr) == Result::Refused)
                    return Result::Refused;
            }
        }
        if (m_boxes > kMaxBoxes)
            return refuse("too many boxes");
        return exact;
    }

    const char* reason() const { return m_reason; }
    // Whether the file, its tags left out, opens with a box only QuickTime and MP4 files have.
    bool looksQuickTime() const { return m_quickTime; }

private:
    struct Box
    {
        quint32 type = 0;
        qint64 body = 0; // offset of the first byte after the header
        qint64 end = 0;  // offset just past the box
    };
    enum class Next
    {
        Box,
        End,
        Broken
    };
    // What a box that runs past the end of what holds it is.
    enum class Fit
    {
        Exact, // broken
        Cut    // cut at that end (only at the top of a file read another way)
    };

    bool readAt(qint64 at, char* out, qint64 count) { return m_file.seek(at) && m_file.read(out, count) == count; }

    Result walk(qint64 start, qint64 end, Fit fit, bool* quickTime)
    {
        for (qint64 at = start;;) {
            Box box;
            const Next next = readBox(at, end, fit, &box);
            if (quickTime != nullptr && at == start && isQuickTimeTopBox(box.type))
                *quickTime = true;
            if (next == Next::End)
                return Result::Clean; // no movie box: nothing here names anything
            if (next == Next::Broken)
                return Result::Unreadable;
            if (const Result result = visit(box, -1); result != Result::Clean || box.type == kDrefPath[0])
                return result;
            at = box.end;
        }
    }

    // The box starting at `at` inside a parent that ends at `end`.
    Next readBox(qint64 at, qint64 end, Fit fit, Box* box)
    {
        if (end - at < 8)
            return Next::End; // at most a terminator or trailing bytes
        if (++m_boxes > kMaxBoxes)
            return Next::Broken;
        uchar header[16];
        if (!readAt(at, reinterpret_cast<char*>(header), 8))
            return Next::Broken;
        const quint32 size32 = qFromBigEndian<quint32>(header);
        box->type = qFromBigEndian<quint32>(header + 4);
        quint64 size = size32;
        box->body = at + 8;
        if (size32 == 1) {
            if (end - at < 16 || !readAt(at + 8, reinterpret_cast<char*>(header + 8), 8))
                return Next::Broken;
            size = qFromBigEndian<quint64>(header + 8);
            box->body = at + 16;
            if (size < 16)
                return Next::Broken;
        } else if (size32 == 0) {
            size = quint64(end - at); // up to the end of what holds it
        } else if (size32 < 8) {
            return Next::Broken;
        }
        if (size > quint64(end - at)) {
            if (fit == Fit::Exact)
                return Next::Broken;
            size = quint64(end - at);
        }
        box->end = at + qint64(size);
        return Next::Box;
    }

    // box sits at `level` of kDrefPath (-1: the top of the file).
    Result visit(const Box& box, int level)
    {
        if (box.type == kReferenceMovie || box.type == kReferenceData)
            return refuse("reference movie");
        if (box.type == kCompressedMovie)
            return refuse("compressed movie header");
        const bool onPath = level + 1 <= kDrefLevel &&
                            (box.type == kDrefPath[level + 1] || (level == -1 && box.type == kOtherMovieBox));
        if (!onPath)
            return Result::Clean; // off the path: not entered
        if (level + 1 == kDrefLevel)
            return readReferences(box);
        for (qint64 at = box.body;;) {
            Box child;
            const Next next = readBox(at, box.end, Fit::Exact, &child);
            if (next == Next::End)
                return Result::Clean;
            if (next == Next::Broken)
                return Result::Unreadable;
            if (const Result result = visit(child, level + 1); result != Result::Clean)
                return result;
            at = child.end;
        }
    }

    // A data reference box: version and flags, an entry count, then the entries, each a box whose flags
    // say whether its media are in this file.
    Result readReferences(const Box& dref)
    {
        uchar head[8];
        if (dref.end - dref.body < 8 || !readAt(dref.body, reinterpret_cast<char*>(head), 8))
            return Result::Unreadable;
        const quint32 count = qFromBigEndian<quint32>(head + 4);
        if (count > kMaxReferences)
            return Result::Unreadable;
        qint64 at = dref.body + 8;
        for (quint32 i = 0; i < count; ++i) {
            Box entry;
            if (readBox(at, dref.end, Fit::Exact, &entry) != Next::Box || entry.end - entry.body < 4)
                return Result::Unreadable;
            uchar versionFlags[4];
            if (!readAt(entry.body, reinterpret_cast<char*>(versionFlags), 4))
                return Result::Unreadable;
            if ((qFromBigEndian<quint32>(versionFlags) & kSelfContained) == 0)
                return refuse("external data reference");
            at = entry.end;
        }
        return Result::Clean;
    }

    Result refuse(const char* why)
    {
        m_reason = why;
        return Result::Refused;
    }

    QFile& m_file;
    int m_boxes = 0;
    bool m_quickTime = false;
    const char* m_reason = "";
};

QMutex hookLock;
std::function<void(const QString&)>& allowedHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}
std::function<void(const QString&)>& openingHook()
{
    static std::function<void(const QString&)> hook;
    return hook;
}
void callHook(std::function<void(const QString&)>& (*which)(), const QString& path)
{
    std::function<void(const QString&)> hook;
    {
        QMutexLocker lock(&hookLock);
        hook = which();
    }
    if (hook)
        hook(path);
}

std::atomic<KLMediaInput::Resolver> firstResolver{KLMediaInput::Resolver::Kernel};

// The steps of a medium's name inside its package, or none when one of them could lead elsewhere
// (empty, "." or "..", or holding a NUL).
QByteArrayList stepsOf(const QString& name)
{
    const QString relative = name.startsWith(QLatin1Char('/')) ? name.mid(1) : name;
    if (relative.isEmpty() || relative.contains(QChar(0)))
        return {};
    const QByteArrayList steps = QFile::encodeName(relative).split('/');
    for (const QByteArray& step : steps) {
        if (step.isEmpty() || step == "." || step == "..")
            return {};
    }
    return steps;
}

// A descriptor (O_PATH, not opened for reading) of what the steps lead to below the folder `base`, no
// link followed on the way nor at the end (a link there is what is returned); -1 with errno set.
int openBeneathStepByStep(int base, const QByteArrayList& steps)
{
    KLUniqueFd folder(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    for (int i = 0; folder.get() >= 0 && i + 1 < steps.size(); ++i) {
        const int next = ::openat(folder.get(), steps.at(i).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return -1;
        struct stat info;
        // O_DIRECTORY with O_NOFOLLOW already refuses a link; a folder is all that may be gone through.
        if (::fstat(next, &info) != 0 || !S_ISDIR(info.st_mode)) {
            ::close(next);
            errno = ENOTDIR;
            return -1;
        }
        folder.reset(next);
    }
    if (folder.get() < 0)
        return -1;
    return ::openat(folder.get(), steps.last().constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// The same by the kernel in one call, which also refuses any step out of the folder. -1 with errno
// ENOSYS (or EPERM, as some sandboxes answer for calls they do not know) where it cannot be asked.
int openBeneathByKernel(int base, const QByteArray& relative)
{
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(::syscall(SYS_openat2, base, relative.constData(), &how, sizeof how));
}

int openBeneath(int base, const QByteArrayList& steps)
{
    if (firstResolver.load() == KLMediaInput::Resolver::Kernel) {
        const int fd = openBeneathByKernel(base, steps.join('/'));
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
    }
    return openBeneathStepByStep(base, steps);
}

// A read-only open file that goes by the medium's name, though it was opened by descriptor.
class OpenedMedium : public QFile
{
public:
    explicit OpenedMedium(const QString& name) : m_name(name) {}
    QString fileName() const override { return m_name; }

private:
    QString m_name;
};

} // namespace

const char* KLMediaInput::formatAllowList()
{
    return MediaInputLimits::formatAllowList();
}

bool KLMediaInput::isAllowedFormat(const char* demuxerName)
{
    return MediaInputLimits::isAllowedFormat(demuxerName);
}

QString KLMediaInput::fileUrl(const QString& path)
{
    return QStringLiteral("file:") + path;
}

int KLMediaInput::open(AVFormatContext** context, const QString& path)
{
    return MediaInputLimits::open(context, QFile::encodeName(path).constData());
}

QStringList KLMediaInput::toolInputArguments(const QString& path)
{
    return {QStringLiteral("-protocol_whitelist"),  QStringLiteral("file"), QStringLiteral("-format_whitelist"),
            QString::fromLatin1(formatAllowList()), QStringLiteral("-i"),   fileUrl(path)};
}

std::unique_ptr<QFile> KLMediaInput::openForTool(const QString& path, QString* reason,
                                                 const std::function<bool()>& stopNow)
{
    const auto refuse = [reason](const QString& why) {
        if (reason != nullptr)
            *reason = why;
        return nullptr;
    };
    const namedfiles::RegularFile opened = namedfiles::openRegular(QFile::encodeName(path), O_RDONLY);
    KLUniqueFd fd(opened.fd);
    if (opened.failure == namedfiles::RegularFile::Failure::Opening)
        return refuse(QStringLiteral("cannot be opened: ") + QString::fromLocal8Bit(::strerror(opened.error)));
    if (!opened.isOpen())
        return refuse(QStringLiteral("not a plain file"));
    const MediaJudge::Verdict verdict = MediaJudge::judgeShared(fd.get(), MediaJudge::Kind::Medium, nullptr, stopNow);
    if (verdict.overLimit || verdict.stopped || verdict.unjudged)
        return refuse(QString::fromStdString(verdict.reason));
    auto file = std::make_unique<OpenedMedium>(path);
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return refuse(QStringLiteral("unreadable"));
    fd.release();
    callHook(allowedHook, path);
    return file;
}

QString KLMediaInput::toolFileName(const QFile& file)
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(file.handle());
}

void KLMediaInput::setAllowedHook(std::function<void(const QString&)> hook)
{
    QMutexLocker lock(&hookLock);
    allowedHook() = std::move(hook);
}

void KLMediaInput::setOpeningHook(std::function<void(const QString&)> hook)
{
    QMutexLocker lock(&hookLock);
    openingHook() = std::move(hook);
}

void KLMediaInput::setResolver(Resolver resolver)
{
    firstResolver = resolver;
}

KLMediaInput::Medium KLMediaInput::checkPageMedium(const QString& packageDir, const QString& name, QString* reason,
                                                   const std::function<bool()>& stopNow)
{
    std::unique_ptr<QFile> file;
    return openPageMedium(packageDir, name, &file, reason, stopNow);
}

KLMediaInput::Medium KLMediaInput::openPageMedium(const QString& packageDir, const QString& name,
                                                  std::unique_ptr<QFile>* file, QString* reason,
                                                  const std::function<bool()>& stopNow)
{
    file->reset();
    const auto refuse = [reason](const QString& why) {
        if (reason != nullptr)
            *reason = why;
        return Medium::Refused;
    };
    const QByteArrayList steps = stepsOf(name);
    if (packageDir.isEmpty() || steps.isEmpty())
        return refuse(QStringLiteral("not a name inside the package"));
    const QString path = packageDir + (name.startsWith(QLatin1Char('/')) ? name : QLatin1Char('/') + name);
    callHook(openingHook, path);

    // The package folder is the program's own finding; below it nothing is followed.
    const KLUniqueFd package(::open(QFile::encodeName(packageDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (package.get() < 0)
        return errno == ENOENT ? Medium::Missing : refuse(QStringLiteral("package folder unreadable"));
    const KLUniqueFd found(openBeneath(package.get(), steps));
    if (found.get() < 0) {
        switch (errno) {
        case ENOENT: return Medium::Missing;
        case ELOOP:
        case ENOTDIR: return refuse(QStringLiteral("a link or no folder on the way"));
        case EXDEV: return refuse(QStringLiteral("leads out of the package"));
        default: return refuse(QStringLiteral("unreadable"));
        }
    }
    // Looked at before it is opened for reading: a pipe would wait for a writer, a device never end.
    struct stat status;
    if (::fstat(found.get(), &status) != 0)
        return refuse(QStringLiteral("unreadable"));
    if (S_ISLNK(status.st_mode))
        return refuse(QStringLiteral("a link"));
    if (!S_ISREG(status.st_mode))
        return refuse(QStringLiteral("not a plain file"));
    // Opened for reading through the descriptor found, so it is that file whatever its name leads to now.
    const QByteArray foundLink = "/proc/self/fd/" + QByteArray::number(found.get());
    KLUniqueFd readable(::open(foundLink.constData(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (readable.get() < 0 || ::fstat(readable.get(), &opened) != 0)
        return refuse(QStringLiteral("unreadable"));
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
        return refuse(QStringLiteral("replaced while it was opened"));
    auto medium = std::make_unique<OpenedMedium>(path);
    if (!medium->open(readable.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return refuse(QStringLiteral("unreadable"));
    readable.release();
    const int descriptor = medium->handle();

    BoxWalk walk(*medium);
    const BoxWalk::Result boxes = walk.run();
    if (boxes == BoxWalk::Result::Refused)
        return refuse(QString::fromLatin1(walk.reason()));

    // FFmpeg, and GStreamer as the page's player, read the same open file, whatever is at path by now,
    // in the media judge only, held to limits of memory and time; its answer names the demuxer that
    // opened it. Nothing of the file is opened with either here.
    const MediaJudge::Verdict verdict =
        MediaJudge::judgeShared(descriptor, MediaJudge::Kind::PageMedium, nullptr, stopNow);
    if (!verdict.allowed) {
        return refuse(verdict.reason.empty() ? QStringLiteral("not a self-contained medium of an allowed format")
                                             : QString::fromStdString(verdict.reason));
    }
    const QByteArray demuxer = QByteArray::fromStdString(verdict.format);
    const bool quickTime = av_match_list(demuxer.constData(), "mov", ',') > 0;
    // The overlay player's demuxer for NUT never ends the stream: such a medium would hold the page's
    // playback at its last picture for good. Other readers (FFmpeg's) still take NUT.
    const bool playerCannotEnd = av_match_list(demuxer.constData(), "nut", ',') > 0;
    if (playerCannotEnd)
        return refuse(QStringLiteral("a NUT medium, which the player cannot play to its end"));
    // Players read such a file's boxes their own way; boxes that do not nest leave it unknown what a
    // player finds in them.
    if ((quickTime || walk.looksQuickTime()) && boxes == BoxWalk::Result::Unreadable)
        return refuse(QStringLiteral("unreadable box structure"));
    if (!medium->seek(0))
        return refuse(QStringLiteral("unreadable"));

    callHook(allowedHook, path);
    *file = std::move(medium);
    return Medium::Allowed;
}
