#include "KLLogger.h"

#include "KLConfig.h"
#include "KLLogUploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <ctime>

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

// "hh:mm:ss:zzz" in local time. The conversion to local time takes a process-wide lock and looks at
// the time zone file on every call, so each thread converts once per second and reuses the result.
QString timeOfDay()
{
    using namespace std::chrono;
    const qint64 ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const qint64 seconds = ms / 1000;
    thread_local qint64 cachedSeconds = -1;
    thread_local char hms[16] = {};
    if (seconds != cachedSeconds) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm local{};
        localtime_r(&time, &local);
        std::snprintf(hms, sizeof(hms), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        cachedSeconds = seconds;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%s:%03d", hms, static_cast<int>(ms % 1000));
    return QString::fromLatin1(text);
}

} // namespace

KLLogger* KLLogger::instance()
{
    static KLLogger logger;
    return &logger;
}

KLLogger::KLLogger()
{
    m_uploader = new KLLogUploader(this);
    qInstallMessageHandler(&KLLogger::onQtMessageHandle);
    connect(m_uploader, &KLLogUploader::onLogUploaded, this, &KLLogger::onLogUploaded);
}

KLLogger::~KLLogger()
{
    // Runs at process exit. Qt's default output comes back first so late messages never reach this
    // object; not the handler ours replaced, whose owner may be gone already (one installed after ours
    // stays). spdlog's registry may be destroyed by now, so only our own reference is dropped.
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    if (current != &KLLogger::onQtMessageHandle) {
        qInstallMessageHandler(current);
    }
    std::unique_lock<std::shared_mutex> lock(m_fileLock);
    m_fileLogger.reset();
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

    std::shared_ptr<spdlog::logger> previous;
    {
        std::unique_lock<std::shared_mutex> lock(m_fileLock);
        previous.swap(m_fileLogger);
    }
    if (!m_loggerName.empty()) {
        spdlog::drop(m_loggerName);
    }
    m_loggerName = m_appLogPath.toLocal8Bit().toStdString();
    spdlog::drop(m_loggerName);

    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = spdlog::basic_logger_mt(m_loggerName, m_loggerName, false);
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "cannot open the log file: %s\n", error.what());
        return;
    }
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%v");
    logger->flush_on(spdlog::level::debug);

    writeRaw(*logger, QByteArray(111, '#'));
    writeRaw(*logger, QStringLiteral("version : %1 , date : %2 , system : %3")
                          .arg(kVersion, now().date().toString(Qt::TextDate), QSysInfo::prettyProductName())
                          .toUtf8());
    writeRaw(*logger, QByteArray());

    std::unique_lock<std::shared_mutex> lock(m_fileLock);
    m_fileLogger = std::move(logger);
}

void KLLogger::unInit()
{
    {
        std::unique_lock<std::shared_mutex> lock(m_fileLock);
        m_fileLogger.reset();
    }
    if (!m_loggerName.empty()) {
        spdlog::drop(m_loggerName);
    }
    m_logFolder.clear();
    m_agoraLogPath.clear();
    m_appLogPath.clear();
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
        if (path != current) {
            m_uploader->push(path);
        }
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
        KLConfig::rmdir(folder);
    }
    if (!m_curUploadFolder.isEmpty() && cleanAbsolute(folder) == cleanAbsolute(m_curUploadFolder)) {
        emit onCurLogUploaded(url, m_lessonId);
    }
}

QString KLLogger::levelToString(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("D");
    case QtWarningMsg: return QStringLiteral("W");
    case QtCriticalMsg: return QStringLiteral("E");
    case QtFatalMsg: return QStringLiteral("FATAL");
    case QtInfoMsg: return QStringLiteral("I");
    }
    return QStringLiteral("unknown");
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

    // One arg() call with every part, so "%1" inside the message stays as it is. Built before taking the
    // lock: nothing that might log again runs while it is held.
    const QByteArray line =
        QStringLiteral("%1  %2 [ %3 : %4] %5")
            .arg(timeOfDay(), levelToString(type), QString::fromUtf8(context.function ? context.function : ""),
                 QString::number(context.line), message)
            .toUtf8();
    std::shared_lock<std::shared_mutex> lock(m_fileLock);
    if (m_fileLogger) {
        writeRaw(*m_fileLogger, line);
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

QDateTime KLLogger::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}
