#pragma once

#include <QByteArray>
#include <QString>

// Reads a small file by its name: a record, a session table, a state file, a journal, a port record, a
// deploy or role file, a lock. Whatever stands at the name, the read neither blocks nor follows a link
// nor takes more than its bound:
// - a symbolic link at the name is refused (the folders above are the caller's to trust);
// - the file is opened without blocking, so a FIFO at the name cannot hold the caller, and then checked
//   to be a regular file: a FIFO, a device, a socket or a folder is refused;
// - at most maxBytes are taken: one byte more is asked for, and a file that gives it is refused. The
//   size the file reports is never trusted (a device reports 0, a file may grow meanwhile).
// A refusal logs one warning line naming the file and why (category tolvane.namedfiles); a missing
// file logs nothing. Any thread; nothing is shared.
class NamedFileReader
{
public:
    enum class Status
    {
        Read,    // bytes holds the whole file
        Missing, // nothing stands at the name
        Refused, // something stands there that is not read: reason says why
    };

    struct Result
    {
        Status status = Status::Missing;
        QByteArray bytes;
        QString reason; // empty unless Refused

        bool isRead() const { return status == Status::Read; }
        bool isMissing() const { return status == Status::Missing; }
        bool isRefused() const { return status == Status::Refused; }
    };

    // The whole file at path when it is a regular file of at most maxBytes.
    static Result read(const QString& path, qint64 maxBytes);

    // The same for a file already opened (a lock file kept open): fd is the caller's and stays open;
    // it is read from its start. path only names it in the log line.
    static Result readOpened(int fd, const QString& path, qint64 maxBytes);
};
