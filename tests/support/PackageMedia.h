#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <sys/inotify.h>
#include <unistd.h>

// Media files a hostile courseware package could carry, written byte by byte, and a watch that tells
// whether a file was opened. Everything here names, or is, a file that the package does not hold: a
// reader that follows it opens the watched file.
namespace PackageMedia {

inline QByteArray be32(quint32 value)
{
    QByteArray out(4, '\0');
    qToBigEndian(value, out.data());
    return out;
}

// A QuickTime/MP4 box: 32-bit size, four-letter type, payload.
inline QByteArray box(const char* type, const QByteArray& payload)
{
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// A box that starts with version (0) and 24 bits of flags.
inline QByteArray fullBox(const char* type, quint32 flags, const QByteArray& payload)
{
    return box(type, be32(flags & 0xffffff) + payload);
}

// A reference movie: a movie header that holds no media, only the address of a movie elsewhere
// ("rmra" > "rmda" > "rdrf" with a URL data reference). About 60 bytes for a short path.
inline QByteArray referenceMovie(const QString& target)
{
    const QByteArray url = target.toUtf8() + '\0';
    const QByteArray rdrf = fullBox("rdrf", 0, QByteArray("url ") + be32(quint32(url.size())) + url);
    return box("moov", box("rmra", box("rmda", rdrf)));
}

// A data reference entry: flags bit 0 set means the media are in this file; otherwise location names
// where they are.
inline QByteArray dataReference(const char* type, bool selfContained, const QByteArray& location = QByteArray())
{
    return fullBox(type, selfContained ? 1 : 0, location);
}

// An MP4 movie of one track without samples whose data reference box holds the given entries.
inline QByteArray movieWithReferences(const QList<QByteArray>& entries)
{
    QByteArray mvhd =
        be32(0) + be32(0) + be32(1000) + be32(0) + be32(0x10000) + QByteArray::fromHex("0100") + QByteArray(10, '\0');
    for (quint32 m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        mvhd += be32(m);
    mvhd += QByteArray(24, '\0') + be32(2);
    QByteArray references = be32(quint32(entries.size()));
    for (const QByteArray& entry : entries)
        references += entry;
    const QByteArray trak = box("trak", box("mdia", box("minf", box("dinf", fullBox("dref", 0, references)))));
    return box("ftyp", QByteArray("isom") + be32(0x200) + "isomiso2mp41") +
           box("moov", fullBox("mvhd", 0, mvhd) + trak);
}

// The same with one self-contained "url " entry, as every encoder writes it: an MP4 that names nothing.
inline QByteArray selfContainedMovie()
{
    return movieWithReferences({dataReference("url ", true)});
}

// An MP4 whose track's media are in another file, named by a URL entry.
inline QByteArray externalReferenceMovie(const QString& target)
{
    return movieWithReferences({dataReference("url ", false, "file://" + target.toUtf8() + '\0')});
}

// A quarter second of silent MPEG-1 layer III frames (128 kbit/s, 44.1 kHz).
inline QByteArray silentMp3()
{
    const QByteArray frame = QByteArray::fromHex("FFFB9000") + QByteArray(413, '\0');
    return frame.repeated(12);
}

// An HLS playlist of one segment, and an ffconcat list of one file.
inline QByteArray hlsPlaylist(const QString& segment)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + segment.toUtf8() + "\n#EXT-X-ENDLIST\n";
}

inline QByteArray ffconcatList(const QString& file)
{
    return "ffconcat version 1.0\nfile '" + file.toUtf8() + "'\n";
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Tells whether anyone opened one file after the watch began (inotify; any process, any thread).
class OpenWatch
{
public:
    explicit OpenWatch(const QString& path)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_watch = inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }

    // Whether an open (or read) was seen so far.
    bool opened()
    {
        alignas(inotify_event) char buffer[4096];
        while (!m_opened && m_fd >= 0) {
            const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
            if (count <= 0)
                break; // EAGAIN: nothing more for now
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & (IN_OPEN | IN_ACCESS))
                    m_opened = true;
                at += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
        return m_opened;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
    bool m_opened = false;
};

} // namespace PackageMedia
