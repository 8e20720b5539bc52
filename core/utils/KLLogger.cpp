#include "KLLogger.h"

#include "KLConfig.h"
#include "KLLogFileSink.h"
#include "KLLogUploader.h"
#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSysInfo>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kVersion = QStringLiteral("3.4.3");

QString cleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void writeRaw(spdlog::logger& logger, const QByteArray& utf8)
{
    // The text goes in as it is; it is never a format string.
    logger.log(spdlog::level::info, spdlog::string_view_t(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Warnings and worse are written at once (the logger flushes from warn on).
spdlog::level::level_enum levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return spdlog::level::debug;
    case QtInfoMsg: return spdlog::level::info;
    case QtWarningMsg: return spdlog::level::warn;
    case QtCriticalMsg: return spdlog::level::err;
    case QtFatalMsg: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

const char* letterOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "D";
    case QtWarningMsg: return "W";
    case QtCriticalMsg: return "E";
    case QtFatalMsg: return "FATAL";
    case QtInfoMsg: return "I";
    }
    return "unknown";
}

// Appends "hh:mm:ss:zzz" in local time. The conversion to local time takes a process-wide lock and
// looks at the time zone file on every call, so each thread converts once per second and reuses the
// result.
void appendTimeOfDay(std::string& line, std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    const qint64 ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    const qint64 seconds = ms / 1000;
    thread_local qint64 cachedSeconds = -1;
    thread_local char hms[16] = {};
    if (seconds != cachedSeconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm local{};
        localtime_r(&time, &local);
        std::snprintf(hms, sizeof(hms), "%02d:%02d:%02d:", local.tm_hour, local.tm_min, local.tm_sec);
        cachedSeconds = seconds;
    }
    const int milli = static_cast<int>(ms % 1000);
    line += hms;
    line += char('0' + milli / 100);
    line += char('0' + milli / 10 % 10);
    line += char('0' + milli % 10);
}

void appendNumber(std::string& line, int number)
{
    char digits[12];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), number);
    line.append(digits, static_cast<size_t>(end.ptr - digits));
}

// The sink whose waiting lines a crash writes out; null when there is none.
std::atomic<KLLogFileSink*> g_crashSink{nullptr};

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
struct sigaction g_previousActions[NSIG];

void onCrashSignal(int signal, siginfo_t* info, void* context)
{
    if (KLLogFileSink* sink = g_crashSink.load(std::memory_order_acquire))
        sink->writePendingAfterCrash();
    // Then whatever would have handled the signal without us (a sanitizer's report, a core dump).
    const struct sigaction& previous = g_previousActions[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    ::sigaction(signal, &previous, nullptr);
    // A fault comes again when the handler returns; a signal sent by raise or kill must be sent again.
    ::raise(signal);
}

void watchCrashes()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signal : kCrashSignals) {
        struct sigaction action = {};
        action.sa_sigaction = &onCrashSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
        ::sigaction(signal, &action, &g_previousActions[signal]);
    }
}

// The lock files of every writer, this process's own among them: ".writer-*.lock".
const QString kWriterLockPrefix = QStringLiteral(".writer-");
const QString kWriterLockSuffix = QStringLiteral(".lock");

bool isWriterLockName(const QString& name)
{
    return name.size() >= kWriterLockPrefix.size() + kWriterLockSuffix.size() && name.startsWith(kWriterLockPrefix) &&
           name.endsWith(kWriterLockSuffix);
}

// Every entry of the folder named as a writer's lock, whatever it is (a file, a link, a folder, a FIFO):
// each is asked, and one that is no lock file answers Unknown. complete is false when the folder could
// not be read to its end; a folder that is not there holds no lock.
QStringList writerLocksIn(const QString& folder, bool& complete)
{
    complete = false;
    QStringList paths;
    int fd;
    do {
        fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        complete = errno == ENOENT;
        return paths;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return paths;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (isWriterLockName(name))
            paths << folder + QLatin1Char('/') + name;
    }
    ::closedir(dir);
    return paths;
}

// Whether the path is a folder itself, not a link to one.
bool isPlainFolder(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Tries of a folder of the run's own when the hour's folder cannot be marked: names that exist already
// are passed over.
constexpr int kOwnFolderTries = 16;

// The record, in the log root, of a folder uploaded that could not be deleted: "." + this + its name.
const QString kKeptRecordPrefix = QStringLiteral(".uploaded-");
// A fingerprint takes a line per log file: a few kilobytes. A record far larger is none of ours.
constexpr qint64 kMaxKeptRecordBytes = 1024 * 1024;

QString keptRecordOf(const QString& folder)
{
    const QFileInfo info(folder);
    return info.absolutePath() + QLatin1Char('/') + kKeptRecordPrefix + info.fileName();
}

// What the folder holds, as the upload took it: the folder itself (a folder made again is another one,
// and a change of its entries or its permissions changes its status time) and every log file in it with
// its size and time. Hidden entries are no logs and are not uploaded.
QByteArray fingerprintOf(const QString& folder)
{
    struct stat status;
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return QByteArray();
    QByteArray print = QByteArray::number(quint64(status.st_dev)) + ' ' + QByteArray::number(quint64(status.st_ino)) +
                       ' ' + QByteArray::number(qint64(status.st_ctim.tv_sec)) + '.' +
                       QByteArray::number(qint64(status.st_ctim.tv_nsec)) + '\n';
    QStringList lines;
    QDirIterator files(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        const QFileInfo file = files.fileInfo();
        lines << QStringLiteral("%1 %2 %3")
                     .arg(QString::number(file.size()), QString::number(file.lastModified().toMSecsSinceEpoch()),
                          QDir(folder).relativeFilePath(file.filePath()));
    }
    lines.sort();
    return print + lines.join(QLatin1Char('\n')).toUtf8();
}

// Whether the folder was uploaded before, could not be deleted then, and has not changed since.
bool uploadedAndKept(const QString& folder)
{
    // Read on the main thread at login: a FIFO or a device at the record's name is refused, never waited on.
    const NamedFileReader::Result record = NamedFileReader::read(keptRecordOf(folder), kMaxKeptRecordBytes);
    return record.isRead() && !record.bytes.isEmpty() && record.bytes == fingerprintOf(folder);
}

// Records of folders that are gone go too.
void forgetRecordsOfGoneFolders(const QString& root)
{
    const QDir dir(root);
    const QStringList records =
        dir.entryList({kKeptRecordPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : records) {
        const QString folder = dir.filePath(name.mid(kKeptRecordPrefix.size()));
        struct stat status;
        if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 && errno == ENOENT)
            QFile::remove(dir.filePath(name));
    }
}

void appendToFile(const std::string& path, const std::string& line)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data += written;
        left -= size_t(written);
    }
    ::close(fd);
}

// "hh:mm:ss:zzz  W [ function : 0] text", without the line end.
std::string finalLineOf(const char* function, const char* text, std::chrono::system_clock::time_point at)
{
    std::string line;
    appendTimeOfDay(line, at);
    line += "  W [ ";
    line += function;
    line += " : 0] ";
    line += text;
    return line;
}

// Set once the logger exists; read by the process's last moments, which must not create it.
std::atomic<KLLogger*> g_existing{nullptr};

} // namespace

KLLogger* KLLogger::instance()
{
    static KLLogger logger;
    return &logger;
}

KLLogger* KLLogger::existing()
{
    return g_existing.load(std::memory_order_acquire);
}

KLLogger::KLLogger()
{
    g_existing.store(this, std::memory_order_release);
    m_uploader = new KLLogUploader(this);
    qInstallMessageHandler(&KLLogger::onQtMessageHandle);
    connect(m_uploader, &KLLogUploader::onLogUploaded, this, &KLLogger::onLogUploaded);
}

KLLogger::~KLLogger()
{
    // Runs at process exit. Qt's default output comes back first so late messages never reach this
    // object; not the handler ours replaced, whose owner may be gone already (one installed after ours
    // stays). spdlog's registry may be destroyed by now, so only our own reference is dropped, after
    // what waits in it is written.
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    if (current != &KLLogger::onQtMessageHandle) {
        qInstallMessageHandler(current);
    }
    retireWriter();
}

void KLLogger::retireWriter()
{
    const std::lock_guard<std::mutex> guard(m_finalLineMutex);
    retireWriterLocked();
}

void KLLogger::retireWriterLocked()
{
    m_writer.store(nullptr, std::memory_order_release);
    g_crashSink.store(nullptr, std::memory_order_release);
    if (m_fileSink) {
        m_fileSink->close();
        m_retired.emplace_back(std::move(m_fileLogger), std::move(m_fileSink));
    }
    m_fileLogger.reset();
    m_fileSink.reset();
}

void KLLogger::init(const QString& logRoot)
{
    m_logRoot = cleanAbsolute(logRoot);
    setupLogger();
}

void KLLogger::setupLogger()
{
    retireWriter();
    if (!m_loggerName.empty()) {
        spdlog::drop(m_loggerName);
    }
    m_loggerName.clear();

    // Marked before anything is written there, so no other copy takes the folder for one of an ended run.
    m_folderLock.unlock(KLWriterLock::LockFile::Remove);
    const QString hourFolder = QStringLiteral("%1/%2-%3-%4")
                                   .arg(m_logRoot, QCoreApplication::applicationName(), kVersion,
                                        now().toString(QStringLiteral("yyyy-MM-dd-hh")));
    mkdir(hourFolder);
    m_logFolder = markedLogFolder(hourFolder);
    if (m_logFolder.isEmpty()) {
        // Unmarked, another copy would delete what this one writes: nothing goes to a file.
        std::fprintf(stderr, "cannot mark any log folder as written, no app.log is written: %s\n",
                     qPrintable(hourFolder));
        m_agoraLogPath.clear();
        m_appLogPath.clear();
        const std::lock_guard<std::mutex> guard(m_finalLineMutex);
        m_finalLinePath.clear();
        return;
    }
    m_agoraLogPath = m_logFolder + QStringLiteral("/agora.log");
    m_appLogPath = m_logFolder + QStringLiteral("/app.log");
    m_loggerName = m_appLogPath.toLocal8Bit().toStdString();
    spdlog::drop(m_loggerName);
    {
        const std::lock_guard<std::mutex> guard(m_finalLineMutex);
        m_finalLinePath = m_loggerName;
    }

    std::shared_ptr<KLLogFileSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    try {
        sink = std::make_shared<KLLogFileSink>(m_loggerName, m_flushInterval);
        logger = std::make_shared<spdlog::logger>(m_loggerName, sink);
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "cannot open the log file: %s\n", error.what());
        return;
    }
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%v");
    // Warnings and errors at once, the rest in blocks (the sink's interval, its full buffer, unInit, a
    // crash): a write and a flush per line cost more than everything else a line does.
    logger->flush_on(spdlog::level::warn);

    writeRaw(*logger, QByteArray(111, '#'));
    writeRaw(*logger, QStringLiteral("version : %1 , date : %2 , system : %3")
                          .arg(kVersion, now().date().toString(Qt::TextDate), QSysInfo::prettyProductName())
                          .toUtf8());
    writeRaw(*logger, QByteArray());

    watchCrashes();
    m_fileLogger = std::move(logger);
    m_fileSink = std::move(sink);
    g_crashSink.store(m_fileSink.get(), std::memory_order_release);
    m_writer.store(m_fileLogger.get(), std::memory_order_release);
    if (m_logFolder != hourFolder) {
        qWarning().noquote() << "the log folder of this hour cannot be marked as written :" << hourFolder
                             << ", this run writes into a folder of its own :" << m_logFolder;
    }
}

QString KLLogger::markedLogFolder(const QString& hourFolder)
{
    // A link there leads somewhere else, where no copy of the program looks for writers.
    if (isPlainFolder(hourFolder) &&
        m_folderLock.attempt(hourFolder + QLatin1Char('/') + writerLockName()) == KLWriterLock::Attempt::Taken) {
        return hourFolder;
    }
    std::fprintf(stderr, "cannot mark the log folder as written: %s\n", qPrintable(hourFolder));
    const QString pid = QString::number(QCoreApplication::applicationPid());
    for (int n = 1; n <= kOwnFolderTries; ++n) {
        const QString own =
            hourFolder + QStringLiteral("-w") + pid + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        // Made here and now, for this user alone: nothing can wait in it at the lock's name.
        if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        const QString lockPath = own + QLatin1Char('/') + writerLockName();
        if (m_folderLock.tryLock(lockPath))
            return own;
        // The file system takes no lock: any other folder on it would refuse too.
        QFile::remove(lockPath);
        ::rmdir(QFile::encodeName(own).constData());
        break;
    }
    return QString();
}

void KLLogger::unInit()
{
    retireWriter();
    if (!m_loggerName.empty()) {
        spdlog::drop(m_loggerName);
    }
    m_logFolder.clear();
    m_agoraLogPath.clear();
    m_appLogPath.clear();
}

void KLLogger::flush()
{
    if (spdlog::logger* writer = m_writer.load(std::memory_order_acquire)) {
        writer->flush();
    }
}

void KLLogger::writeFinalLine(const char* function, const char* text)
{
    if (m_consoleEcho.load(std::memory_order_relaxed)) {
        std::fprintf(stdout, "%s\n", text);
        std::fflush(stdout);
    }
    const auto at = std::chrono::system_clock::now();
    const std::string line = finalLineOf(function, text, at);
    const std::lock_guard<std::mutex> guard(m_finalLineMutex);
    spdlog::logger* writer = m_writer.load(std::memory_order_acquire);
    if (m_finalLineProbe)
        m_finalLineProbe();
    if (writer) {
        writer->log(at, spdlog::source_loc{}, spdlog::level::warn, spdlog::string_view_t(line.data(), line.size()));
        writer->flush();
    } else if (!m_finalLinePath.empty()) {
        appendToFile(m_finalLinePath, line + '\n');
    }
}

void KLLogger::end(const char* function, const char* text)
{
    const std::string line = finalLineOf(function, text, std::chrono::system_clock::now()) + '\n';
    // Held to the end: a second end waits here until the lock file is gone, whatever thread calls it
    // and however soon it then ends the process.
    const std::lock_guard<std::mutex> guard(m_finalLineMutex);
    if (m_ended)
        return;
    m_ended = true;
    if (m_consoleEcho.load(std::memory_order_relaxed)) {
        std::fprintf(stdout, "%s\n", text);
        std::fflush(stdout);
    }
    // The writer goes first, with what waits in it: threads still logging meet no writer (or a closed
    // one, which drops their lines) from here on, so the final line stays the last and nothing they do
    // opens a file in the folder, the lock's least of all.
    retireWriterLocked();
    if (!m_finalLinePath.empty())
        appendToFile(m_finalLinePath, line);
    m_finalLinePath.clear();
    // Only once the last line is in: until then another copy must leave the folder alone.
    m_folderLock.unlock(KLWriterLock::LockFile::Remove);
}

QString KLLogger::getAgoraLogPath() const
{
    return m_agoraLogPath;
}

QString KLLogger::getAppLogPath() const
{
    return m_appLogPath;
}

QString KLLogger::getLogFolder() const
{
    return m_logFolder;
}

void KLLogger::setupUserName(const QString& name)
{
    m_userName = name;
    m_uploader->setupUserName(name);
}

void KLLogger::setupUserID(const QString& id)
{
    m_userId = id;
    m_uploader->setupUserID(id);
}

void KLLogger::uploadHistory()
{
    if (m_logRoot.isEmpty()) {
        return;
    }
    forgetRecordsOfGoneFolders(m_logRoot);
    const QString current = m_logFolder.isEmpty() ? QString() : cleanAbsolute(m_logFolder);
    const QFileInfoList folders = QDir(m_logRoot).entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                                                QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& folder : folders) {
        const QString path = cleanAbsolute(folder.absoluteFilePath());
        if (path == current) {
            continue;
        }
        switch (folderHolding(path)) {
        case KLWriterLock::Holding::Held:
            qInfo().noquote() << "log folder still written by a running program, left :" << path;
            continue;
        case KLWriterLock::Holding::Unknown:
            qInfo().noquote() << "log folder whose writers cannot be told (a lock that is no lock file or cannot "
                                 "be read), left :"
                              << path;
            continue;
        case KLWriterLock::Holding::NotHeld: break;
        }
        // Uploaded already and told then why it stays; unchanged since.
        if (uploadedAndKept(path)) {
            continue;
        }
        m_uploader->push(path);
    }
    m_uploader->upload();
}

void KLLogger::uploadCurlog(int lessonId)
{
    m_lessonId = lessonId;
    if (m_loggerName.empty() || m_logFolder.isEmpty()) {
        return;
    }
    m_curUploadFolder = m_logFolder;
    // The upload takes the file as it is on disk.
    flush();
    m_uploader->append(m_logFolder);
    m_uploader->upload();
}

void KLLogger::cancel()
{
    m_uploader->cancel();
}

void KLLogger::onLogUploaded(QString fileName, QString url)
{
    QFile::remove(fileName);
    QString folder = fileName;
    if (folder.endsWith(QStringLiteral(".zip"))) {
        folder.chop(4);
    }
    // This run still writes app.log and agora.log into its own folder; only earlier runs' go.
    const bool isCurrentRun = !m_logFolder.isEmpty() && cleanAbsolute(folder) == cleanAbsolute(m_logFolder);
    if (!isCurrentRun) {
        removeUploadedFolder(folder);
    }
    if (!m_curUploadFolder.isEmpty() && cleanAbsolute(folder) == cleanAbsolute(m_curUploadFolder)) {
        emit onCurLogUploaded(url, m_lessonId);
    }
}

void KLLogger::removeUploadedFolder(const QString& folder)
{
    // A writer may have started in the folder since it was queued. The locks of ended writers are taken
    // before they go, so none of them is taken up again meanwhile; the folder's deletion keeps hidden
    // files, and would leave the folder behind with them. Only a lock taken here is certain to have no
    // other holder: whatever else stands at a lock's name keeps the folder.
    bool complete = false;
    const QStringList paths = writerLocksIn(folder, complete);
    if (!complete) {
        qWarning().noquote() << "log folder uploaded but its writers' locks cannot be read, kept :" << folder;
        keepUploaded(folder);
        return;
    }
    std::vector<std::unique_ptr<KLWriterLock>> ended;
    for (const QString& path : paths) {
        auto lock = std::make_unique<KLWriterLock>();
        switch (lock->attempt(path)) {
        case KLWriterLock::Attempt::Taken: ended.push_back(std::move(lock)); break;
        case KLWriterLock::Attempt::Held:
            qInfo().noquote() << "log folder written again since its upload, kept :" << folder;
            return;
        case KLWriterLock::Attempt::Unknown:
            qWarning().noquote() << "log folder with a writer's lock that cannot be told since its upload, kept :"
                                 << path;
            return;
        }
    }
    bool locksRemoved = true;
    for (const std::unique_ptr<KLWriterLock>& lock : ended) {
        if (!lock->unlock(KLWriterLock::LockFile::Remove))
            locksRemoved = false;
    }
    if (!locksRemoved) {
        // Its logs could go, but the folder would stay with the lock alone and be uploaded empty at every
        // start; it stays whole instead, uploaded once.
        qWarning().noquote() << "log folder uploaded, kept: a lock file that nobody holds cannot be removed :"
                             << folder;
        keepUploaded(folder);
        return;
    }
    if (!KLConfig::rmdir(folder)) {
        qWarning().noquote() << "log folder uploaded but not deleted, kept :" << folder;
        keepUploaded(folder);
        return;
    }
    QFile::remove(keptRecordOf(folder));
}

void KLLogger::keepUploaded(const QString& folder)
{
    const QByteArray print = fingerprintOf(folder);
    // Whatever stands at the record's name (a link, a FIFO) is replaced, never written through.
    if (print.isEmpty() || !NamedFileWriter::replace(keptRecordOf(folder), print, NamedFileWriter::Access::OwnerOnly)) {
        qWarning().noquote() << "cannot record the upload of a log folder kept; it is uploaded again :" << folder;
    }
}

KLWriterLock::Holding KLLogger::folderHolding(const QString& folder)
{
    bool complete = false;
    const QStringList locks = writerLocksIn(folder, complete);
    KLWriterLock::Holding answer = complete ? KLWriterLock::Holding::NotHeld : KLWriterLock::Holding::Unknown;
    for (const QString& path : locks) {
        switch (KLWriterLock::holding(path)) {
        case KLWriterLock::Holding::Held: return KLWriterLock::Holding::Held;
        case KLWriterLock::Holding::Unknown: answer = KLWriterLock::Holding::Unknown; break;
        case KLWriterLock::Holding::NotHeld: break;
        }
    }
    return answer;
}

QString KLLogger::writerLockName()
{
    return QStringLiteral(".writer-%1.lock").arg(QCoreApplication::applicationPid());
}

QString KLLogger::levelToString(QtMsgType type)
{
    return QString::fromLatin1(letterOf(type));
}

void KLLogger::onQtMessageHandle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    instance()->onMessageHandle(type, context, message);
}

void KLLogger::onMessageHandle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (m_consoleEcho.load(std::memory_order_relaxed)) {
        const QByteArray text = message.toLocal8Bit() + '\n';
        // One write per message, so stdio's own lock keeps lines of two threads apart.
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fflush(stdout);
    }

    // "hh:mm:ss:zzz  L [ function : line] message", put together piece by piece in a buffer each thread
    // keeps, so "%1" or "{}" inside the message stays as it is and a line allocates little. Built before
    // taking the lock: nothing that might log again runs while it is held.
    thread_local std::string line;
    line.clear();
    const auto at = std::chrono::system_clock::now();
    appendTimeOfDay(line, at);
    line += "  ";
    line += letterOf(type);
    line += " [ ";
    if (context.function) {
        line += context.function;
    }
    line += " : ";
    appendNumber(line, context.line);
    line += "] ";
    // ASCII as it is, byte for byte; from the first other character on, UTF-8 by Qt.
    const ushort* units = message.utf16();
    const int size = message.size();
    const size_t start = line.size();
    line.resize(start + static_cast<size_t>(size));
    char* out = &line[start];
    int ascii = 0;
    while (ascii < size && units[ascii] < 0x80) {
        out[ascii] = static_cast<char>(units[ascii]);
        ++ascii;
    }
    line.resize(start + static_cast<size_t>(ascii));
    if (ascii < size) {
        const QByteArray rest = QStringView(message).mid(ascii).toUtf8();
        line.append(rest.constData(), static_cast<size_t>(rest.size()));
    }

    if (spdlog::logger* writer = m_writer.load(std::memory_order_acquire)) {
        writer->log(at, spdlog::source_loc{}, levelOf(type), spdlog::string_view_t(line.data(), line.size()));
    }
}

QString KLLogger::mkdir(QString path)
{
    QDir().mkpath(path);
    return path;
}

void KLLogger::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void KLLogger::setConsoleEcho(ConsoleEcho echo)
{
    m_consoleEcho.store(echo == ConsoleEcho::On, std::memory_order_relaxed);
}

void KLLogger::setFlushInterval(std::chrono::milliseconds interval)
{
    m_flushInterval = interval.count() > 0 ? interval : kFlushInterval;
}

void KLLogger::setFinalLineProbe(std::function<void()> probe)
{
    m_finalLineProbe = std::move(probe);
}

QDateTime KLLogger::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}
