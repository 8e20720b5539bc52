#include "KLLogger.h"

#include "KLConfig.h"
#include "KLLogFileSink.h"
#include "KLLogUploader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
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
#include <fcntl.h>
#include <string>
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

// The lock files of every writer, this process's own among them.
const QString kWriterLockPattern = QStringLiteral(".writer-*.lock");

QStringList writerLocksIn(const QString& folder)
{
    const QDir dir(folder);
    QStringList paths;
    for (const QString& name : dir.entryList({kWriterLockPattern}, QDir::Files | QDir::Hidden | QDir::System))
        paths << dir.filePath(name);
    return paths;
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
    m_logFolder = QStringLiteral("%1/%2-%3-%4")
                      .arg(m_logRoot, QCoreApplication::applicationName(), kVersion,
                           now().toString(QStringLiteral("yyyy-MM-dd-hh")));
    mkdir(m_logFolder);
    m_agoraLogPath = m_logFolder + QStringLiteral("/agora.log");
    m_appLogPath = m_logFolder + QStringLiteral("/app.log");

    retireWriter();
    if (!m_loggerName.empty()) {
        spdlog::drop(m_loggerName);
    }
    m_loggerName = m_appLogPath.toLocal8Bit().toStdString();
    spdlog::drop(m_loggerName);

    // Before anything is written there, so no other copy takes the folder for one of an ended run.
    m_folderLock.unlock(KLWriterLock::LockFile::Remove);
    if (!m_folderLock.tryLock(m_logFolder + QLatin1Char('/') + writerLockName())) {
        std::fprintf(stderr, "cannot mark the log folder as written: %s\n", qPrintable(m_logFolder));
    }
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
    std::string line;
    const auto at = std::chrono::system_clock::now();
    appendTimeOfDay(line, at);
    line += "  W [ ";
    line += function;
    line += " : 0] ";
    line += text;
    const std::lock_guard<std::mutex> guard(m_finalLineMutex);
    spdlog::logger* writer = m_writer.load(std::memory_order_acquire);
    if (m_finalLineProbe)
        m_finalLineProbe();
    if (writer) {
        writer->log(at, spdlog::source_loc{}, spdlog::level::warn, spdlog::string_view_t(line.data(), line.size()));
        writer->flush();
    } else if (!m_finalLinePath.empty()) {
        line += '\n';
        appendToFile(m_finalLinePath, line);
    }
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
    const QString current = m_logFolder.isEmpty() ? QString() : cleanAbsolute(m_logFolder);
    const QFileInfoList folders = QDir(m_logRoot).entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                                                QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& folder : folders) {
        const QString path = cleanAbsolute(folder.absoluteFilePath());
        if (path == current) {
            continue;
        }
        if (isFolderWritten(path)) {
            qInfo().noquote() << "log folder still written by a running program, left :" << path;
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
    // files, and would leave the folder behind with them.
    std::vector<std::unique_ptr<KLWriterLock>> ended;
    for (const QString& path : writerLocksIn(folder)) {
        auto lock = std::make_unique<KLWriterLock>();
        if (lock->tryLock(path)) {
            ended.push_back(std::move(lock));
        } else if (KLWriterLock::isHeld(path)) {
            qInfo().noquote() << "log folder written again since its upload, kept :" << folder;
            return;
        }
    }
    for (const std::unique_ptr<KLWriterLock>& lock : ended) {
        lock->unlock(KLWriterLock::LockFile::Remove);
    }
    KLConfig::rmdir(folder);
}

bool KLLogger::isFolderWritten(const QString& folder)
{
    const QStringList locks = writerLocksIn(folder);
    return std::any_of(locks.begin(), locks.end(), [](const QString& path) { return KLWriterLock::isHeld(path); });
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
