#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <sys/file.h>

// The program itself, started as it is installed: the role file beside a copy of the executable
// decides the edition and so the data folders, and a termination request closes it like its close
// button does ("CLOSE_APP"), with exit status 0. A run holds a lock file of its own in its log folder
// (".writer-<pid>.lock"): a clean end takes it away, a killed run's goes at the next start there, and a
// copy that ends leaves another copy's alone.
class tst_TolvaneProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void editionAndClose_data();
    void editionAndClose();
    void killedRunsLockGoesAtTheNextStart();
    void copyEndingLeavesTheOtherCopysLock();
    void signalAsSoonAsTheLockExists_data();
    void signalAsSoonAsTheLockExists();
};

namespace {

const QByteArray kTeacherRole = R"({"appMode":"1","organization":"Acme","url":"http://127.0.0.1:9/"})";
const QByteArray kClosedLine = "closed: the program ends";

QProcessEnvironment programEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return env;
}

// The lock file of the run with this process id anywhere under the data home; empty when there is none.
QString writerLockOf(const QString& dataHome, qint64 pid)
{
    QDirIterator locks(dataHome, {QStringLiteral(".writer-%1.lock").arg(pid)},
                       QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    return locks.hasNext() ? locks.next() : QString();
}

// Every lock file under the data home, by name.
QStringList writerLocksUnder(const QString& dataHome)
{
    QStringList names;
    QDirIterator locks(dataHome, {QStringLiteral(".writer-*.lock")}, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (locks.hasNext())
        names << QFileInfo(locks.next()).fileName();
    names.sort();
    return names;
}

QByteArray lastLineOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArrayList lines = file.readAll().split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    return lines.isEmpty() ? QByteArray() : lines.last();
}

// A copy of the program installed in a folder with a role file, run under a home there.
struct ProgramCopy
{
    QString exe;
    QString home;
    QProcess process;
    QByteArray output;

    ~ProgramCopy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
    void start()
    {
        output.clear();
        process.setProcessEnvironment(programEnvironment(home));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(exe, QStringList());
    }
    // A sanitized program with its web engine, on a loaded machine: far less than a minute.
    bool waitForLoginWindow()
    {
        (void)QTest::qWaitFor(
            [&] {
                output += process.readAll();
                return output.contains("login window shown") || process.state() == QProcess::NotRunning;
            },
            120000);
        return output.contains("login window shown");
    }
    bool endCleanly()
    {
        process.terminate();
        const bool ended = process.waitForFinished(60000);
        output += process.readAll();
        return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
};

bool install(const QString& exe, const QByteArray& roleFile)
{
    if (!QFile::copy(QStringLiteral(TOLVANE_EXE), exe))
        return false;
    QFile file(exe + ".json");
    return file.open(QIODevice::WriteOnly) && file.write(roleFile) == roleFile.size();
}

} // namespace

void tst_TolvaneProcess::initTestCase()
{
    // A suite started from a script in the background inherits an ignored SIGINT and SIGQUIT, which the
    // programs it starts would inherit in turn; a terminal's programs take them.
    for (int signalNumber : {SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction current = {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            ::signal(signalNumber, SIG_DFL);
    }
}

void tst_TolvaneProcess::editionAndClose_data()
{
    QTest::addColumn<QByteArray>("roleFile"); // empty: no role file at all
    QTest::addColumn<QString>("logFolder");   // below the data home, up to the hour
    QTest::addColumn<QString>("roleWarning"); // after "role file <path>: ", empty for none

    const QString noEdition = R"("appMode" must be 1 (teacher), 2 (student) or 3 (staff))";
    QTest::newRow("teacher") << QByteArray(R"({"appMode":"1","organization":"Acme","url":"http://127.0.0.1:9/"})")
                             << "Acme/Teacher/log/Teacher-3.4.3-"
                             << "";
    QTest::newRow("student, appMode a number")
        << QByteArray(R"({"appMode":2,"organization":"Acme","url":"http://127.0.0.1:9/"})")
        << "Acme/Student/log/Student-3.4.3-"
        << "";
    QTest::newRow("employee") << QByteArray(R"({"appMode":"3","organization":"Acme","url":"http://127.0.0.1:9/"})")
                              << "Acme/employee/log/employee-3.4.3-"
                              << "";
    QTest::newRow("unknown appMode") << QByteArray(R"({"appMode":"teacher","organization":"Acme"})")
                                     << "Acme/tolvane/log/tolvane-3.4.3-" << noEdition;
    QTest::newRow("no url") << QByteArray(R"({"appMode":"2","organization":"Acme"})")
                            << "Acme/Student/log/Student-3.4.3-"
                            << R"("url" (the school API's address) is missing)";
    QTest::newRow("no role file") << QByteArray() << "tolvane/log/tolvane-3.4.3-"
                                  << "no such file";
    QTest::newRow("role file cut off") << QByteArray(R"({"appMode":"2",)") << "tolvane/log/tolvane-3.4.3-"
                                       << "not valid JSON (unterminated object) at byte 15";
}

void tst_TolvaneProcess::editionAndClose()
{
    QFETCH(QByteArray, roleFile);
    QFETCH(QString, logFolder);
    QFETCH(QString, roleWarning);

    QTemporaryDir dir;
    const QString exe = dir.filePath("tolvane");
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_EXE), exe));
    if (!roleFile.isEmpty()) {
        QFile file(exe + ".json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(roleFile);
    }

    const QString home = dir.filePath("home");
    QProcess program;
    program.setProcessEnvironment(programEnvironment(home));
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(exe, QStringList());
    QVERIFY(program.waitForStarted());

    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("login window shown") || program.state() == QProcess::NotRunning;
        },
        60000));
    QVERIFY2(output.contains("login window shown"), output.constData());
    const qint64 pid = program.processId();
    const QString lock = writerLockOf(home + "/data", pid);
    QVERIFY2(lock.startsWith(home + "/data/" + logFolder), qPrintable(lock));

    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    output += program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(program.exitCode(), 0);
    // A clean end takes its lock away.
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock + " left by a clean end"));
    QCOMPARE(writerLocksUnder(home + "/data"), QStringList());

    // This run's log, in the data folder the edition decides.
    QString appLog;
    QDirIterator logs(home + "/data", {"app.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        if (path.startsWith(home + "/data/" + logFolder))
            appLog = path;
    }
    QVERIFY2(!appLog.isEmpty(), qPrintable("no app.log under " + logFolder));
    QFile log(appLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("login window shown"));
    QVERIFY2(lastLineOf(appLog).endsWith(kClosedLine), text.constData());
    const QByteArray warning = QStringLiteral("role file %1.json: ").arg(exe).toUtf8();
    if (roleWarning.isEmpty())
        QVERIFY2(!text.contains(warning), text.constData());
    else
        QVERIFY2(text.contains(warning + roleWarning.toUtf8() + "\n"), text.constData());
    // No deploy.json beside this copy: the log names the file and the fault.
    QVERIFY2(text.contains(QStringLiteral("deployment configuration deploy.json: no such file (%1/deploy.json)\n")
                               .arg(dir.path())
                               .toUtf8()),
             text.constData());
}

// A run killed (SIGKILL) leaves its lock; the next run that writes into the same folder takes it away,
// and that run's own goes when it ends cleanly.
void tst_TolvaneProcess::killedRunsLockGoesAtTheNextStart()
{
    QTemporaryDir dir;
    ProgramCopy copy;
    copy.exe = dir.filePath("tolvane");
    copy.home = dir.filePath("home");
    QVERIFY(install(copy.exe, kTeacherRole));
    const QString data = copy.home + "/data";

    copy.start();
    QVERIFY2(copy.waitForLoginWindow(), copy.output.constData());
    QString killedLock = writerLockOf(data, copy.process.processId());
    QVERIFY(!killedLock.isEmpty());
    // The hour may turn between two starts: the next run then writes into a new folder, which a run
    // killed in turn hands on to the one after it, in the same hour.
    QString nextLock;
    for (int run = 0; run < 3; ++run) {
        copy.process.kill();
        QVERIFY(copy.process.waitForFinished(60000));
        QVERIFY2(QFileInfo::exists(killedLock), "a killed run's lock is expected to stay until the next start");
        copy.start();
        QVERIFY2(copy.waitForLoginWindow(), copy.output.constData());
        nextLock = writerLockOf(data, copy.process.processId());
        QVERIFY(!nextLock.isEmpty());
        if (QFileInfo(nextLock).path() == QFileInfo(killedLock).path())
            break;
        killedLock = nextLock;
    }
    QCOMPARE(QFileInfo(nextLock).path(), QFileInfo(killedLock).path());
    QVERIFY2(!QFileInfo::exists(killedLock), qPrintable(killedLock + " still there after the next start"));
    QVERIFY(QFileInfo::exists(nextLock));

    QVERIFY2(copy.endCleanly(), copy.output.constData());
    QVERIFY2(!QFileInfo::exists(nextLock), qPrintable(nextLock + " left by a clean end"));
    QVERIFY(lastLineOf(QFileInfo(nextLock).path() + "/app.log").endsWith(kClosedLine));
}

// Two copies write into the same hour's folder; the one that ends cleanly takes its own lock away and
// leaves the other's, which that copy still holds, until it ends too.
void tst_TolvaneProcess::copyEndingLeavesTheOtherCopysLock()
{
    QTemporaryDir dir;
    const QString exe = dir.filePath("tolvane");
    QVERIFY(install(exe, kTeacherRole));
    const QString home = dir.filePath("home");
    const QString data = home + "/data";
    ProgramCopy first;
    ProgramCopy second;
    first.exe = second.exe = exe;
    first.home = second.home = home;

    QString firstLock;
    QString secondLock;
    // Started together; should the hour turn between their starts, both start again.
    for (int tries = 0; tries < 2; ++tries) {
        first.start();
        second.start();
        QVERIFY2(first.waitForLoginWindow(), first.output.constData());
        QVERIFY2(second.waitForLoginWindow(), second.output.constData());
        firstLock = writerLockOf(data, first.process.processId());
        secondLock = writerLockOf(data, second.process.processId());
        QVERIFY(!firstLock.isEmpty() && !secondLock.isEmpty());
        if (QFileInfo(firstLock).path() == QFileInfo(secondLock).path())
            break;
        QVERIFY(first.endCleanly());
        QVERIFY(second.endCleanly());
    }
    QCOMPARE(QFileInfo(firstLock).path(), QFileInfo(secondLock).path());

    QVERIFY2(first.endCleanly(), first.output.constData());
    QVERIFY2(!QFileInfo::exists(firstLock), qPrintable(firstLock + " left by a clean end"));
    QVERIFY2(QFileInfo::exists(secondLock), "the copy still running lost its lock");
    QCOMPARE(second.process.state(), QProcess::Running);
    // Still that copy's: a lock nobody holds would let another copy upload and delete the folder.
    {
        QFile lock(secondLock);
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(::flock(lock.handle(), LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
    }

    QVERIFY2(second.endCleanly(), second.output.constData());
    QVERIFY2(!QFileInfo::exists(secondLock), qPrintable(secondLock + " left by a clean end"));
    QCOMPARE(writerLocksUnder(data), QStringList());
}

void tst_TolvaneProcess::signalAsSoonAsTheLockExists_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A termination signal the moment the run's lock appears, while the program is still starting (the
// deployment configuration, the catalogue, the login window come after the lock), ends it as one while
// its login window shows: exit status 0, the log's last line written, the lock gone.
void tst_TolvaneProcess::signalAsSoonAsTheLockExists()
{
    QFETCH(int, signalNumber);

    QTemporaryDir dir;
    ProgramCopy copy;
    copy.exe = dir.filePath("tolvane");
    copy.home = dir.filePath("home");
    QVERIFY(install(copy.exe, kTeacherRole));
    const QString data = copy.home + "/data";

    copy.start();
    QVERIFY(copy.process.waitForStarted());
    const qint64 pid = copy.process.processId();
    // Looked for every millisecond or so, so the signal comes within the start-up steps that follow the
    // lock; the bound is for a sanitized start of the program on a loaded machine, far more than it needs.
    QString lock;
    QElapsedTimer waited;
    waited.start();
    while (lock.isEmpty() && waited.elapsed() < 120000) {
        lock = writerLockOf(data, pid);
        if (lock.isEmpty() && copy.process.waitForFinished(1))
            break;
    }
    copy.output += copy.process.readAll();
    QVERIFY2(!lock.isEmpty(), copy.output.constData());
    QCOMPARE(::kill(static_cast<pid_t>(pid), signalNumber), 0);

    QVERIFY2(copy.process.waitForFinished(60000), "the program did not end on the signal");
    copy.output += copy.process.readAll();
    QVERIFY2(copy.process.exitStatus() == QProcess::NormalExit,
             qPrintable(QStringLiteral("killed by signal %1\n").arg(copy.process.exitCode()) + copy.output));
    QCOMPARE(copy.process.exitCode(), 0);
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock + " left by the end on the signal"));
    QCOMPARE(writerLocksUnder(data), QStringList());
    const QString appLog = QFileInfo(lock).path() + "/app.log";
    QVERIFY2(lastLineOf(appLog).endsWith(kClosedLine), lastLineOf(appLog).constData());
}

QTEST_GUILESS_MAIN(tst_TolvaneProcess)
#include "tst_tolvaneprocess.moc"
