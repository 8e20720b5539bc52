#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

// The program on an X server of its own, which then goes away under it: the server ends alone, or a
// Ctrl-C in the terminal ends both at once (as with xvfb-run). The program must end without a crash
// signal, its log written out to the last line.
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
    QTest::addColumn<bool>("interruptProgramToo");
    QTest::newRow("X server ends") << false;
    QTest::newRow("Ctrl-C ends X server and program") << true;
}

void tst_DisplayLoss::displayGoesAway()
{
    QFETCH(bool, interruptProgramToo);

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

    ::kill(static_cast<pid_t>(server.processId()), interruptProgramToo ? SIGINT : SIGTERM);
    if (interruptProgramToo)
        ::kill(static_cast<pid_t>(program.processId()), SIGINT);
    QVERIFY(program.waitForFinished(120000));
    output += program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());

    // The log holds the run to its end: the last line says why the program ended, or (the close
    // asked for by Ctrl-C finished first) that the close was asked for.
    const QByteArrayList lines = appLogLines(home + "/data");
    QVERIFY2(!lines.isEmpty(), "no app.log");
    QVERIFY(lines.join('\n').contains("login window shown"));
    const QByteArray last = lines.last();
    const bool endNamed = last.endsWith("the connection to the display is lost: the program ends") ||
                          last.endsWith("exit() called while the program runs: the program ends");
    if (interruptProgramToo)
        QVERIFY2(endNamed || last.endsWith("termination requested"), lines.join('\n').constData());
    else
        QVERIFY2(endNamed, lines.join('\n').constData());
}

QTEST_GUILESS_MAIN(tst_DisplayLoss)
#include "tst_displayloss.moc"
