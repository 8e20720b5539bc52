#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// Writes a small file by its name without ever writing through what stands there:
// - replace() writes a new file beside the name (created exclusively, never through a link, with its
//   mode from the first byte), syncs it and renames it over the name in the same folder, through one
//   descriptor of that folder. A link at the name is replaced, its target untouched; so is a FIFO or a
//   device node. Readers see the old file or the new one, never a part. The part,
//   ".<name>.<pid>.<random>.part", is locked by its writer until it is renamed or removed; the first
//   replace() of a process into a folder removes the parts that killed writers left there
//   (removeLeftovers()).
// - append() adds to the regular file at the name, made when missing; anything else there (a link, a
//   FIFO, a device, a folder) is refused with one warning line naming the file and why. An append that
//   fails (a full disk) cuts the file back to its size before it, so the next one starts a line of its
//   own; one appender at a time (the caller's to see to).
// The folder holding the name is the caller's to trust. Any thread.
class NamedFileWriter
{
public:
    enum class Access
    {
        OwnerOnly, // 0600: secrets, tokens, the program's own records
        Readable,  // 0644 (less the process's umask)
    };

    // false with *reason (when given) set when the file could not be written; the name is then as it was.
    static bool replace(const QString& path, const QByteArray& bytes, Access access, QString* reason = nullptr);
    static bool append(const QString& path, const QByteArray& bytes, Access access, QString* reason = nullptr);

    // Removes from folder the parts replace() left there when its writer was killed: regular files of this
    // user named as replace() names its parts, whose writer process is gone and which no one holds locked.
    // Anything else of such a name (a link, a FIFO, a device, a folder, another user's file, a part of a live
    // process or one a writer holds) stays. One info line per file removed; how many were.
    static int removeLeftovers(const QString& folder);

    // For a file written in many appends (a partial download, a log): opens file on the regular file at
    // path for appending, made when missing, with what append() refuses refused the same way. Writes then
    // go where the name pointed when it was opened, whatever stands there later. false with *reason, file
    // left closed.
    static bool openForAppend(QFile* file, const QString& path, Access access, QString* reason = nullptr);
    // The same for a file written from its start (a received body, an archive being made): the regular
    // file at path is emptied once it is known to be one.
    static bool openForWrite(QFile* file, const QString& path, Access access, QString* reason = nullptr);

    // For a file that another library opens by its name itself (QSettings reads and writes its files with
    // QFile, which waits on a FIFO, reads a device without end and writes through a link): anything but a
    // regular file at path (a link, a FIFO, a device, a socket) is removed from the name, a link's target
    // untouched, with one warning line naming it and what it was. True when the name holds a regular file
    // or nothing afterwards.
    static bool clearOddName(const QString& path);
};
