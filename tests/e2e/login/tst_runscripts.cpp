#include "DevcloudFilesSeed.h"
#include "FileBytes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

#include <sys/types.h>

namespace {

QString field(const QString& output, const QString& key)
{
    return QRegularExpression(QStringLiteral("^%1: (.+)$").arg(QRegularExpression::escape(key)),
                              QRegularExpression::MultilineOption)
        .match(output)
        .captured(1);
}

// True while pid is a process that has not ended (a zombie has).
bool processRuns(const QString& pid)
{
    const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const int afterName = stat.lastIndexOf(')');
    return afterName > 0 && stat.size() > afterName + 2 && stat.at(afterName + 2) != 'Z';
}

bool accepts(const QUrl& url)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(url.port()));
    return socket.waitForConnected(10000);
}

// scripts/run.sh as a terminal starts it: in a process group of its own (the one a terminal's Ctrl-C
// and hang-up go to), on copies of the run scripts in a folder of the test's, with the package
// installation and the build stood in for (the build folder holds devcloud and a stand-in program).
// The stand-in program writes its pid beside itself and stays open until a signal ends it.
class RunFolder
{
public:
    explicit RunFolder(const QString& devcloud = QStringLiteral(TOLVANE_DEVCLOUD_EXE))
    {
        const QString scripts = m_dir.filePath(QStringLiteral("scripts"));
        const QString fakeBin = m_dir.filePath(QStringLiteral("fake-bin"));
        QDir().mkpath(scripts);
        QDir().mkpath(fakeBin);
        QDir().mkpath(bin());
        m_ready = QFile::copy(QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/run.sh"), scripts + "/run.sh") &&
                  QFile::copy(QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"),
                              scripts + "/devcloud-up.sh") &&
                  writeScript(scripts + "/setup.sh", "exit 0\n") && writeScript(fakeBin + "/cmake", "exit 0\n") &&
                  writeScript(bin() + "/tolvane", "echo $$ >\"$0.pid\"\nexec sleep 100000\n") &&
                  QFile::link(devcloud, bin() + "/tolvane-devcloud");
        DevcloudFilesSeed::copyInto(data());
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("PATH"), fakeBin + ":" + m_env.value(QStringLiteral("PATH")));
        m_env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        m_env.remove(QStringLiteral("TOLVANE_RUN_BUILD_DIR"));
    }
    ~RunFolder()
    {
        QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"),
                                                   QStringLiteral("down"), data()});
        for (const auto& run : m_runs) {
            if (run->state() != QProcess::NotRunning) {
                ::kill(-pid_t(run->processId()), SIGKILL);
                run->waitForFinished(30000);
            }
        }
    }

    bool isReady() const { return m_ready; }
    QString bin() const { return m_dir.filePath(QStringLiteral("build-run/bin")); }
    QString data() const { return m_dir.filePath(QStringLiteral("build-run/devcloud-data")); }
    QString programPid(const QString& role) const
    {
        return QString::fromLatin1(fileBytes(bin() + "/tolvane-" + role + ".pid").trimmed());
    }

    // Starts a run of role; its index.
    int start(const QString& role)
    {
        auto run = std::make_unique<QProcess>();
        run->setProcessEnvironment(m_env);
        run->setProcessChannelMode(QProcess::MergedChannels);
        // Not a group leader itself, so setsid makes the session in place: the run's pid is its group's.
        run->start(QStringLiteral("setsid"), {QStringLiteral("bash"), m_dir.filePath(QStringLiteral("scripts/run.sh")),
                                              role});
        m_runs.push_back(std::move(run));
        m_output.append(QByteArray());
        return int(m_runs.size()) - 1;
    }
    // Waits until the output of run holds text.
    bool waitFor(int run, const QByteArray& text, int timeoutMs = 120000)
    {
        QProcess& process = *m_runs.at(std::size_t(run));
        return QTest::qWaitFor(
            [&] {
                m_output[run] += process.readAll();
                return m_output.at(run).contains(text) || process.state() == QProcess::NotRunning;
            },
            timeoutMs) &&
               m_output.at(run).contains(text);
    }
    bool waitForEnd(int run)
    {
        QProcess& process = *m_runs.at(std::size_t(run));
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(60000);
        m_output[run] += process.readAll();
        return ended;
    }
    bool runs(int run) const { return m_runs.at(std::size_t(run))->state() != QProcess::NotRunning; }
    // To every process of the run's group, as a terminal sends it.
    void signalGroup(int run, int signalNumber)
    {
        ::kill(-pid_t(m_runs.at(std::size_t(run))->processId()), signalNumber);
    }
    pid_t pid(int run) const { return pid_t(m_runs.at(std::size_t(run))->processId()); }
    QByteArray output(int run) const { return m_output.at(run); }

private:
    static bool writeScript(const QString& path, const QByteArray& body)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("#!/bin/sh\n" + body);
        return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir m_dir;
    bool m_ready = false;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_runs;
    QList<QByteArray> m_output;
};

// The process group and session of pid ("/proc/PID/stat" fields 5 and 6).
QPair<qint64, qint64> groupAndSession(const QString& pid)
{
    const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 4)
        return {-1, -1};
    return {fields.at(2).toLongLong(), fields.at(3).toLongLong()};
}

} // namespace

// scripts/run.sh side by side, as two terminals run it: how the run that started devcloud ends decides
// what devcloud gets, and devcloud serves the other runs until they end.
class tst_RunScripts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startingRunEnds_data();
    void startingRunEnds();
    void runInterruptedWhileDevcloudStartsStopsIt();
};

void tst_RunScripts::initTestCase()
{
    // A test started from a script in the background inherits an ignored SIGINT, which the runs it
    // starts would inherit in turn; a terminal's runs take it.
    for (int signalNumber : {SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction current = {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ::signal(signalNumber, SIG_DFL);
    }
}

void tst_RunScripts::startingRunEnds_data()
{
    QTest::addColumn<int>("ending");      // to the starting run's group; 0: its program is closed
    QTest::addColumn<int>("whileWaiting"); // to its group while it waits for the other run; 0: none
    QTest::addColumn<bool>("stopsAtOnce");

    QTest::newRow("Ctrl-C while its program runs") << int(SIGINT) << 0 << false;
    QTest::newRow("terminal closed while its program runs") << int(SIGHUP) << 0 << false;
    QTest::newRow("its program closed") << 0 << 0 << false;
    QTest::newRow("Ctrl-C, then Ctrl-C while it waits") << int(SIGINT) << int(SIGINT) << true;
    QTest::newRow("terminal closed, then SIGTERM while it waits") << int(SIGHUP) << int(SIGTERM) << true;
    QTest::newRow("Ctrl-C, then the terminal closed while it waits") << int(SIGINT) << int(SIGHUP) << false;
}

// The run that started devcloud ends while another run's program is open: devcloud gets only what the
// run sends it (the terminal's Ctrl-C and hang-up go to the run's process group, devcloud is in a
// session of its own), serves the other run on, and stops when that one ends; Ctrl-C or SIGTERM while
// the run waits stops it at once. devcloud's log names the signal it stopped on: the run's SIGTERM.
void tst_RunScripts::startingRunEnds()
{
    QFETCH(int, ending);
    QFETCH(int, whileWaiting);
    QFETCH(bool, stopsAtOnce);

    RunFolder folder;
    QVERIFY(folder.isReady());
    const int starter = folder.start(QStringLiteral("teacher"));
    QVERIFY2(folder.waitFor(starter, "== tolvane (teacher)"), folder.output(starter).constData());
    QVERIFY2(folder.output(starter).contains("this run started devcloud"), folder.output(starter).constData());
    const QString devcloud = QString::fromLatin1(fileBytes(folder.data() + "/devcloud.pid").trimmed());
    QVERIFY(processRuns(devcloud));
    const QUrl api(field(QString::fromUtf8(folder.output(starter)), QStringLiteral("school api")));
    QVERIFY(api.port() > 0);
    QVERIFY(groupAndSession(devcloud).second != qint64(folder.pid(starter)));

    const int other = folder.start(QStringLiteral("student"));
    QVERIFY2(folder.waitFor(other, "== tolvane (student)"), folder.output(other).constData());
    QVERIFY2(folder.output(other).contains("started by another run"), folder.output(other).constData());
    QTRY_VERIFY_WITH_TIMEOUT(!folder.programPid(QStringLiteral("student")).isEmpty(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!folder.programPid(QStringLiteral("teacher")).isEmpty(), 60000);

    if (ending != 0)
        folder.signalGroup(starter, ending);
    else
        QCOMPARE(::kill(pid_t(folder.programPid(QStringLiteral("teacher")).toLongLong()), SIGTERM), 0);
    QVERIFY2(folder.waitFor(starter, "devcloud stays up for the other runs"), folder.output(starter).constData());
    QVERIFY(processRuns(devcloud));
    QVERIFY(accepts(api));

    if (whileWaiting != 0) {
        folder.signalGroup(starter, whileWaiting);
        if (stopsAtOnce) {
            QVERIFY(folder.waitForEnd(starter));
            QVERIFY(!processRuns(devcloud));
            QVERIFY(folder.runs(other));
        } else {
            // Still waiting: it stops devcloud when the other run ends, below.
            QVERIFY(folder.runs(starter));
            QVERIFY(accepts(api));
        }
    }

    QCOMPARE(::kill(pid_t(folder.programPid(QStringLiteral("student")).toLongLong()), SIGTERM), 0);
    QVERIFY(folder.waitForEnd(other));
    QVERIFY2(folder.waitForEnd(starter), folder.output(starter).constData());
    QVERIFY(!processRuns(devcloud));
    const QByteArray log = fileBytes(folder.data() + "/devcloud.log");
    QVERIFY2(log.contains(QStringLiteral("stopping on signal %1 (").arg(SIGTERM).toUtf8()), log.constData());
    QVERIFY2(!log.contains(QStringLiteral("stopping on signal %1 (").arg(SIGINT).toUtf8()), log.constData());
    QVERIFY2(!log.contains(QStringLiteral("stopping on signal %1 (").arg(SIGHUP).toUtf8()), log.constData());
}

// Ctrl-C while the run waits for the devcloud it launched to become ready: the run stops that devcloud
// (one that never becomes ready stands in for a slow start), rather than leaving it to nobody.
void tst_RunScripts::runInterruptedWhileDevcloudStartsStopsIt()
{
    QTemporaryDir stand;
    const QString slowDevcloud = stand.filePath(QStringLiteral("slow-devcloud"));
    QFile script(slowDevcloud);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nwhile :; do sleep 1; done\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    RunFolder folder(slowDevcloud);
    QVERIFY(folder.isReady());
    const int run = folder.start(QStringLiteral("teacher"));
    QVERIFY2(folder.waitFor(run, "== devcloud"), folder.output(run).constData());
    QTRY_VERIFY_WITH_TIMEOUT(!fileBytes(folder.data() + "/devcloud.pid").trimmed().isEmpty(), 60000);
    const QString devcloud = QString::fromLatin1(fileBytes(folder.data() + "/devcloud.pid").trimmed());
    QVERIFY(processRuns(devcloud));

    folder.signalGroup(run, SIGINT);
    QVERIFY2(folder.waitForEnd(run), folder.output(run).constData());
    QVERIFY2(!processRuns(devcloud), folder.output(run).constData());
}

QTEST_GUILESS_MAIN(tst_RunScripts)
#include "tst_runscripts.moc"
