#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Writes a zip archive: each entry stored or deflated (zlib), with CRC-32 and sizes in its local
// header (no data descriptors), names in UTF-8. Small archives only: no ZIP64, so entries and the
// whole archive stay below 4 GiB and 65535 entries.
class ZipWriter
{
public:
    enum class Method
    {
        Store,
        Deflate
    };

    explicit ZipWriter(const QString& filePath);

    // Makes or empties the regular file at the path; anything else standing there (a link, a FIFO, a
    // device) is refused and left as it is.
    bool open();
    // name: a relative path with "/" between folders.
    bool addFile(const QString& name, const QByteArray& bytes, Method method);
    // Writes the central directory and closes the file. False when any step failed.
    bool close();

private:
    QString m_path;
    QFile m_file;
    QByteArray m_directory;
    quint16 m_entries = 0;
    bool m_ok = true;
};
