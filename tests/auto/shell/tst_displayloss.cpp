#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

// The program on an X server of its own, which goes away under it, and a Ctrl-C (SIGINT) that closes it,
// in every order: the server ends alone, Ctrl-C alone, Ctrl-C with the server going while the close runs
// or after it stopped the log, the server gone before the program sees the Ctrl-C, and both at once (a
// Ctrl-C under xvfb-run). The program must end without a crash signal, and the last line of its log must
// say how it ended: the same end it announced last on its output.
class tst_DisplayLoss : public QObject
{
    Q_OBJECT

private slots:
    void displayGoesAway_data();
    void displayGoesAway();
};

namespace {

// The last line of the run's app.log under the data home; empty when there is none.
QByteArrayList appLogLines(const QString& dataHome)
{
    QDirIterator logs(dataHome, {"app.log"}, QDir::Files, QDirIterator::Subdirectories);
    if (!logs.hasNext())
        return {};
    QFile log(logs.next());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = log.readAll().split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    return lines;
}

struct ProcessGuard
{
    QProcess& process;
    ~ProcessGuard()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

} // namespace

void tst_DisplayLoss::displayGoesAway_data()
{
    // Steps played in turn once the login window shows:
    //   stop / cont     the program is frozen (SIGSTOP) and goes on (SIGCONT): what arrives meanwhile
    //                   is all there when it runs again
    //   int             SIGINT to the program
    //   server-term     SIGTERM to the X server; server-kill: SIGKILL; server-int: SIGINT (the terminal's
    //                   Ctrl-C reaching it)
    //   server-gone     wait until the X server has ended
    //   closing         wait until the program says that it closes
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("X server ends") << QStringList{"server-term"};
    QTest::newRow("Ctrl-C, the X server stays") << QStringList{"int"};
    QTest::newRow("Ctrl-C, then the X server ends during the close") << QStringList{"int", "closing", "server-kill"};
    QTest::newRow("Ctrl-C seen, the X server gone before the close runs")
        << QStringList{"stop", "int", "server-kill", "server-gone", "cont"};
    QTest::newRow("X server gone, then Ctrl-C") << QStringList{"stop", "server-kill", "server-gone", "int", "cont"};
    QTest::newRow("X server ends, then Ctrl-C") << QStringList{"server-term", "int"};
    QTest::newRow("Ctrl-C ends X server and program") << QStringList{"server-int", "int"};
}

void tst_DisplayLoss::displayGoesAway()
{
    QFETCH(QStringList, steps);

    QTemporaryDir dir;
    const QString exe = dir.filePath("tolvane");
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_EXE), exe));
    {
        QFile role(exe + ".json");
        QVERIFY(role.open(QIODevice::WriteOnly));
        role.write(R"({"appMode":"3","organization":"Acme","url":"http://127.0.0.1:9/"})");
    }

    // The server picks a free display and says which.
    QProcess server;
    ProcessGuard serverGuard{server};
    server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    QVERIFY2(server.waitForStarted(), "Xvfb is needed");
    QByteArray displayNumber;
    QVERIFY(QTest::qWaitFor(
        [&] {
            displayNumber += server.readAllStandardOutput();
            return displayNumber.contains('\n') || server.state() == QProcess::NotRunning;
        },
        60000));
    displayNumber = displayNumber.trimmed();
    QVERIFY2(!displayNumber.isEmpty(), "Xvfb named no display");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath("home");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("DISPLAY", QStringLiteral(":") + QString::fromLatin1(displayNumber));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess program;
    ProcessGuard programGuard{program};
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(exe, QStringList());
    QVERIFY(program.waitForStarted());

    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("login window shown") || program.state() == QProcess::NotRunning;
        },
        120000));
    QVERIFY2(output.contains("login window shown"), output.constData());

    const auto programPid = static_cast<pid_t>(program.processId());
    const auto serverPid = static_cast<pid_t>(server.processId());
    bool stopped = false;
    for (const QString& step : steps) {
        if (step == QLatin1String("stop")) {
            QCOMPARE(::kill(programPid, SIGSTOP), 0);
            stopped = true;
        } else if (step == QLatin1String("cont")) {
            QCOMPARE(::kill(programPid, SIGCONT), 0);
            stopped = false;
        } else if (step == QLatin1String("int")) {
            // After the X server went, the program may have ended already (and been waited for).
            const bool sent = ::kill(programPid, SIGINT) == 0;
            QVERIFY(sent || (!stopped && errno == ESRCH));
        } else if (step.startsWith(QLatin1String("server-")) && step != QLatin1String("server-gone")) {
            const int signal = step == QLatin1String("server-term")   ? SIGTERM
                               : step == QLatin1String("server-kill") ? SIGKILL
                                                                      : SIGINT;
            QCOMPARE(::kill(serverPid, signal), 0);
        } else if (step == QLatin1String("server-gone")) {
            QVERIFY(server.waitForFinished(120000));
        } else if (step == QLatin1String("closing")) {
            QVERIFY(QTest::qWaitFor(
                [&] {
                    output += program.readAll();
                    return output.contains("termination requested") || program.state() == QProcess::NotRunning;
                },
                120000));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
    QVERIFY(program.waitForFinished(120000));
    output += program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());

    // The log holds the run to its end, and its last line names the end the program met last (it
    // prints the same line on its output): a close that the display outlived, or the display lost,
    // during or after the close too.
    const QByteArrayList lines = appLogLines(home + "/data");
    QVERIFY2(!lines.isEmpty(), "no app.log");
    QVERIFY(lines.join('\n').contains("login window shown"));
    const QByteArray ends[] = {"closed: the program ends", "the connection to the display is lost: the program ends",
                               "exit() called while the program runs: the program ends"};
    int lastAt = -1;
    QByteArray announced;
    for (const QByteArray& end : ends) {
        const int at = output.lastIndexOf(end);
        if (at > lastAt) {
            lastAt = at;
            announced = end;
        }
    }
    QVERIFY2(!announced.isEmpty(), output.constData());
    qInfo().noquote() << "ended by:" << announced;
    QVERIFY2(lines.last().endsWith(announced), (lines.join('\n') + "\n--- announced last: " + announced).constData());
    if (!steps.contains(QLatin1String("int")) && !steps.contains(QLatin1String("server-int")))
        QVERIFY2(announced != ends[0], output.constData());
    if (steps == QStringList{"int"})
        QCOMPARE(announced, ends[0]);
}

QTEST_GUILESS_MAIN(tst_DisplayLoss)
#include "tst_displayloss.moc"
