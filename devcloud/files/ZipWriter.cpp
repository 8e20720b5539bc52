/*
 * Builds a zip archive in one forward pass: open() makes the file, each addFile() writes a local
 * header followed by the entry's bytes, stored or raw-deflated, and appends the matching
 * central-directory record to an in-memory buffer, and close() writes that buffer and the end
 * record. The helpers write little-endian fields and DOS timestamps. The m_ok flag is shared by
 * all three calls: once any step fails, later adds are refused and close() reports false. Calls
 * must come in the order open, addFile, close, since writes to an unopened file fail.
 */
#include "ZipWriter.h"

#include "NamedFileWriter.h"

#include <QDateTime>

#include <zlib.h>

#include <limits>

namespace {

// Little-endian, as zip fields are: 0x0102 becomes the bytes 02 01.
void put16(QByteArray* out, quint16 value)
{
    out->append(char(value & 0xff));
    out->append(char(value >> 8));
}

// Low byte first as well: 0x11223344 is written as 44 33 22 11.
void put32(QByteArray* out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->append(char((value >> shift) & 0xff));
}

// Raw deflate (no zlib header), as zip entries hold it.
bool deflateRaw(const QByteArray& input, QByteArray* output)
{
    z_stream stream{};
    // A negative window size tells zlib to leave out its own header and checksum; 8 is the memory
    // level.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Sized to deflateBound, the worst case for this input, so a single deflate call with Z_FINISH
    // can end the stream, which is what Z_STREAM_END confirms.
    output->resize(int(deflateBound(&stream, uLong(input.size()))));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(output->data());
    stream.avail_out = uInt(output->size());
    const int result = deflate(&stream, Z_FINISH);
    // Cut back to what deflate actually produced.
    output->resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END;
}

// Packs the local clock into the 16-bit date and time fields; seconds are stored halved in five
// bits, so 59 s becomes 29.
void dosDateTime(quint16* date, quint16* time)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The year minus 1980 fills the date's top seven bits, so it is held to 1980..2107 (0..127);
    // month takes bits 5 to 8, day bits 0 to 4.
    const int year = qBound(1980, now.date().year(), 2107);
    *date = quint16(((year - 1980) << 9) | (now.date().month() << 5) | now.date().day());
    *time = quint16((now.time().hour() << 11) | (now.time().minute() << 5) | (now.time().second() / 2));
}

} // namespace

ZipWriter::ZipWriter(const QString& filePath) : m_path(filePath) {}

bool ZipWriter::open()
{
    // Never through a link at the name, nor into a FIFO or a device standing there.
    m_ok = NamedFileWriter::openForWrite(&m_file, m_path, NamedFileWriter::Access::Readable);
    return m_ok;
}

bool ZipWriter::addFile(const QString& name, const QByteArray& bytes, Method method)
{
    // The end record counts entries in 16 bits, so the 65535th entry is the last accepted; after
    // any earlier failure m_ok stays false and every add is refused.
    if (!m_ok || m_entries == std::numeric_limits<quint16>::max())
        return m_ok = false;
    QByteArray data = bytes;
    quint16 zipMethod = 0;
    if (method == Method::Deflate) {
        QByteArray packed;
        if (!deflateRaw(bytes, &packed))
            return m_ok = false;
        data = packed;
        zipMethod = 8;
    }
    const QByteArray fileName = name.toUtf8();
    // The CRC is always of the uncompressed bytes, whichever method was used.
    const quint32 crc = quint32(crc32(0L, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size())));
    // Where this entry's local header starts; the directory record points back to it through a
    // 32-bit field.
    const qint64 offset = m_file.pos();
    if (offset > std::numeric_limits<quint32>::max())
        return m_ok = false;
    quint16 date = 0;
    quint16 time = 0;
    dosDateTime(&date, &time);
    const quint16 flags = 1 << 11; // names are UTF-8
    const quint16 versionNeeded = zipMethod == 8 ? 20 : 10;

    QByteArray header;
    put32(&header, 0x04034b50);
    put16(&header, versionNeeded);
    put16(&header, flags);
    put16(&header, zipMethod);
    put16(&header, time);
    put16(&header, date);
    put32(&header, crc);
    // Compressed size first, then the original size; for a stored entry both are equal.
    put32(&header, quint32(data.size()));
    put32(&header, quint32(bytes.size()));
    put16(&header, quint16(fileName.size()));
    put16(&header, 0);
    header.append(fileName);
    // On a short write no directory record is added and the archive is marked failed.
    if (m_file.write(header) != header.size() || m_file.write(data) != data.size())
        return m_ok = false;

    // The central-directory record repeats the local header's fields, adds attributes and the
    // offset, and waits in memory until close().
    put32(&m_directory, 0x02014b50);
    put16(&m_directory, quint16((3 << 8) | 20)); // made by: Unix, zip 2.0
    put16(&m_directory, versionNeeded);
    put16(&m_directory, flags);
    put16(&m_directory, zipMethod);
    put16(&m_directory, time);
    put16(&m_directory, date);
    put32(&m_directory, crc);
    put32(&m_directory, quint32(data.size()));
    put32(&m_directory, quint32(bytes.size()));
    put16(&m_directory, quint16(fileName.size()));
    put16(&m_directory, 0);              // extra field
    put16(&m_directory, 0);              // comment
    put16(&m_directory, 0);              // disk
    put16(&m_directory, 0);              // internal attributes
    put32(&m_directory, 0100644u << 16); // external: a regular file, rw-r--r--
    put32(&m_directory, quint32(offset));
    m_directory.append(fileName);
    ++m_entries;
    return true;
}

bool ZipWriter::close()
{
    if (!m_file.isOpen())
        return false;
    // The directory begins right after the last entry's data.
    const qint64 directoryOffset = m_file.pos();
    QByteArray end;
    put32(&end, 0x06054b50);
    // Disk numbers are zero because one file holds the whole archive; the entry count then appears
    // twice, for this disk and in total.
    put16(&end, 0);
    put16(&end, 0);
    put16(&end, m_entries);
    put16(&end, m_entries);
    put32(&end, quint32(m_directory.size()));
    put32(&end, quint32(directoryOffset));
    put16(&end, 0);
    m_ok = m_ok && directoryOffset <= std::numeric_limits<quint32>::max() &&
           m_file.write(m_directory) == m_directory.size() && m_file.write(end) == end.size() && m_file.flush();
    // Closed whether or not the writes succeeded.
    m_file.close();
    return m_ok;
}
