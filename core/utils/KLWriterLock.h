#pragma once

#include <QString>

// A lock that says a writer is still at work on something (a recording, a log folder), held for as
// long as the writer lives. It is an flock() on a file of its own: the kernel drops it when the last
// descriptor of the lock's open file goes, so a crash, a kill or a lost display frees it at once and a
// lock nobody holds is never read as a live owner. Another copy of the program, or another instance in
// this one, asks with isHeld() and gets a certain answer, never one guessed from times or sizes.
//
// The descriptor is close-on-exec, so no child inherits it by chance. A child that writes for the
// holder (an encoder that finishes its file after the program is gone) is given it by calling
// keepInChild() in that child after the fork (QProcess::setupChildProcess): the lock then stays held
// until the child ends too.
//
// Not thread-safe itself; each instance belongs to one thread.
class KLWriterLock
{
public:
    KLWriterLock() = default;
    ~KLWriterLock();
    KLWriterLock(const KLWriterLock&) = delete;
    KLWriterLock& operator=(const KLWriterLock&) = delete;

    // Takes the lock without waiting; the lock file is created when missing unless told otherwise
    // (a writer's own file that someone else may have moved away meanwhile). False when another holder
    // has it, or the file cannot be opened (or is missing and must not be created); this instance then
    // holds nothing. The lock taken is always on the file lockPath names at that moment, never on one
    // that was removed or replaced while it was being taken.
    enum class IfMissing
    {
        Create,
        Fail
    };
    bool tryLock(const QString& lockPath, IfMissing missing = IfMissing::Create);
    // Drops the lock (this process's share of it; a child given it keeps it until it ends) and,
    // when asked, removes the lock file.
    enum class LockFile
    {
        Keep,
        Remove
    };
    void unlock(LockFile file = LockFile::Keep);
    bool isLocked() const { return m_fd >= 0; }
    QString path() const { return m_path; }

    // For the child between fork and exec only: keeps the lock's descriptor open across the exec, in
    // this child alone. Async-signal-safe.
    void keepInChild() const;

    // For a child that someone else starts (a library's encoder) and that must hold the lock too: while
    // Inherit is set, every program this process starts keeps the lock until it ends, whichever thread
    // starts it; set it for as short a time as that start takes.
    enum class NewChildren
    {
        Inherit,
        DoNotInherit
    };
    void setNewChildren(NewChildren mode) const;

    // Whether any holder (this process or another) has the lock at lockPath now. A missing lock file
    // is not held. Costs an open and a close.
    static bool isHeld(const QString& lockPath);

private:
    int m_fd = -1;
    QString m_path;
};
