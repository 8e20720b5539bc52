#include "DevcloudFilesSeed.h"
#include "FileBytes.h"
#include "NamedFileAdversary.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

namespace {

// Stops the devcloud that scripts/devcloud-up.sh started for a data folder, however the test ends.
struct DevcloudGuard
{
    QString dataDir;
    ~DevcloudGuard()
    {
        QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"),
                                                   QStringLiteral("down"), dataDir});
    }
};

QString upScript()
{
    return QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh");
}

// Runs bash with args; the merged output, empty with a test failure when it does not end with 0.
QString runBash(const QStringList& args)
{
    QProcess bash;
    bash.setProcessChannelMode(QProcess::MergedChannels);
    bash.start(QStringLiteral("bash"), args);
    const bool finished = bash.waitForFinished(120000);
    const QString output = QString::fromUtf8(bash.readAll());
    if (!finished || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0) {
        qWarning().noquote() << output;
        return QString();
    }
    return output;
}

QString field(const QString& output, const QString& key)
{
    return QRegularExpression(QStringLiteral("^%1: (.+)$").arg(QRegularExpression::escape(key)),
                              QRegularExpression::MultilineOption)
        .match(output)
        .captured(1);
}

bool writeExecutable(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\nexit 0\n");
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

constexpr QFile::Permissions kGroupOrOthers =
    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

// A student logs in through the login window: scripts/devcloud-up.sh (the piece of scripts/run.sh
// that starts devcloud and writes the role file and deploy.json) sets the stage for a client copied to
// a folder of the test's own; the client (the program's start-up with a driver in place of the user)
// types a seed account from devcloud into the window and presses Login; the program's log shows the
// login and devcloud's log the request.
class tst_E2ELogin : public QObject
{
    Q_OBJECT

private slots:
    void studentLogsInThroughTheLoginWindow_data();
    void studentLogsInThroughTheLoginWindow();
    void secondRunSharesTheRunningDevcloud();
    void pidFileOfAnotherFolderIsNotReused();
    void devcloudStartedAgainKeepsItsAddresses();
};

// Rows past the first: what stands at the name of a small file the program reads on its main thread - the
// record of an earlier log folder uploaded and kept (".uploaded-<folder>" in the log root), read at login,
// and the login window's settings, read when it opens and written at login. The login goes on in time,
// the log names the file once, and a link's target is untouched.
void tst_E2ELogin::studentLogsInThroughTheLoginWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("nothing at those names") << QString() << QString();
    for (const QString& name : {QStringLiteral("kept folder's record"), QStringLiteral("login settings")}) {
        for (const QString& kind : NamedFileAdversary::kinds())
            QTest::newRow(qPrintable(kind + QStringLiteral(" at the ") + name)) << name << kind;
    }
}

void tst_E2ELogin::studentLogsInThroughTheLoginWindow()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tolvane"));
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_E2E_CLIENT), client));
    const QString data = dir.filePath(QStringLiteral("devcloud-data"));
    DevcloudGuard guard{data};
    DevcloudFilesSeed::copyInto(data);

    QProcess up;
    up.setProcessChannelMode(QProcess::MergedChannels);
    up.start(QStringLiteral("bash"),
             {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"), QStringLiteral("up"),
              QStringLiteral(TOLVANE_DEVCLOUD_EXE), client, QStringLiteral("student"), data});
    QVERIFY(up.waitForFinished(120000));
    const QString upOutput = QString::fromUtf8(up.readAll());
    QVERIFY2(up.exitStatus() == QProcess::NormalExit && up.exitCode() == 0, qPrintable(upOutput));
    QVERIFY(QFile::exists(client + ".json"));
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("deploy.json"))));

    const QRegularExpressionMatch seed =
        QRegularExpression(QStringLiteral("^account: (student\\S*) (\\S+)$"), QRegularExpression::MultilineOption)
            .match(upOutput);
    QVERIFY2(seed.hasMatch(), qPrintable(upOutput));
    const QString live =
        QRegularExpression(QStringLiteral("^live service: (\\S+)$"), QRegularExpression::MultilineOption)
            .match(upOutput)
            .captured(1);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QStringLiteral("home"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/config");
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/data");
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + "/cache");
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), live);
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    const QString logRoot = home + "/data/TolvaneDev/Student/log";
    const QString earlier = logRoot + "/Student-3.4.3-2020-01-01-00";
    const bool keptRecord = name == QLatin1String("kept folder's record");
    const QString target =
        keptRecord ? logRoot + "/.uploaded-Student-3.4.3-2020-01-01-00" : home + "/config/TolvaneDev/Student.conf";
    NamedFileAdversary placed;
    if (keptRecord) {
        QVERIFY(QDir().mkpath(earlier));
        QFile earlierLog(earlier + "/app.log");
        QVERIFY(earlierLog.open(QIODevice::WriteOnly));
        earlierLog.write("a run of 2020\n");
        earlierLog.close();
    }
    if (!kind.isEmpty()) {
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere"))));
        const QString why = NamedFileAdversary::place(kind, target, dir.filePath(QStringLiteral("elsewhere")), &placed);
        if (why.startsWith(QLatin1String("only root")))
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(client, {seed.captured(1), seed.captured(2)});
    QVERIFY(program.waitForStarted());
    // A FIFO at the record held the login on the main thread for good. The most memory the program held
    // (VmHWM), as last read while it ran.
    const QString status = QStringLiteral("/proc/%1/status").arg(program.processId());
    qint64 peakBytes = 0;
    const bool finished = QTest::qWaitFor(
        [&] {
            QFile file(status);
            if (file.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : file.readAll().split('\n')) {
                    if (line.startsWith("VmHWM:"))
                        peakBytes = qMax(peakBytes, line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024);
                }
            }
            return program.state() == QProcess::NotRunning;
        },
        180000);
    if (!finished)
        program.kill();
    program.waitForFinished(30000);
    const QByteArray output = program.readAll();
    QVERIFY2(finished, output.constData());
    // About 330 MB under the sanitizers; a device read whole would pass this by far.
    QVERIFY2(peakBytes > 0 && peakBytes < 1024LL * 1024 * 1024,
             qPrintable(QStringLiteral("peak memory %1 MB").arg(peakBytes / 1024 / 1024)));
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QVERIFY2(program.exitCode() == 0, output.constData());

    // The program's own log file, in the student edition's data folder.
    // The run's own: the earlier run's folder planted above may still be there, and the folders come in
    // no set order.
    QString appLog;
    QDirIterator logs(home + "/data/TolvaneDev/Student/log", {QStringLiteral("app.log")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (logs.hasNext() && appLog.isEmpty()) {
        const QString found = logs.next();
        if (!found.startsWith(earlier + QLatin1Char('/')))
            appLog = found;
    }
    QVERIFY2(!appLog.isEmpty(), output.constData());
    const QByteArray log = fileBytes(appLog);
    QVERIFY2(log.contains("logged in: ") && log.contains("(role 1, user id "), log.constData());
    QVERIFY2(fileBytes(data + "/devcloud.log").contains("as student"), fileBytes(data + "/devcloud.log").constData());
    if (!kind.isEmpty()) {
        const QByteArray refusal = keptRecord ? " is not read: it is " : " is not used: it is ";
        QCOMPARE(log.count(QFile::encodeName(target) + refusal), 1);
        QCOMPARE(placed.targetChange(), QString());
    }
}

// A teacher and a student started side by side on one data folder: the second "up" reuses the devcloud
// that runs (same process, same addresses), leaves the first client's files alone, and writes only its
// own role file. The data folder and devcloud's log (reset codes) are the owner's alone. A password
// changed since devcloud's first start is not printed as if it still worked.
void tst_E2ELogin::secondRunSharesTheRunningDevcloud()
{
    QTemporaryDir dir;
    const QString student = dir.filePath(QStringLiteral("tolvane-student"));
    const QString teacher = dir.filePath(QStringLiteral("tolvane-teacher"));
    QVERIFY(writeExecutable(student));
    QVERIFY(writeExecutable(teacher));
    const QString data = dir.filePath(QStringLiteral("data"));
    DevcloudGuard guard{data};
    DevcloudFilesSeed::copyInto(data);

    const QString first =
        runBash({upScript(), QStringLiteral("up"), QStringLiteral(TOLVANE_DEVCLOUD_EXE), student, "student", data});
    QVERIFY(!first.isEmpty());
    const QString pid = field(first, QStringLiteral("devcloud pid"));
    QVERIFY(!pid.isEmpty());
    QVERIFY2((QFileInfo(data).permissions() & kGroupOrOthers) == 0, qPrintable(data));
    QVERIFY((QFileInfo(data + "/devcloud.log").permissions() & kGroupOrOthers) == 0);
    const QByteArray studentRole = fileBytes(student + ".json");
    const QByteArray deploy = fileBytes(dir.filePath(QStringLiteral("deploy.json")));
    QVERIFY(studentRole.contains(R"("appMode": "2")"));
    QVERIFY(!deploy.isEmpty());

    const QString second =
        runBash({upScript(), QStringLiteral("up"), QStringLiteral(TOLVANE_DEVCLOUD_EXE), teacher, "teacher", data});
    QVERIFY(!second.isEmpty());
    QVERIFY2(second.contains(QStringLiteral("already running")), qPrintable(second));
    QCOMPARE(field(second, QStringLiteral("devcloud pid")), pid);
    QCOMPARE(field(second, QStringLiteral("school api")), field(first, QStringLiteral("school api")));
    QCOMPARE(field(second, QStringLiteral("live service")), field(first, QStringLiteral("live service")));
    QVERIFY(QFile::exists(QStringLiteral("/proc/") + pid));
    QCOMPARE(fileBytes(student + ".json"), studentRole);
    QCOMPARE(fileBytes(dir.filePath(QStringLiteral("deploy.json"))), deploy);
    QVERIFY(fileBytes(teacher + ".json").contains(R"("appMode": "1")"));
    QVERIFY2(QRegularExpression(QStringLiteral("^account: teacher\\S* \\S+$"), QRegularExpression::MultilineOption)
                 .match(second)
                 .hasMatch(),
             qPrintable(second));

    // Stopped, then one password changed behind the printed list's back.
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), {upScript(), QStringLiteral("down"), data}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/") + pid), 30000);
    const QString statePath = data + "/school-state.json";
    QByteArray state = fileBytes(statePath);
    const int at = state.indexOf("\"passwordMd5\": \"", state.indexOf("\"account\": \"student1@"));
    QVERIFY(at > 0);
    state.replace(at + 16, 32, QByteArray(32, '0'));
    QFile stateFile(statePath);
    QVERIFY(stateFile.open(QIODevice::WriteOnly));
    stateFile.write(state);
    stateFile.close();
    const QString accounts =
        runBash({QStringLiteral("-c"), QStringLiteral("source \"$1\" && devcloud_print_accounts \"$2\" student"),
                 QStringLiteral("bash"), upScript(), data});
    QVERIFY2(accounts.contains(QStringLiteral("account: student1@tolvane.test (password changed by a reset")),
             qPrintable(accounts));
    QVERIFY2(
        QRegularExpression(QStringLiteral("^account: student2@tolvane.test \\S+$"), QRegularExpression::MultilineOption)
            .match(accounts)
            .hasMatch(),
        qPrintable(accounts));
}

// A pid file that names a devcloud of another data folder (copied, or a stale file whose pid now belongs
// to that one) is not taken for this folder's devcloud: "up" starts one of its own, and the other runs on.
void tst_E2ELogin::pidFileOfAnotherFolderIsNotReused()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tolvane"));
    QVERIFY(writeExecutable(client));
    const QString dataA = dir.filePath(QStringLiteral("a"));
    const QString dataB = dir.filePath(QStringLiteral("b"));
    DevcloudGuard guardA{dataA};
    DevcloudGuard guardB{dataB};
    DevcloudFilesSeed::copyInto(dataA);
    DevcloudFilesSeed::copyInto(dataB);

    const QString first =
        runBash({upScript(), QStringLiteral("up"), QStringLiteral(TOLVANE_DEVCLOUD_EXE), client, "student", dataA});
    const QString pidA = field(first, QStringLiteral("devcloud pid"));
    QVERIFY(!pidA.isEmpty());
    QVERIFY(QDir().mkpath(dataB));
    QFile pidFile(dataB + "/devcloud.pid");
    QVERIFY(pidFile.open(QIODevice::WriteOnly));
    pidFile.write(pidA.toUtf8() + "\n");
    pidFile.close();

    const QString second =
        runBash({upScript(), QStringLiteral("up"), QStringLiteral(TOLVANE_DEVCLOUD_EXE), client, "student", dataB});
    QVERIFY(!second.isEmpty());
    QVERIFY2(!second.contains(QStringLiteral("already running")), qPrintable(second));
    const QString pidB = field(second, QStringLiteral("devcloud pid"));
    QVERIFY(!pidB.isEmpty() && pidB != pidA);
    QVERIFY(field(second, QStringLiteral("school api")) != field(first, QStringLiteral("school api")));
    QVERIFY(QFile::exists(QStringLiteral("/proc/") + pidA));
}

// devcloud stopped and started again for the same data folder while a program is open: it comes back at
// the addresses the program knows (its role file, deploy.json and live service address), so the
// program's automatic re-login finds it. A port taken meanwhile is replaced and said, and the files the
// next program reads name the new one.
void tst_E2ELogin::devcloudStartedAgainKeepsItsAddresses()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tolvane-student"));
    QVERIFY(writeExecutable(client));
    const QString deployPath = dir.filePath(QStringLiteral("deploy.json"));
    const QString data = dir.filePath(QStringLiteral("data"));
    DevcloudGuard guard{data};
    DevcloudFilesSeed::copyInto(data);
    const QStringList up{upScript(), QStringLiteral("up"),      QStringLiteral(TOLVANE_DEVCLOUD_EXE),
                         client,     QStringLiteral("student"), data};
    const QStringList down{upScript(), QStringLiteral("down"), data};

    const QString first = runBash(up);
    QVERIFY(!first.isEmpty());
    const QString api = field(first, QStringLiteral("school api"));
    const QByteArray role = fileBytes(client + ".json");
    const QByteArray deploy = fileBytes(deployPath);
    QVERIFY(role.contains(api.toUtf8()));
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), down), 0);

    const QString second = runBash(up);
    QVERIFY(!second.isEmpty());
    QVERIFY(field(second, QStringLiteral("devcloud pid")) != field(first, QStringLiteral("devcloud pid")));
    if (second.contains(QStringLiteral("devcloud: the "))) {
        QVERIFY(field(second, QStringLiteral("school api")) != api ||
                field(second, QStringLiteral("live service")) != field(first, QStringLiteral("live service")));
        QSKIP("a port of the first start was taken by another program before the second start");
    }
    QCOMPARE(field(second, QStringLiteral("school api")), api);
    QCOMPARE(field(second, QStringLiteral("live service")), field(first, QStringLiteral("live service")));
    QCOMPARE(fileBytes(client + ".json"), role);
    QCOMPARE(fileBytes(deployPath), deploy);
    QCOMPARE(QProcess::execute(QStringLiteral("bash"), down), 0);

    const int oldPort = QUrl(api).port();
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, quint16(oldPort)));
    const QString third = runBash(up);
    QVERIFY(!third.isEmpty());
    QVERIFY2(third.contains(QStringLiteral("devcloud: the school api listened on port %1 ").arg(oldPort)),
             qPrintable(third));
    const QString newApi = field(third, QStringLiteral("school api"));
    const int newPort = QUrl(newApi).port();
    QVERIFY(newPort > 0 && newPort != oldPort);
    QVERIFY(fileBytes(client + ".json").contains(newApi.toUtf8()));
    const QByteArray newDeploy = fileBytes(deployPath);
    QVERIFY(newDeploy.contains(QStringLiteral("127.0.0.1:%1").arg(newPort).toUtf8()));
    QVERIFY(!newDeploy.contains(QStringLiteral("127.0.0.1:%1").arg(oldPort).toUtf8()));
}

QTEST_GUILESS_MAIN(tst_E2ELogin)
#include "tst_e2elogin.moc"
