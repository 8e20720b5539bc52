#pragma once

#include "KLRecordingFile.h"

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class MediaJudge;
struct stat;


// Class recordings a recorder left under their hidden name (KLRecordingFile): the program ended while
// it recorded (a crash, a kill, Ctrl-C, a lost display) and the encoder finished the file on its own, so
// nobody moved it to its ".mp4" name. Each such file that no writer holds any more (KLWriterLock: the
// recorder and its encoder hold it while they write, in this copy of the program or another) and that
// FFmpeg reads as a whole MP4 is moved into place under its final name, or a later second's when that
// is taken. One that is not whole stays as it is and is said once in the log; one still written is not
// touched, not even opened by FFmpeg.
//
// A pass costs little when nothing changed: every file's verdict is remembered by its identity (path,
// device, inode, size, modification and status change times; the last cannot be put back, so a file
// changed in place is another one even when its modification time was restored), so an unchanged file
// is opened by FFmpeg once, whatever
// the number of passes; a changed one is judged again. The names a recording may take are looked up in
// the folder's listing before any rename, and are bounded (kNamesTried): a whole recording whose names
// are all taken stays under its hidden name, is said once in the log, and is moved at a later pass as
// soon as one of its names is free, without being judged again.
//
// FFmpeg reads the file that was locked, through the lock's descriptor, never what its name leads to
// by then, and only in the media judge (MediaJudge): a child process held to limits of memory and time,
// one for every file of the recovery's passes. A few files (MediaJudge::kInFlight) are on their way at
// once, each locked: the judge reads one while this thread locks, checks and moves the others; each
// is moved in its turn, by the verdict given for it. A file whose sample tables name more than its bytes can
// hold is judged not whole before FFmpeg builds an index from them, and one that costs more to open
// than the judge allows is not whole either. A stop request ends the judge's child at once, so a pass
// stops within a few tens of milliseconds even in the middle of a file.
//
// Files at a recording's final name (the ".mp4" files the page lists) are looked at in the same pass:
// one that cannot be read as a recording (empty, cut short, no MP4, tables that name more than its
// bytes hold, no video track) is said once in the log with why, and again only when it changes; it
// stays where it is and the page lists it all the same. A name that holds no plain file (a link, a
// named pipe, a device) is said once too; it is never opened. A file a writer holds (KLWriterLock) is
// neither opened nor said, and nothing is ever removed here. Every file name reaches the log through
// nameForLog(): escaped and bounded, as names come from the disk.
//
// Not thread-safe: one thread at a time runs recover() (KLRecordingRecoveryRunner runs it on a worker
// thread); requestStop() and counts() may be called from any thread.
class KLRecordingRecovery
{
public:
    KLRecordingRecovery();
    ~KLRecordingRecovery();

    // The names a whole recording may take, the same as at the end of a recording.
    static constexpr int kNamesTried = KLRecordingFile::kNamesTried;

    struct Result
    {
        QStringList placed;   // the final names recordings were moved to
        QStringList unwhole;  // hidden files nobody writes that do not play whole; they stay
        QStringList written;  // hidden files a writer still holds; untouched
        QStringList unplaced; // whole, but every name they may take is taken; they stay
        QStringList changed;  // changed while they were judged or moved; judged again at the next pass
        QStringList unreadable; // at a final name, but no readable recording (or no plain file); they stay
        bool stopped = false; // the pass was told to stop before it had looked at every file
    };

    // The work done since construction: files opened by FFmpeg (or the judge set for tests) and renames
    // tried.
    struct Counts
    {
        qint64 judged = 0;
        qint64 renames = 0;
        qint64 checked = 0; // files at a final name read by FFmpeg
    };

    // Test seams. The hook is called on the thread of recover() before a file is judged (its lock
    // taken), every few tens of milliseconds while the judge reads it (Read), and before it is moved;
    // it may block, and should return once stopping is set. The judge replaces isWholeFile().
    enum class Stage
    {
        Judge,
        Read,
        Move
    };
    using Hook = std::function<void(Stage stage, const QString& path, const std::atomic_bool& stopping)>;
    using Judge = std::function<bool(const QString& path)>;
    void setHook(Hook hook);
    void setJudge(Judge judge);

    // Looks at every hidden recording file in root and its folders at any depth (hidden folders and
    // links are not followed). placed, when set, is told each final name as the file is moved there.
    Result recover(const QString& root, const std::function<void(const QString& path)>& placed = {});

    // Makes the pass running now, and every later one, stop before its next file, or within FFmpeg's
    // next read of the file it judges. Any thread.
    void requestStop();
    // Any thread.
    Counts counts() const;

    // Whether FFmpeg opens path as an MP4 with its index (the "moov") read, at least one stream, a
    // duration above 0, and every sample the index names inside the file. The file at path is opened
    // without following a link or waiting (only a regular file is read) and judged by isWholeFile().
    static bool isWhole(const QString& path);
    // The same of the file open as fd (read from its start; fd stays the caller's): FFmpeg reads that
    // file whatever its name leads to by now, after its sample tables were found to fit its bytes.
    // stopNow, when given, is asked every few tens of milliseconds while the judge (MediaJudge) reads the file;
    // a true answer ends the judgement (false) and the judge's child.
    static bool isWholeFile(int fd, const std::function<bool()>& stopNow = {});

    // What isWholeFile() finds, with why a file is not whole: a few words for the log ("empty", "cut
    // short: ...", "not an MP4 ...", "its sample tables name more than its bytes hold: ...", "no video
    // track", ...). stopped: the judgement was ended by stopNow and says nothing.
    struct Check
    {
        bool whole = false;
        bool stopped = false;
        // Refused by a judge whose child was ended or died on it, which something outside the file may
        // have done (a signal, a machine that stopped the child): judged once more at the next pass.
        bool again = false;
        QString reason; // empty when whole
    };
    static Check checkFile(int fd, const std::function<bool()>& stopNow = {});

    // A file name as the log shows it: in double quotes, with backslashes, quotes, control characters
    // (line breaks too), and characters that turn text around or hide it escaped ("\n", "\x1b",
    // "\u{202e}"), and a name longer than kLogNameChars characters cut in its middle ("..." between
    // its quoted head and tail), so one line names one file whatever the disk holds.
    static constexpr int kLogNameChars = 300;
    static QString nameForLog(const QString& path);

private:

    enum class Verdict
    {
        Unwhole,
        Whole
    };
    // What identifies a file's content for the memory: a file written anew or changed is another one.
    struct Stamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 sizeBytes = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0; // st_ctim: moved on by every change, and by every restored modification time
        bool operator==(const Stamp& other) const
        {
            return device == other.device && inode == other.inode && sizeBytes == other.sizeBytes &&
                   modifiedNs == other.modifiedNs && changedNs == other.changedNs;
        }
        bool operator!=(const Stamp& other) const { return !(*this == other); }
        // The same but for the status change time, which a rename moves on as well.
        bool sameButRenamed(const Stamp& other) const
        {
            return device == other.device && inode == other.inode && sizeBytes == other.sizeBytes &&
                   modifiedNs == other.modifiedNs;
        }
    };
    struct Judgement
    {
        Stamp stamp;
        Verdict verdict = Verdict::Unwhole;
        bool told = false;  // said in the log (unwhole, or whole with every name taken)
        bool again = false; // unwhole as Check::again says: judged once more at the next pass
        QString reason;     // why it is not whole
    };

    // The files at a recording's final name in folder (names taken from names): each one not yet looked
    // at in its present state is checked and, when it is no readable recording, said once.
    void checkFinalNames(const QString& folder, const QSet<QString>& names, Result& result, QSet<QString>& seen);

    static Stamp stampOf(const QString& path);
    static Stamp stampOf(int fd);
    // The checks of the file open as fd (st: what fstat said) made here before any judgement: a plain
    // file, not empty, its sample tables within its bytes. *refused says why not.
    static bool passesFastChecks(int fd, const struct stat& st, Check* refused);
    // What the judge's verdict of fd (sizeBytes long) says of it.
    static Check checkOf(bool allowed, bool stopped, bool overLimit, bool childEnded, const std::string& reason,
                         int fd, qint64 sizeBytes, const std::function<bool()>& stopNow);
    // checkFile(); *after is set to fd's stamp once it was judged where the judge looked it up then (else
    // it stays as it was: sizeBytes -1).
    static Check checkJudged(int fd, const std::function<bool()>& stopNow, Stamp* after);
    void recoverFolder(const QString& folder, Result& result, QSet<QString>& seen,
                       const std::function<void(const QString& path)>& placed);
    // A hidden recording on its way: locked, looked at, judged (or at the judge), then moved.
    struct Held;
    // Locks part and, unless its verdict is remembered, checks it and sends it to the judge; added to
    // held unless a writer has it.
    void take(const QString& part, Result& result, QSet<QString>& seen, std::deque<Held>& held);
    // Its verdict (waited for when at the judge), then its move.
    void finish(Held& file, QSet<QString>& names, Result& result, QSet<QString>& seen,
                const std::function<void(const QString& path)>& placed);
    // Moves part to the first of its names free in names (the folder's entries, kept up to date).
    enum class Move
    {
        Placed,
        NoFreeName,
        Changed,
        Failed
    };
    // *placedStamp: the file's stamp at its new name, looked up just after the move.
    Move place(const QString& part, const Stamp& judged, QSet<QString>& names, QString* placedPath,
               Stamp* placedStamp, QString* error);
    void runHook(Stage stage, const QString& path);
    // Says once (per judgement) in the log that the file at path is no readable recording.
    static void tellUnreadable(Judgement& judgement, const QString& path);

    QHash<QString, Judgement> m_judged; // by path; only for files that are still there
    std::unique_ptr<MediaJudge> m_judgeInUse; // borrowed for a pass, for the files on their way
    uint64_t m_sent = 0;                    // files sent to it, the tag of each
    Hook m_hook;
    Judge m_judge;
    std::atomic_bool m_stop{false};
    std::atomic<qint64> m_judgedCount{0};
    std::atomic<qint64> m_renameCount{0};
    std::atomic<qint64> m_checkedCount{0};
};

Q_DECLARE_METATYPE(KLRecordingRecovery::Result)
