#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include "KLWriterLock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

class KLLogFileSink;
class KLLogUploader;

// The program's log. Creating it (the first instance()) takes over Qt's message output for the whole
// process: every message of every thread is printed alone on standard output and, between init() and
// unInit(), written to "app.log" of this run's log folder as "hh:mm:ss:zzz  L [ function : line] text".
// The log folder is "<root>/<application name>-3.4.3-<yyyy-MM-dd-hh>", so every run started in the same
// hour shares it. The logger also owns the log upload (KLLogUploader).
//
// Lines reach app.log in blocks: at once for a warning, an error or a fatal message, otherwise within
// the flush interval, at unInit and at exit, and when the process crashes (a fault, an abort): what
// was logged before a crash is in the file.
//
// A run marks its log folder as written for as long as it lives: it holds a lock file of its own in it
// (hidden, so it is never zipped with the logs; one per process, as every copy started in the same hour
// writes into the same folder). end() removes it as the run ends cleanly; the file of a run that was
// killed or crashed is removed by the next run that takes its own lock there. Another copy's history
// upload leaves a folder alone while any of its lock files is held, or while anything at a lock file's
// name answers nothing certain (a link, a folder, a FIFO, another user's file, a file that cannot be
// read), and uploads the folder of a program that has ended or crashed, since the kernel drops a dead
// holder's lock.
//
// A run never writes into a folder it has not marked. When its lock cannot be taken in the hour's folder
// (something else stands at its name, or the hour's folder is a link), it writes into a folder of its own
// made beside it, "<hour's folder>-w<pid>" (or "-w<pid>-<n>" when that name is taken), created by this
// run for this user alone and marked the same way; when even that fails, no app.log is written.
//
// An upload of an earlier folder that cannot be deleted afterwards (a lock file nobody holds that this
// user cannot remove, a deletion that leaves something) keeps the folder whole, says so once, and records
// what it uploaded in the log root (".uploaded-<folder name>"): the folder is not uploaded again until
// it changes.
//
// init, unInit, the upload calls and the setters run on the main thread; logging works from any thread.
class KLLogger : public QObject
{
    Q_OBJECT
public:
    // Local time; decides the hour in the folder name and the date in the file header.
    using Clock = std::function<QDateTime()>;
    enum class ConsoleEcho
    {
        On,
        Off
    };

    static KLLogger* instance();
    // The logger when it has been created, else null; never creates it (for the process's last moments).
    static KLLogger* existing();
    ~KLLogger() override;

    void init(const QString& logRoot);
    void unInit();
    // Writes the lines still waiting to app.log.
    void flush();
    // Writes one warning line in the usual form, and everything still waiting, to app.log at once, and
    // echoes it. It goes around Qt's message path and the per-thread line buffer, so it also works while
    // the process is ending inside exit() (the calling thread's thread-local objects gone) and on any
    // thread, also while the main thread runs unInit. After unInit it is appended to the app.log last
    // written: the line naming how the program ended comes after the shut-down that stopped the log.
    // Before any init, and after end(), only the echo is made.
    void writeFinalLine(const char* function, const char* text);
    // The run's end, from main once the event loop is over or from the handler of an end that comes
    // first (the display lost, exit() called), on any thread, right before the process ends: writes the
    // final line as writeFinalLine does, takes the log file out of service and removes this run's lock
    // file from its log folder, so a clean end leaves no lock behind. Only the first call does this; a
    // later one (another end met meanwhile on another thread) waits until the first is done and returns
    // without a line or an echo, so the process may end right after either and the log's last line
    // names the end announced last. From then on lines reach standard output only: nothing more is
    // written into the folder, the lock file is never made again.
    void end(const char* function, const char* text);

    QString getAgoraLogPath() const;
    QString getAppLogPath() const;
    QString getLogFolder() const;

    void setupUserName(const QString& name);
    void setupUserID(const QString& id);

    // Uploads the folders of earlier runs, then deletes each one uploaded. A folder that a running program
    // still writes is neither uploaded nor deleted.
    void uploadHistory();
    // Uploads this run's folder for a lesson; answers with onCurLogUploaded. Nothing before init or
    // after unInit. The folder itself is kept, since this run still writes into it.
    void uploadCurlog(int lessonId);
    void cancel();

    static QString levelToString(QtMsgType type);
    void initCrashRpt() {}
    void uninitCrashRpt() {}

    static void onQtMessageHandle(QtMsgType type, const QMessageLogContext& context, const QString& message);

    KLLogUploader* uploader() const { return m_uploader; }

    // Whether a running program (this one or another copy) still writes into the log folder: Held when
    // one of its writers' locks is held, Unknown when one of them, or the folder's list of them, answers
    // nothing certain (KLWriterLock::holding), NotHeld only when nobody writes there for certain.
    static KLWriterLock::Holding folderHolding(const QString& folder);
    // The name of this process's lock file inside the log folder it writes.
    static QString writerLockName();

    // Longest a line waits before it is written to app.log.
    static constexpr std::chrono::milliseconds kFlushInterval{200};

    // Test and benchmark seams: the clock (null restores the system clock), the standard-output echo and
    // the flush interval of the next init (zero restores kFlushInterval).
    void setClock(Clock clock);
    void setConsoleEcho(ConsoleEcho echo);
    void setFlushInterval(std::chrono::milliseconds interval);
    // Test seam: called by writeFinalLine once it has chosen where the line goes (null: nothing).
    void setFinalLineProbe(std::function<void()> probe);

signals:
    void onCurLogUploaded(QString url, int classID);

public slots:
    void onLogUploaded(QString fileName, QString url);

private:
    KLLogger();
    void onMessageHandle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void setupLogger();
    // Takes the file writer out of service (main thread).
    void retireWriter();
    // retireWriter's work; m_finalLineMutex held.
    void retireWriterLocked();
    // Deletes a folder uploaded from an earlier run unless a writer holds it or that cannot be told.
    void removeUploadedFolder(const QString& folder);
    // Records that the folder was uploaded and stays, so it is not uploaded again while unchanged.
    void keepUploaded(const QString& folder);
    // Takes this run's lock in the hour's folder, else in a folder of its own beside it; the folder
    // marked, or empty when none could be.
    QString markedLogFolder(const QString& hourFolder);
    QString mkdir(QString path);
    QDateTime now() const;

    QString m_logRoot;
    QString m_logFolder;
    QString m_agoraLogPath;
    QString m_appLogPath;
    QString m_userName;
    QString m_userId;
    std::string m_loggerName;
    KLLogUploader* m_uploader = nullptr;
    int m_lessonId = 0;
    QString m_curUploadFolder;

    // The writer the message handler uses, read by every thread without a lock. init and unInit (main
    // thread) take a writer out of service by closing its file, and keep it until the process ends: a
    // thread that read the pointer just before may still be writing through it.
    std::atomic<spdlog::logger*> m_writer{nullptr};
    std::shared_ptr<spdlog::logger> m_fileLogger;
    std::shared_ptr<KLLogFileSink> m_fileSink;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<KLLogFileSink>>> m_retired;
    // Taken by writeFinalLine and by a writer's retirement, so a final line written while the main thread
    // stops the log lands in the file, before or after the writer closes it.
    std::mutex m_finalLineMutex;
    // The app.log last opened, as a file name; kept after unInit for the final line. Under m_finalLineMutex.
    std::string m_finalLinePath;
    // Held from init until the next init or end(): the final line may still come after unInit. Under
    // m_finalLineMutex once threads other than the main one may end the run.
    KLWriterLock m_folderLock;
    // Set by the first end(); under m_finalLineMutex.
    bool m_ended = false;
    std::function<void()> m_finalLineProbe;
    std::atomic<bool> m_consoleEcho{true};
    Clock m_clock;
    std::chrono::milliseconds m_flushInterval = kFlushInterval;
};
