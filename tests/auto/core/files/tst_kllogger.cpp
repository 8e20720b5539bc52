// The log line format (from several threads), standard output, and the hourly log folder.
#include "KLLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

const QString kHashes(111, QLatin1Char('#'));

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
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d  (.*)$"));
    const QRegularExpressionMatch match = time.match(line);
    return match.hasMatch() ? match.captured(1) : QString();
}

QDateTime at(const QString& text)
{
    return QDateTime::fromString(text, Qt::ISODate);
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

private:
    std::unique_ptr<QTemporaryDir> m_root;
};

void tst_KLLogger::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
}

void tst_KLLogger::cleanup()
{
    KLLogger::instance()->unInit();
    KLLogger::instance()->setClock(nullptr);
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    m_root.reset();
}

void tst_KLLogger::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");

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

    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->init(m_root->path());
    // Called the way Qt calls it; a real qFatal would end the test after the handler.
    const QMessageLogContext context("file.cpp", 42, "void f(int)", "default");
    KLLogger::onQtMessageHandle(QtMsgType(type), context, message);

    const QStringList lines = readLines(logger->getAppLogPath());
    QVERIFY(!lines.isEmpty());
    QCOMPARE(withoutTime(lines.last()), expected);
}

void tst_KLLogger::linesFromSeveralThreads()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->init(m_root->path());

    const int threads = 4;
    const int perThread = 300;
    std::atomic<int> loggingLine{0};
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t, &loggingLine] {
            for (int n = 0; n < perThread; ++n) {
                loggingLine = __LINE__ + 1;
                qInfo().noquote() << QStringLiteral("thread %1 line %2 {}").arg(t).arg(n);
            }
        }));
    }
    for (auto& worker : workers) {
        worker->start();
    }
    const int ownLine = __LINE__ + 1;
    qWarning().noquote() << "from the main thread";
    for (auto& worker : workers) {
        QVERIFY(worker->wait(30000));
    }

    QStringList lines = readLines(logger->getAppLogPath());
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.at(0), kHashes);
    lines = lines.mid(3);

    const QString ownExpected = QStringLiteral("W [ %1 : %2] from the main thread").arg(Q_FUNC_INFO).arg(ownLine);
    static const QRegularExpression threadLine(
        QStringLiteral("^I \\[ (.+) : (\\d+)\\] thread (\\d) line (\\d+) \\{\\}$"));
    QVector<QVector<int>> seen(threads, QVector<int>(perThread, 0));
    int own = 0;
    for (const QString& line : qAsConst(lines)) {
        const QString rest = withoutTime(line);
        QVERIFY2(!rest.isNull(), qPrintable(line));
        if (rest == ownExpected) {
            ++own;
            continue;
        }
        const QRegularExpressionMatch match = threadLine.match(rest);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY2(match.captured(1).contains(QStringLiteral("lambda")), qPrintable(line));
        QCOMPARE(match.captured(2).toInt(), loggingLine.load());
        ++seen[match.captured(3).toInt()][match.captured(4).toInt()];
    }
    QCOMPARE(own, 1);
    for (int t = 0; t < threads; ++t) {
        QVERIFY2(seen[t].count(1) == perThread, qPrintable(QStringLiteral("thread %1").arg(t)));
    }
}

void tst_KLLogger::standardOutputCarriesTheMessageAlone()
{
    m_root = std::make_unique<QTemporaryDir>();
    KLLogger* logger = KLLogger::instance();
    logger->init(m_root->path());
    logger->setConsoleEcho(KLLogger::ConsoleEcho::On);

    QTemporaryFile capture;
    QVERIFY(capture.open());
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(::dup2(capture.handle(), STDOUT_FILENO) >= 0);
    qWarning().noquote() << "only this {} %1";
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    capture.seek(0);
    QCOMPARE(capture.readAll(), QByteArray("only this {} %1\n"));
    QVERIFY(withoutTime(readLines(logger->getAppLogPath()).last()).endsWith(QStringLiteral("] only this {} %1")));
}

void tst_KLLogger::folderPerHour()
{
    m_root = std::make_unique<QTemporaryDir>();
    const QString root = m_root->path();
    KLLogger* logger = KLLogger::instance();
    QCOMPARE(logger->getAppLogPath(), QString());
    qDebug() << "before the first start";

    logger->setClock([] { return at(QStringLiteral("2024-05-01T13:05:00")); });
    logger->init(root);
    const QString folder = root + QStringLiteral("/Teacher-3.4.3-2024-05-01-13");
    QCOMPARE(logger->getLogFolder(), folder);
    QCOMPARE(logger->getAppLogPath(), folder + QStringLiteral("/app.log"));
    QCOMPARE(logger->getAgoraLogPath(), folder + QStringLiteral("/agora.log"));
    qDebug().noquote() << "first run";
    logger->unInit();
    QCOMPARE(logger->getAgoraLogPath(), QString());
    qDebug().noquote() << "after the stop";

    // A second start within the same hour continues the same file.
    logger->setClock([] { return at(QStringLiteral("2024-05-01T13:59:59")); });
    logger->init(root);
    QCOMPARE(logger->getLogFolder(), folder);
    qDebug().noquote() << "second run";
    logger->unInit();

    const QStringList lines = readLines(folder + QStringLiteral("/app.log"));
    QCOMPARE(lines.size(), 8);
    for (int start : {0, 4}) {
        QCOMPARE(lines.at(start), kHashes);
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
    QCOMPARE(readLines(logger->getAppLogPath()).size(), 3);
    QCOMPARE(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

QTEST_GUILESS_MAIN(tst_KLLogger)
#include "tst_kllogger.moc"
