#pragma once

#include <QString>

// A lock that says a writer is still at work on something (a recording, a log folder), held for as
// long as the writer lives. It is an flock() on a file of its own: the kernel drops it when the last
// descriptor of the lock's open file goes, so a crash, a kill or a lost display frees it at once and a
// lock nobody holds is never read as a live owner. Another copy of the program, or another instance in
// this one, asks with isHeld() and gets a certain answer, never one guessed from times or sizes.
//
// A lock file made for the lock (taken with IfMissing::Create) goes with its holder: the destructor
// removes it once nobody holds it any more (a child given the lock keeps it, and its file, until it
// ends), and only if its name still leads to the file that was locked. Taking a lock file named after
// this process's id (".writer-<pid>.lock") also removes the lock files of ended runs beside it, the
// same name with another id, each taken before it goes: a run that crashed leaves its file behind,
// the next one to start there clears it.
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
    // has it, or the file cannot be opened (or is missing and must not be created), or it is no lock
    // file (below); this instance then holds nothing. The lock taken is always on the file lockPath
    // names at that moment, never on one that was removed or replaced while it was being taken.
    //
    // A lock file is a regular file of this process's user, reached without following a link. Anything
    // else at lockPath (a link, a folder, a FIFO, a device, another user's file) is never locked through
    // nor created over; a FIFO or a device there is opened without waiting and never becomes the
    // process's terminal.
    enum class IfMissing
    {
        Create,
        Fail
    };
    bool tryLock(const QString& lockPath, IfMissing missing = IfMissing::Create);
    // tryLock with the reason of a refusal: Held when another holder certainly has it, Unknown when
    // that cannot be told (no lock file, one that cannot be opened, a file missing that must not be
    // created, a holder that kept removing it).
    enum class Attempt
    {
        Taken,
        Held,
        Unknown
    };
    Attempt attempt(const QString& lockPath, IfMissing missing = IfMissing::Create);
    // Drops the lock (this process's share of it; a child given it keeps it until it ends) and,
    // when asked, removes the lock file, if its name still leads to the file locked (whatever stands
    // there now is someone else's). False only when the file was to be removed and could not be (it is
    // unlocked all the same).
    enum class LockFile
    {
        Keep,
        Remove
    };
    bool unlock(LockFile file = LockFile::Keep);
    bool isLocked() const { return m_fd >= 0; }
    // The locked file's descriptor while locked (-1 otherwise), owned by this lock: for reading the very
    // file that is locked, never one put at its name since.
    int descriptor() const { return m_fd; }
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

    // Whether any holder (this process or another) has the lock at lockPath now, as a certain answer or
    // Unknown. NotHeld only when nobody holds it for certain: no file is there, or a lock file (as
    // tryLock takes it) that this process could lock for a moment. Unknown for anything else: no lock
    // file (a link, a folder, a FIFO, another user's file), one that cannot be opened or read, or a lock
    // that cannot be tried. Whoever removes what the lock guards goes on only on NotHeld. Costs an lstat,
    // an open and a close.
    enum class Holding
    {
        NotHeld,
        Held,
        Unknown
    };
    static Holding holding(const QString& lockPath);
    // holding() as a yes or no for the callers that keep things: true unless nobody holds it for certain
    // (Unknown counts as held).
    static bool isHeld(const QString& lockPath);

private:
    // The destructor's unlock: the lock file too, when it was made for the lock and nobody holds it now.
    void release();
    // Takes and removes the lock files of ended runs beside a lock file named after this process's id.
    void removeEndedRunsLocks() const;

    int m_fd = -1;
    QString m_path;
    bool m_ownFile = false; // taken with IfMissing::Create: a file of the lock's own, not the writer's
};
