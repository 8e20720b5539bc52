#pragma once

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace namedfiles {

// A file opened by its name only when a regular file stands there, or why not.
struct RegularFile
{
    enum class Failure
    {
        None,
        Opening, // the name could not be opened: error says why (ENOENT: nothing stands there)
        Telling, // what was opened could not be looked at: error says why
        Kind,    // something other than a regular file stands there: kind says what
    };

    int fd = -1; // the caller's to close; blocking reads and writes from here on
    Failure failure = Failure::None;
    int error = 0;   // errno of the step that failed, for Opening and Telling
    mode_t kind = 0; // for Kind, and for Opening when what stands at the name could be told: its file type bits

    bool isOpen() const { return fd >= 0; }
    // What stands at the name, for a refusal: a link, a FIFO, a device, a socket or a folder.
    bool isOtherKind() const { return kind != 0 && !S_ISREG(kind); }
};

// Opens the regular file at name (relative to folderFd when it is not AT_FDCWD) with accessFlags (O_RDONLY,
// O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT ...) and mode for a file made. Whatever stands at the name,
// the call neither follows a link there nor waits on it, nor makes a terminal the process's own:
// - without O_CREAT what stands there is looked at through a path-only descriptor first, and only a regular
//   file is opened (through that descriptor, so it is the very file looked at): a device is never opened;
// - with O_CREAT the name is opened without blocking (a FIFO without a reader, a device), then checked to be
//   a regular file.
// The descriptor kept is a regular file's with O_NONBLOCK cleared, so a slow file system is read and written
// in full. Any thread.
RegularFile openRegular(const QByteArray& name, int accessFlags, mode_t mode = 0, int folderFd = AT_FDCWD);

// Keeps fd (already open, the caller's) when it is a regular file: clears its O_NONBLOCK. None, Telling or
// Kind; fd is never closed here.
RegularFile::Failure keepRegular(int fd, mode_t* kind, int* error);

// Why file is not open, as a refusal's log line says it: "it is a FIFO", "it cannot be opened (...)", "its
// kind cannot be told (...)".
QString refusalOf(const RegularFile& file);

} // namespace namedfiles
