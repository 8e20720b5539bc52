#include "KLMediaInput.h"

#include "MediaInputLimits.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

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
// A data reference entry whose media are in this same file.
constexpr quint32 kSelfContained = 0x1;

// Far more than a real file has on the walked path (a few boxes per track) and before its movie box; a
// crafted file cannot make the walk read more headers than this.
constexpr int kMaxBoxes = 20000;
// Real files carry one data reference per track.
constexpr quint32 kMaxReferences = 64;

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

    explicit BoxWalk(QFile& file) : m_file(file), m_size(file.size()) {}

    Result run()
    {
        qint64 at = 0;
        while (true) {
            Box box;
            const Next next = readBox(at, m_size, Top::Yes, &box);
            if (next == Next::End)
                return Result::Clean; // no movie box: nothing here names anything
            if (next == Next::Broken)
                return Result::Unreadable;
            if (const Result result = visit(box, -1); result != Result::Clean || box.type == kDrefPath[0])
                return result;
            at = box.end;
        }
    }

    const char* reason() const { return m_reason; }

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
    enum class Top
    {
        No,
        Yes
    };

    bool readAt(qint64 at, char* out, qint64 count) { return m_file.seek(at) && m_file.read(out, count) == count; }

    // The box starting at `at` inside a parent that ends at `end`. A top-level box may run past the end of
    // a cut file (it is cut there too); a box inside another must fit in it.
    Next readBox(qint64 at, qint64 end, Top top, Box* box)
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
            if (top == Top::No)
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
        if (level + 1 > kDrefLevel || box.type != kDrefPath[level + 1])
            return Result::Clean; // off the path: not entered
        if (level + 1 == kDrefLevel)
            return readReferences(box);
        for (qint64 at = box.body;;) {
            Box child;
            const Next next = readBox(at, box.end, Top::No, &child);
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
            if (readBox(at, dref.end, Top::No, &entry) != Next::Box || entry.end - entry.body < 4)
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
    const qint64 m_size;
    int m_boxes = 0;
    const char* m_reason = "";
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

KLMediaInput::Medium KLMediaInput::checkPageMedium(const QString& path, QString* reason)
{
    const auto refuse = [reason](const QString& why) {
        if (reason != nullptr)
            *reason = why;
        return Medium::Refused;
    };
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return Medium::Missing;
    // Not a folder, and not a pipe or device, which would block or never end.
    if (!info.isFile())
        return refuse(QStringLiteral("not a plain file"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(QStringLiteral("unreadable"));
    BoxWalk walk(file);
    const BoxWalk::Result boxes = walk.run();
    file.close();
    if (boxes == BoxWalk::Result::Refused)
        return refuse(QString::fromLatin1(walk.reason()));

    AVFormatContext* context = nullptr;
    const int opened = open(&context, path);
    if (opened < 0)
        return refuse(QStringLiteral("not a self-contained medium of an allowed format"));
    const bool quickTime = av_match_list(context->iformat->name, "mov", ',') > 0;
    avformat_close_input(&context);
    // Players read such a file's boxes their own way; boxes that do not nest leave it unknown what a
    // player finds in them.
    if (quickTime && boxes == BoxWalk::Result::Unreadable)
        return refuse(QStringLiteral("unreadable box structure"));
    return Medium::Allowed;
}
