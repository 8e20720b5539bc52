#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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
    void studentLogsInThroughTheLoginWindow();
};

void tst_E2ELogin::studentLogsInThroughTheLoginWindow()
{
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tolvane"));
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_E2E_CLIENT), client));
    const QString data = dir.filePath(QStringLiteral("devcloud-data"));
    DevcloudGuard guard{data};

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
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(client, {seed.captured(1), seed.captured(2)});
    QVERIFY(program.waitForStarted());
    QVERIFY(program.waitForFinished(180000));
    const QByteArray output = program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QVERIFY2(program.exitCode() == 0, output.constData());

    // The program's own log file, in the student edition's data folder.
    QString appLog;
    QDirIterator logs(home + "/data/TolvaneDev/Student/log", {QStringLiteral("app.log")}, QDir::Files,
                      QDirIterator::Subdirectories);
    if (logs.hasNext())
        appLog = logs.next();
    QVERIFY2(!appLog.isEmpty(), output.constData());
    const QByteArray log = readFile(appLog);
    QVERIFY2(log.contains("logged in: ") && log.contains("(role 1, user id "), log.constData());
    QVERIFY2(readFile(data + "/devcloud.log").contains("as student"), readFile(data + "/devcloud.log").constData());
}

QTEST_GUILESS_MAIN(tst_E2ELogin)
#include "tst_e2elogin.moc"
