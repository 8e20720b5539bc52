// The log line format (from several threads), standard output, the hourly log folder, and when lines
// reach the file: at once for warnings, in blocks for the rest, and before a crash ends the process.
#include "KLLogger.h"

#include "KLWriterLock.h"
#include "WithoutFileAccessOverride.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One hundred eleven '#' characters: the tests expect this as the first line of each run's header
// block in app.log, ahead of the version line and a blank line.
const QString kHashes(111, QLatin1Char('#'));

// Returns an empty list when the file cannot be opened. The split on '\n' leaves an empty last
// element after a final newline, which is dropped, so "a\nb\n" gives ["a", "b"] rather than three
// entries.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// "hh:mm:ss:zzz  " then the rest; the rest is returned, or a null string when the time is malformed.
QString withoutTime(const QString& line)
{
    // Compiled once and shared by every call. The two spaces after the milliseconds are required,
    // so "13:05:00:123  D [ f : 1] x" gives "D [ f : 1] x", while a line with one space gives a
    // null string.
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  (.*)$"));
    const QRegularExpressionMatch match = time.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Parses ISO text such as "2024-05-01T13:05:00" into the fixed times handed to setClock, so folder
// names and header dates are known in advance.
QDateTime at(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

// What app.log holds once the lines still waiting are written.
QStringList appLogLines(KLLogger* logger)
{
    logger->flush();
    return readLines(logger->getAppLogPath());
}

// Gives false both when the file cannot be opened and when the text is absent, so a missing
// app.log counts the same as a line not yet written. Each call reads the whole file again.
bool fileHas(const QString& path, const QString& text)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text);
}

// The app.log under root, wherever the hour put it.
QString appLogUnder(const QString& root)
{
    // Searches every subfolder and returns only the first app.log found, or an empty string when
    // there is none. Used where the folder name comes from the real clock and cannot be built
    // ahead.
    QDirIterator it(root, {QStringLiteral("app.log")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// Logged at debug level in the child with a one-hour interval, so finding it in app.log shows that
// the process's end wrote the waiting lines.
const char kLastWords[] = "last words before the end";

// The child process of crashEndsWithTheLineWritten: sets the logger up under root with a flush
// interval no test waits for, logs kLastWords at debug level and ends as how says.
int logThenEnd(const char* root, const char* how)
{
    // Static because QCoreApplication takes argc by reference and needs argv to stay valid while
    // it lives.
    static int argc = 1;
    static char name[] = "logger-child";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The same name initTestCase sets, so the child's folder starts with "Teacher" like those of
    // the in-process tests.
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    logger->setFlushInterval(std::chrono::hours(1));
    logger->init(QString::fromLocal8Bit(root));
    // noquote keeps the text free of the quotes qDebug adds to strings, so the parent's plain
    // search for kLastWords matches.
    qDebug().noquote() << kLastWords;
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    if (std::strcmp(how, "fault") == 0) {
        // A write to a page that may only be read: a real fault, not one a sanitizer reports first.
        auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        *page = 1;
    }
    if (std::strcmp(how, "kill") == 0)
        ::kill(::getpid(), SIGSEGV);
    if (std::strcmp(how, "fatal") == 0)
        qFatal("fatal after the last words");
    if (std::strcmp(how, "exit") == 0)
        std::exit(3);
    if (std::strcmp(how, "two ends while threads log") == 0) {
        // The program's own end and the display's connection breaking on another thread, while other
        // threads keep logging through it all and after.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // Each thread stops after 20000 warnings or once stop is set. Warnings are written at
            // once, so these lines compete with the two ends for the file.
            threads.emplace_back([&stop] {
                for (int n = 0; n < 20000 && !stop.load(); ++n)
                    qWarning().noquote() << "logged while the run ends";
            });
        }
        // Two ends at the same moment from different threads. The parent expects exactly one end
        // line in app.log, and it must be the last line.
        std::thread first([logger] { logger->end("main", "first end"); });
        std::thread second([logger] { logger->end("worker", "second end"); });
        first.join();
        second.join();
        // Logged after both ends have returned. The parent checks that none of them reached
        // app.log.
        for (int i = 0; i < 100; ++i)
            qWarning().noquote() << "logged after the end";
        logger->writeFinalLine("late", "a final line after the end");
        // Set only after the ends and the late lines, so the logging threads run through the whole
        // shutdown.
        stop.store(true);
        for (std::thread& thread : threads)
            thread.join();
        // As the program does: no destructor runs that could take the lock away after the fact.
        std::fflush(stdout);
        ::_exit(0);
    }
    // The "return" row, like any unknown how, arrives here and returns 0 without unInit. The
    // parent still expects kLastWords in the file.
    return 0;
}

} // namespace

class tst_KLLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void lineFormat_data();
    void lineFormat();
    void linesFromSeveralThreads();
    void standardOutputCarriesTheMessageAlone();
    void folderPerHour();
    void linesWaitUnlessWarnings_data();
    void linesWaitUnlessWarnings();
    void waitingLinesAreWrittenWithinTheInterval();
    void uploadOfTheCurrentLogTakesWaitingLines();
    void crashEndsWithTheLineWritten_data();
    void crashEndsWithTheLineWritten();
    void finalLineNamesTheEnd_data();
    void finalLineNamesTheEnd();
    void finalLineWhileTheLogStops();
    void endLeavesNoLockWhileThreadsLog();
    void runNeverWritesAnUnmarkedFolder_data();
    void runNeverWritesAnUnmarkedFolder();

private:
    // The temporary log root of the running test. It is reset in cleanup only after unInit, so the
    // logger stops writing before the folder is deleted.
    std::unique_ptr<QTemporaryDir> m_root;
};

void tst_KLLogger::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    // Echo off keeps log lines out of the test's own standard output.
    // standardOutputCarriesTheMessageAlone turns it on for itself, and cleanup turns it off again.
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
}

void tst_KLLogger::cleanup()
{
    // KLLogger::instance is one object shared by every test, so each setting a test may change is
    // put back here. unInit comes before the root is deleted.
    KLLogger::instance()->unInit();
    KLLogger::instance()->setClock(nullptr);
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    KLLogger::instance()->setFlushInterval(std::chrono::milliseconds(0));
    m_root.reset();
}

void tst_KLLogger::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

    // Levels map to D, I, W, E and FATAL. The expected text is "<level> [ <function> : <line>]
    // <message>": the file name and the "default" category from the context do not appear.
    QTest::newRow("debug") << int(QtDebugMsg) << "x"
                           << "D [ void f(int) : 42] x";
    QTest::newRow("info") << int(QtInfoMsg) << "x"
                          << "I [ void f(int) : 42] x";
    QTest::newRow("warning") << int(QtWarningMsg) << "x"
                             << "W [ void f(int) : 42] x";
    QTest::newRow("critical") << int(QtCriticalMsg) << "x"
                              << "E [ void f(int) : 42] x";
    QTest::newRow("fatal") << int(QtFatalMsg) << "x"
                           << "FATAL [ void f(int) : 42] x";
    // Braces and percent signs must come out exactly as given, e.g. "%1 %2 %s %d" stays literally
    // that in the file.
    QTest::newRow("braces {}") << int(QtDebugMsg) << "a {} b {:>10} c {0}"
                               << "D [ void f(int) : 42] a {} b {:>10} c {0}";
    QTest::newRow("percent %1") << int(QtDebugMsg) << "%1 %2 %s %d"
                                << "D [ void f(int) : 42] %1 %2 %s %d";
    QTest::newRow("non-ASCII") << int(QtDebugMsg) << QString::fromUtf8("课件 ✓")
                               << QString::fromUtf8("D [ void f(int) : 42] 课件 ✓");
}

void tst_KLLogger::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QString, expected);

    // A fresh root for each data row, so the last line of app.log is this row's line.
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->init(m_root->path());
    // Called the way Qt calls it; a real qFatal would end the test after the handler.
    const QMessageLogContext context("file.cpp", 42, "void f(int)", "default");
    // Calls the static handler directly with a context built here, which lets the function name
    // and line number be checked exactly.
    KLLogger::onQtMessageHandle(QtMsgType(type), context, message);

    const QStringList lines = appLogLines(logger);
    QVERIFY(!lines.isEmpty());
    // The last line is checked because init writes the three header lines first.
    QCOMPARE(withoutTime(lines.last()), expected);
}

// Threads log lines of every length (some longer than the logger's whole buffer, some warnings, which
// are written at once) while the interval's own flushes run: each line is in the file once, whole, and
// each thread's lines in the order it logged them.
void tst_KLLogger::linesFromSeveralThreads()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    // A 1 ms interval makes the timer's flushes run between and during the threads' writes.
    logger->setFlushInterval(std::chrono::milliseconds(1));
    logger->init(m_root->path());
    const QString path = logger->getAppLogPath();

    const int threads = 4;
    const int perThread = 2000;
    const int longEvery = 700;
    const int warningEvery = 500;
    const auto padding = [](int t, int n) {
        return QString(n % longEvery == longEvery - 1 ? 70000 : n % 97, QLatin1Char('a' + t));
    };
    std::atomic<int> loggingLine{0};
    // Counts warnings missing from the file right after qWarning returned, which would show a
    // warning had been left waiting.
    std::atomic<int> warningsMissing{0};
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t, &loggingLine, &warningsMissing, &padding, &path] {
            for (int n = 0; n < perThread; ++n) {
                const QString text = QStringLiteral("thread %1 line %2 {} ").arg(t).arg(n) + padding(t, n);
                if (n % warningEvery == warningEvery - 1) {
                    qWarning().noquote() << text;
                    if (!fileHas(path, text))
                        ++warningsMissing;
                    continue;
                }
                loggingLine = __LINE__ + 1;
                qInfo().noquote() << text;
            }
        }));
    }
    for (auto& worker : workers) {
        worker->start();
    }
    // Same trick as loggingLine: the line number the main thread's warning must carry.
    const int ownLine = __LINE__ + 1;
    qWarning().noquote() << "from the main thread";
    for (auto& worker : workers) {
        // Waits up to 60 s per thread. A hang fails the test instead of blocking the run.
        QVERIFY(worker->wait(60000));
    }
    QCOMPARE(warningsMissing.load(), 0);

    QStringList lines = appLogLines(logger);
    QVERIFY(lines.size() >= 3);
    // After the header check, mid(3) drops the hashes, version and blank lines so that only logged
    // lines are parsed.
    QCOMPARE(lines.at(0), kHashes);
    lines = lines.mid(3);

    // Q_FUNC_INFO yields this function's signature, which the logger is expected to put in the
    // function field.
    const QString ownExpected = QStringLiteral("W [ %1 : %2] from the main thread").arg(Q_FUNC_INFO).arg(ownLine);
    // The groups are level, function, source line, thread, line number and padding. [a-z]* also
    // accepts the empty padding of lines where n % 97 is 0.
    static const QRegularExpression threadLine(
        QStringLiteral("^([IW]) \\[ (.+) : (\\d+)\\] thread (\\d) line (\\d+) \\{\\} ([a-z]*)$"));
    // next[t] is the line number expected next from thread t. A gap, a repeat or a reordering
    // fails the comparison below.
    QVector<int> next(threads, 0);
    int own = 0;
    for (const QString& line : qAsConst(lines)) {
        const QString rest = withoutTime(line);
        QVERIFY2(!rest.isNull(), qPrintable(line.left(200)));
        if (rest == ownExpected) {
            ++own;
            continue;
        }
        const QRegularExpressionMatch match = threadLine.match(rest);
        QVERIFY2(match.hasMatch(), qPrintable(line.left(200)));
        // Worker lines are expected to carry the lambda's function name, not that of the test
        // method.
        QVERIFY2(match.captured(2).contains(QStringLiteral("lambda")), qPrintable(line.left(200)));
        const int t = match.captured(4).toInt();
        const int n = match.captured(5).toInt();
        QVERIFY(t < threads);
        QVERIFY2(n == next[t],
                 qPrintable(QStringLiteral("thread %1: line %2 after line %3").arg(t).arg(n).arg(next[t] - 1)));
        next[t] = n + 1;
        QVERIFY2(match.captured(6) == padding(t, n), qPrintable(line.left(200)));
        if (match.captured(1) == QLatin1String("I"))
            QCOMPARE(match.captured(3).toInt(), loggingLine.load());
    }
    QCOMPARE(own, 1);
    // next[t] equal to 2000 means every line of thread t arrived, including the 70000-letter ones.
    for (int t = 0; t < threads; ++t) {
        QVERIFY2(next[t] == perThread, qPrintable(QStringLiteral("thread %1 ends at line %2").arg(t).arg(next[t])));
    }
}

void tst_KLLogger::standardOutputCarriesTheMessageAlone()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->init(m_root->path());
    // Echo is turned on only after init, so the header lines do not reach the capture.
    logger->setConsoleEcho(KLLogger::ConsoleEcho::On);

    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Flushing before the redirect keeps earlier buffered output out of the capture file.
    std::fflush(stdout);
    // dup keeps the real standard output, and dup2 points descriptor 1 at the temporary file until
    // it is restored below.
    const int saved = ::dup(STDOUT_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(::dup2(capture.handle(), STDOUT_FILENO) >= 0);
    qWarning().noquote() << "only this {} %1";
    // Flushed before the restore, so the echoed text lands in the capture and not on the terminal.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    capture.seek(0);
    // Standard output gets the bare message and a newline: no time, level or function.
    QCOMPARE(capture.readAll(), QByteArray("only this {} %1\n"));
    // The file still gets the full format for the same warning.
    QVERIFY(withoutTime(appLogLines(logger).last()).endsWith(QStringLiteral("] only this {} %1")));
}

void tst_KLLogger::folderPerHour()
{
    m_root = std::make_unique<QTemporaryDir>();
    const QString root = m_root->path();
    KLLogger* logger = KLLogger::instance();
    // Before any init there is no log path, and the line logged next reaches no file.
    QCOMPARE(logger->getAppLogPath(), QString());
    qDebug() << "before the first start";

    // With this clock the folder name is the application name, the version 3.4.3 and the date and
    // hour: Teacher-3.4.3-2024-05-01-13.
    logger->setClock([] { return at(QStringLiteral("2024-05-01T13:05:00")); });
    logger->init(root);
    const QString folder = root + QStringLiteral("/Teacher-3.4.3-2024-05-01-13");
    QCOMPARE(logger->getLogFolder(), folder);
    QCOMPARE(logger->getAppLogPath(), folder + QStringLiteral("/app.log"));
    QCOMPARE(logger->getAgoraLogPath(), folder + QStringLiteral("/agora.log"));
    qDebug().noquote() << "first run";
    logger->unInit();
    // After unInit the agora path is empty, and the next line reaches no file.
    QCOMPARE(logger->getAgoraLogPath(), QString());
    qDebug().noquote() << "after the stop";

    // A second start within the same hour continues the same file.
    logger->setClock([] { return at(QStringLiteral("2024-05-01T13:59:59")); });
    logger->init(root);
    QCOMPARE(logger->getLogFolder(), folder);
    qDebug().noquote() << "second run";
    logger->unInit();

    const QStringList lines = readLines(folder + QStringLiteral("/app.log"));
    // Eight lines: two runs, each with hashes, a version line, a blank line and one message. The
    // lines logged before the first start and after the stop are absent.
    QCOMPARE(lines.size(), 8);
    for (int start : {0, 4}) {
        QCOMPARE(lines.at(start), kHashes);
        // The header date comes from the clock, not from the real time.
        QVERIFY2(lines.at(start + 1).startsWith(QStringLiteral("version : 3.4.3 , date : Wed May 1 2024 , system : ")),
                 qPrintable(lines.at(start + 1)));
        QCOMPARE(lines.at(start + 2), QString());
    }
    QVERIFY(withoutTime(lines.at(3)).endsWith(QStringLiteral("] first run")));
    QVERIFY(withoutTime(lines.at(7)).endsWith(QStringLiteral("] second run")));

    // The next hour starts a folder of its own.
    logger->setClock([] { return at(QStringLiteral("2024-05-01T14:00:00")); });
    logger->init(root);
    QCOMPARE(logger->getLogFolder(), root + QStringLiteral("/Teacher-3.4.3-2024-05-01-14"));
    // The new file holds only the three header lines.
    QCOMPARE(appLogLines(logger).size(), 3);
    // Exactly two folders in the root: hour 13 and hour 14.
    QCOMPARE(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

void tst_KLLogger::linesWaitUnlessWarnings_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("atOnce");
    // Debug and info lines wait. Warning and critical lines are written at once.
    QTest::newRow("debug") << int(QtDebugMsg) << false;
    QTest::newRow("info") << int(QtInfoMsg) << false;
    QTest::newRow("warning") << int(QtWarningMsg) << true;
    QTest::newRow("critical") << int(QtCriticalMsg) << true;
}

void tst_KLLogger::linesWaitUnlessWarnings()
{
    QFETCH(int, type);
    QFETCH(bool, atOnce);
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    // No test waits an hour: whatever is in the file got there without the interval.
    logger->setFlushInterval(std::chrono::hours(1));
    logger->init(m_root->path());
    const QString path = logger->getAppLogPath();
    // The file does not yet hold "before" when the line is logged.
    QVERIFY(!fileHas(path, QStringLiteral("before")));
    qDebug().noquote() << "before";
    const QMessageLogContext context("file.cpp", 7, "void g()", "default");
    KLLogger::onQtMessageHandle(QtMsgType(type), context, QStringLiteral("the line"));
    QCOMPARE(fileHas(path, QStringLiteral("the line")), atOnce);
    // A warning writes what waited before it too, in order.
    QCOMPARE(fileHas(path, QStringLiteral("before")), atOnce);
    // After an explicit flush, both lines are present in logging order whatever the level was.
    logger->flush();
    const QStringList lines = readLines(path);
    QVERIFY(lines.size() >= 2);
    QVERIFY(withoutTime(lines.at(lines.size() - 2)).endsWith(QStringLiteral("] before")));
    QVERIFY(withoutTime(lines.last()).endsWith(QStringLiteral("[ void g() : 7] the line")));
}

void tst_KLLogger::waitingLinesAreWrittenWithinTheInterval()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    // A 20 ms interval. QTRY_VERIFY keeps retrying until the text appears or its timeout passes.
    logger->setFlushInterval(std::chrono::milliseconds(20));
    logger->init(m_root->path());
    qDebug().noquote() << "written by the interval";
    QTRY_VERIFY(fileHas(logger->getAppLogPath(), QStringLiteral("written by the interval")));
}

void tst_KLLogger::uploadOfTheCurrentLogTakesWaitingLines()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->setFlushInterval(std::chrono::hours(1));
    logger->init(m_root->path());
    qDebug().noquote() << "waiting when the upload starts";
    // The test expects that starting an upload writes the line that was waiting, though the
    // interval is an hour.
    logger->uploadCurlog(77);
    QVERIFY(fileHas(logger->getAppLogPath(), QStringLiteral("waiting when the upload starts")));
    // Stops the upload started here before cleanup.
    logger->cancel();
}

void tst_KLLogger::crashEndsWithTheLineWritten_data()
{
    QTest::addColumn<QString>("how");
    // Six ways to end: abort, two kinds of SIGSEGV, qFatal, exit without unInit and a plain return
    // from main.
    QTest::newRow("abort") << "abort";
    QTest::newRow("write to a read-only page (SIGSEGV)") << "fault";
    QTest::newRow("SIGSEGV sent by kill") << "kill";
    QTest::newRow("qFatal") << "fatal";
    QTest::newRow("exit without unInit") << "exit";
    QTest::newRow("return from main without unInit") << "return";
}

void tst_KLLogger::crashEndsWithTheLineWritten()
{
    QFETCH(QString, how);
    QTemporaryDir root;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    // Runs this same test binary as the child. main sends the --log-then-end arguments to
    // logThenEnd.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--log-then-end"), root.path(), how});
    QVERIFY(child.waitForFinished(60000));
    // Only "return" must exit with code 0. The others count when the process crashed or its exit
    // code is nonzero, e.g. 3 from std::exit(3).
    if (how == QLatin1String("return"))
        QCOMPARE(child.exitCode(), 0);
    else
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
    const QString path = appLogUnder(root.path());
    QVERIFY(!path.isEmpty());
    // On failure the whole log is printed to show which lines did get there.
    QVERIFY2(fileHas(path, QLatin1String(kLastWords)), qPrintable(readLines(path).join('\n')));
}

void tst_KLLogger::finalLineNamesTheEnd_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("log open") << "log open";
    QTest::newRow("after unInit") << "after unInit";
    QTest::newRow("after unInit, then a run in another root") << "after another run";
    QTest::newRow("after unInit, the folder gone") << "folder gone";
}

// The line naming how the program ended comes last, also when the shut-down stopped the log before
// the end came (the display lost while the windows went, after Ctrl-C).
void tst_KLLogger::finalLineNamesTheEnd()
{
    QFETCH(QString, when);
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    // Whatever is in the file got there without the interval.
    logger->setFlushInterval(std::chrono::hours(1));
    logger->init(m_root->path());
    const QString folder = logger->getLogFolder();
    QString path = logger->getAppLogPath();
    qDebug().noquote() << "the last ordinary line";
    // Every row except "log open" stops the log before the final line is written.
    if (when != QLatin1String("log open"))
        logger->unInit();
    QTemporaryDir otherRoot;
    // The final line then belongs to the second root's app.log, which path now names.
    if (when == QLatin1String("after another run")) {
        logger->init(otherRoot.path());
        path = logger->getAppLogPath();
        qDebug().noquote() << "the last ordinary line";
        logger->unInit();
    }
    // With the folder deleted, the final line must not make it again: the test checks only that it
    // is still absent.
    if (when == QLatin1String("folder gone"))
        QVERIFY(QDir(folder).removeRecursively());

    logger->writeFinalLine("main", "how it ended");

    if (when == QLatin1String("folder gone")) {
        QVERIFY(!QFileInfo::exists(folder));
        return;
    }
    const QStringList lines = readLines(path);
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join('\n')));
    QCOMPARE(withoutTime(lines.last()), QStringLiteral("W [ main : 0] how it ended"));
    QVERIFY(withoutTime(lines.at(lines.size() - 2)).endsWith(QStringLiteral("] the last ordinary line")));
    // The first root's app.log must not have received the final line too.
    if (when == QLatin1String("after another run"))
        QVERIFY(!fileHas(m_root->path() + QLatin1Char('/') + QFileInfo(folder).fileName() + QStringLiteral("/app.log"),
                         QStringLiteral("how it ended")));
}

// A final line from another thread (the display's connection breaking there) while the main thread
// stops the log: it reaches app.log, whether the writer closes before or after it. The line is held
// just after it chose where to go until the stop is over, or for the probe's interval where the stop
// waits for the line.
void tst_KLLogger::finalLineWhileTheLogStops()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->setFlushInterval(std::chrono::hours(1));
    logger->init(m_root->path());
    const QString path = logger->getAppLogPath();
    qDebug().noquote() << "the last ordinary line";

    std::mutex mutex;
    std::condition_variable changed;
    bool chosen = false;
    bool stopped = false;
    // Runs on the final line's thread after it has chosen where to go. It signals chosen, then
    // waits up to 2 s for stopped.
    logger->setFinalLineProbe([&] {
        std::unique_lock<std::mutex> lock(mutex);
        chosen = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return stopped; });
    });
    std::thread finalLine([&] { logger->writeFinalLine("worker", "written while the log stops"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // unInit starts only once the final line has chosen its file.
        changed.wait(lock, [&] { return chosen; });
    }
    logger->unInit();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    changed.notify_all();
    finalLine.join();
    // Removes the probe so no later final line waits on this test's mutex.
    logger->setFinalLineProbe(nullptr);

    const QStringList lines = readLines(path);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(withoutTime(lines.last()) == QStringLiteral("W [ worker : 0] written while the log stops"),
             qPrintable(lines.join('\n')));
    // The ordinary line comes right before the final one, so nothing was lost or reordered.
    QVERIFY(withoutTime(lines.at(lines.size() - 2)).endsWith(QStringLiteral("] the last ordinary line")));
}

// The run's end from two threads at once (main's own and the display lost), while four threads keep
// logging: one end line, the last in app.log; the lock file gone from the folder and never made again by
// the lines logged after it, which reach standard output only; no crash.
void tst_KLLogger::endLeavesNoLockWhileThreadsLog()
{
    QTemporaryDir root;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--log-then-end"), root.path(), QStringLiteral("two ends while threads log")});
    QVERIFY(child.waitForFinished(60000));
    // _exit(0) in the child gives a normal exit with code 0. A crash during the two ends fails
    // here.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QString path = appLogUnder(root.path());
    QVERIFY(!path.isEmpty());
    const QStringList lines = readLines(path);
    QVERIFY(lines.join('\n').contains(QLatin1String(kLastWords)));
    // Exactly one of the two end lines is in the file.
    const int ends = lines.filter(QRegularExpression(QStringLiteral("\\] (first|second) end$"))).size();
    QCOMPARE(ends, 1);
    // Either end may be the one that lands, but it must be the last line.
    const QString last = withoutTime(lines.last());
    QVERIFY2(last == QStringLiteral("W [ main : 0] first end") || last == QStringLiteral("W [ worker : 0] second end"),
             qPrintable(lines.mid(std::max(0, int(lines.size()) - 5)).join('\n')));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("logged after the end")));
    QVERIFY(!lines.join('\n').contains(QStringLiteral("a final line after the end")));
    // Lock files start with a dot, so QDir::Hidden is needed for them to be listed.
    const QStringList locks =
        QDir(QFileInfo(path).path()).entryList({QStringLiteral(".writer-*.lock")}, QDir::Files | QDir::Hidden);
    QCOMPARE(locks, QStringList());
}

void tst_KLLogger::runNeverWritesAnUnmarkedFolder_data()
{
    // What stands in the way, and the folder the run then writes into ("" for none), after the log root.
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("written");
    const QString hour = QStringLiteral("/Teacher-3.4.3-2024-05-01-13");
    // The run's own folder adds "-w" and the process id to the hour's name. With process id 4321
    // it ends in "-13-w4321", and the next try adds "-2".
    const QString own = hour + QStringLiteral("-w") + QString::number(QCoreApplication::applicationPid());
    QTest::newRow("nothing") << "nothing" << hour;
    QTest::newRow("link at the lock's name") << "link at the lock's name" << own;
    QTest::newRow("folder at the lock's name") << "folder at the lock's name" << own;
    QTest::newRow("hour's folder is a link") << "hour's folder is a link" << own;
    QTest::newRow("own folder's name taken too") << "own folder's name taken too" << own + QStringLiteral("-2");
    // A root that cannot be written leaves no folder, and every path stays empty.
    QTest::newRow("no folder can be made") << "no folder can be made" << QString();
}

// A run that cannot take its lock in the hour's folder writes into a folder of its own, made for this
// user alone, that it marks; and into no file at all when it can mark none.
void tst_KLLogger::runNeverWritesAnUnmarkedFolder()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, written);
    m_root = std::make_unique<QTemporaryDir>();
    QTemporaryDir elsewhere;
    const QString root = m_root->path();
    const QString hour = root + QStringLiteral("/Teacher-3.4.3-2024-05-01-13");
    // The lock file's name carries this process's id, so it can be blocked before init runs.
    const QString lockName = QStringLiteral("/.writer-%1.lock").arg(QCoreApplication::applicationPid());
    const QString own = hour + QStringLiteral("-w") + QString::number(QCoreApplication::applicationPid());
    // The hour's folder is a link to elsewhere. Any other obstacle makes a real hour folder and
    // blocks the lock's name with a folder or a link to a missing file.
    if (obstacle == "hour's folder is a link") {
        QVERIFY(QFile::link(elsewhere.path(), hour));
    } else if (obstacle != "nothing") {
        QVERIFY(QDir().mkdir(hour));
        if (obstacle == "folder at the lock's name")
            QVERIFY(QDir().mkdir(hour + lockName));
        else
            QVERIFY(QFile::link(elsewhere.path() + QStringLiteral("/nothing-there"), hour + lockName));
    }
    // A link at the own folder's name sends the run to the "-2" name.
    if (obstacle == "own folder's name taken too")
        QVERIFY(QFile::link(elsewhere.path() + QStringLiteral("/nothing-there"), own));
    struct Writable
    {
        QString root;
        // Gives the root back owner read, write and execute when the test leaves, also after a
        // failed check or QSKIP, so the temporary folder can be removed.
        ~Writable() { QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
    } writable{root};
    WithoutFileAccessOverride noOverride;
    // The read-only root is the only row that depends on modeBitsHold(). When it reports false,
    // the row is skipped.
    if (obstacle == "no folder can be made") {
        QVERIFY(QFile::setPermissions(root, QFile::ReadOwner | QFile::ExeOwner));
        if (!noOverride.modeBitsHold())
            QSKIP("run as root, whose power to change any folder could not be lowered here");
    }

    KLLogger* logger = KLLogger::instance();
    // The same hour as the folder names in the data rows.
    logger->setClock([] { return at(QStringLiteral("2024-05-01T13:05:00")); });
    logger->init(root);
    // A warning, so it reaches the file at once if there is one.
    qWarning().noquote() << "a line of this run";
    if (written.isEmpty()) {
        QCOMPARE(logger->getLogFolder(), QString());
        QCOMPARE(logger->getAppLogPath(), QString());
        QCOMPARE(logger->getAgoraLogPath(), QString());
    } else {
        const QString folder = root + written;
        QCOMPARE(logger->getLogFolder(), folder);
        QCOMPARE(logger->getAppLogPath(), folder + QStringLiteral("/app.log"));
        // The chosen folder holds this process's lock.
        QCOMPARE(KLWriterLock::holding(folder + lockName), KLWriterLock::Holding::Held);
        QVERIFY(appLogLines(logger).join('\n').contains(QStringLiteral("a line of this run")));
        if (folder != hour) {
            // lstat does not follow links, so a link at the folder's name fails the directory
            // check. & 07777 keeps the permission and special bits, which must be exactly 0700.
            struct stat status;
            QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &status), 0);
            QVERIFY(S_ISDIR(status.st_mode));
            QCOMPARE(status.st_mode & 07777, mode_t(0700));
        }
    }
    // Nothing else was written: no app.log in the hour's folder, nothing where the links lead.
    QVERIFY(!QFileInfo::exists(hour + QStringLiteral("/app.log")) || written == hour.mid(root.size()));
    // elsewhere stays empty: nothing was written through any of the links, not even the missing
    // "nothing-there".
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    logger->unInit();
}

int main(int argc, char* argv[])
{
    // With exactly three arguments after the program and --log-then-end first, the process runs as
    // the child and never enters QTest.
    if (argc == 4 && std::strcmp(argv[1], "--log-then-end") == 0)
        return logThenEnd(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    tst_KLLogger test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_kllogger.moc"
