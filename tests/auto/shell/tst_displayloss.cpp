#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include <xcb/xcb.h>

// The program on an X server of its own, ended in every clean way: the server going away under it, and a
// Ctrl-C (SIGINT) that closes it, in every order (the server ends alone, Ctrl-C alone, Ctrl-C with the
// server going while the close runs or after it stopped the log, the server gone before the program sees
// the Ctrl-C, and both at once: a Ctrl-C under xvfb-run), a Ctrl-C to its process group, SIGTERM, SIGHUP
// and its login window closed by the desktop. The program must end without a crash signal, the last line
// of its log must say how it ended (the same end it announced last on its output), and its lock file
// (".writer-<pid>.lock") must be gone from its log folder.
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

// The lock file of the run with this process id anywhere under the data home; empty when there is none.
QString writerLockOf(const QString& dataHome, qint64 pid)
{
    QDirIterator locks(dataHome, {QStringLiteral(".writer-%1.lock").arg(pid)},
                       QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return locks.hasNext() ? locks.next() : QString();
}

// A program started in a process group of its own, as a terminal starts a command: a terminal's Ctrl-C
// goes to every process of that group.
class OwnGroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Asks every shown top-level window of the process to close, as a desktop's close button does (the
// WM_DELETE_WINDOW message of the window's protocols). The number of windows asked; -1 without the display.
int closeShownWindowsOf(const QByteArray& display, qint64 pid)
{
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return -1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t protocols = atomNamed(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atomNamed(connection, "WM_DELETE_WINDOW");
    const xcb_atom_t windowPid = atomNamed(connection, "_NET_WM_PID");
    int asked = 0;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t window = children[i];
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
            const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            xcb_get_property_reply_t* owner = xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, windowPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                              *static_cast<const uint32_t*>(xcb_get_property_value(owner)) == uint32_t(pid);
            std::free(owner);
            if (!shown || !ours)
                continue;
            xcb_client_message_event_t message = {};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = protocols;
            message.data.data32[0] = deleteWindow;
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
            ++asked;
        }
        std::free(tree);
    }
    xcb_flush(connection);
    xcb_disconnect(connection);
    return asked;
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
    //   int             SIGINT to the program; group-int: to its process group (a terminal's Ctrl-C)
    //   term / hup      SIGTERM / SIGHUP to the program
    //   close           its shown window asked to close by the desktop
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
    QTest::newRow("Ctrl-C to the program's group") << QStringList{"group-int"};
    QTest::newRow("SIGTERM") << QStringList{"term"};
    QTest::newRow("SIGHUP") << QStringList{"hup"};
    QTest::newRow("login window closed") << QStringList{"close"};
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
    OwnGroupProcess program;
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
    // Taken at start-up, before the login window shows: so the test looks where the program puts it.
    const QString lock = writerLockOf(home + "/data", programPid);
    QVERIFY(!lock.isEmpty());
    bool stopped = false;
    for (const QString& step : steps) {
        if (step == QLatin1String("stop")) {
            QCOMPARE(::kill(programPid, SIGSTOP), 0);
            stopped = true;
        } else if (step == QLatin1String("cont")) {
            QCOMPARE(::kill(programPid, SIGCONT), 0);
            stopped = false;
        } else if (step == QLatin1String("term") || step == QLatin1String("hup")) {
            QCOMPARE(::kill(programPid, step == QLatin1String("term") ? SIGTERM : SIGHUP), 0);
        } else if (step == QLatin1String("group-int")) {
            QCOMPARE(::kill(-programPid, SIGINT), 0);
        } else if (step == QLatin1String("close")) {
            // Shown on the server once the program has flushed its requests: soon after its log says so.
            const QByteArray display = ":" + displayNumber;
            int asked = 0;
            (void)QTest::qWaitFor(
                [&] {
                    asked = closeShownWindowsOf(display, programPid);
                    return asked != 0;
                },
                60000);
            QVERIFY2(asked > 0, asked < 0 ? "the X server cannot be reached" : "no window of the program shows");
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
    const QStringList closing = {"int", "server-int", "group-int", "term", "hup", "close"};
    if (std::none_of(steps.cbegin(), steps.cend(), [&](const QString& step) { return closing.contains(step); }))
        QVERIFY2(announced != ends[0], output.constData());
    if (steps.size() == 1 && closing.contains(steps.first()) && steps.first() != QLatin1String("server-int"))
        QCOMPARE(announced, ends[0]);
    // However it ended, its lock went with it.
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock + " left after: " + announced));
}

QTEST_GUILESS_MAIN(tst_DisplayLoss)
#include "tst_displayloss.moc"
