#include "DataDir.h"
#include "DevcloudFilesSeed.h"
#include "LiveTestClient.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using liveproto::Kind;

namespace {

const QString kExecutable = QStringLiteral(TOLVANE_DEVCLOUD_EXE);

// Runs a print-and-exit command; its standard output, trimmed, or a null text when it failed.
QString runToCompletion(const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(kExecutable, arguments);
    if (!process.waitForFinished(30000))
        return QString();
    if (exitCode != nullptr)
        *exitCode = process.exitCode();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Reads service's lines up to its "ready" line, which ends them; false when it stopped or printed no
// "ready" line in time. Whoever starts devcloud waits for that line: before it, the live service may
// be listening while the school side's start still holds devcloud's event loop.
bool readUntilReady(QProcess& service, QStringList* lines)
{
    const bool ready = QTest::qWaitFor(
        [&] {
            while (service.canReadLine()) {
                lines->append(QString::fromUtf8(service.readLine()).trimmed());
                if (lines->constLast() == QLatin1String("ready"))
                    return true;
            }
            return service.state() == QProcess::NotRunning;
        },
        60000);
    return ready && !lines->isEmpty() && lines->constLast() == QLatin1String("ready");
}

} // namespace

class tst_DevcloudProcess : public QObject
{
    Q_OBJECT
private slots:
    void joinWithAPrintedKeyAndStopOnSigterm();
    void malformedPrintArgumentsFail_data();
    void malformedPrintArgumentsFail();
    void schoolServesBesideTheLiveService();
    void badServiceOptionsFail_data();
    void badServiceOptionsFail();
    void restartOnTheSameFolderKeepsThePorts();
    void takenPortIsReplacedAndSaid_data();
    void takenPortIsReplacedAndSaid();
    void endOfTheCommandsStopsIt();
};

void tst_DevcloudProcess::joinWithAPrintedKeyAndStopOnSigterm()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("state/devcloud"));
    DevcloudFilesSeed::copyInto(dataDir); // the sample files the build made, not made again

    QProcess service;
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start(kExecutable,
                  {QStringLiteral("--live-port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir});
    QVERIFY(service.waitForStarted(10000));
    QStringList lines;
    QVERIFY2(readUntilReady(service, &lines), qPrintable(lines.join('\n')));
    const QString line = lines.value(0);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^live service: (ws://127\\.0\\.0\\.1:(\\d+))$")).match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QVERIFY(match.captured(2).toUInt() > 0);
    const QString url = match.captured(1);

    // The secret was made once, readable by the owner only, and the printed key is signed with it.
    const QFileInfo secret(QDir(dataDir).filePath(QStringLiteral("live-secret")));
    QVERIFY(secret.exists());
    QCOMPARE(secret.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    const QString key = runToCompletion({QStringLiteral("--data-dir"), dataDir, QStringLiteral("--print-channel-key"),
                                         QStringLiteral("app1:lesson:42:b:42")});
    QVERIFY(!key.isEmpty());
    QCOMPARE(key.section(QLatin1Char(':'), 1, 1), QStringLiteral("app1"));

    LiveTestClient client;
    QVERIFY(client.open(QUrl(url + QStringLiteral("/rtc"))));
    client.send(Kind::RtcJoin, QJsonObject{{QStringLiteral("appId"), QStringLiteral("app1")},
                                           {QStringLiteral("channel"), QStringLiteral("lesson:42:b")},
                                           {QStringLiteral("key"), key},
                                           {QStringLiteral("uid"), 42},
                                           {QStringLiteral("audioMuted"), false},
                                           {QStringLiteral("videoMuted"), false},
                                           {QStringLiteral("rejoin"), false}});
    const liveproto::LiveMessage joined = client.take(Kind::RtcJoined, 10000);
    QCOMPARE(joined.kind, Kind::RtcJoined);
    QCOMPARE(joined.body.value(QStringLiteral("uid")).toInt(), 42);

    const QString token =
        runToCompletion({QStringLiteral("--data-dir"), dataDir, QStringLiteral("--print-signaling-token"),
                         QStringLiteral("app1:teacher:1")});
    LiveTestClient signaling;
    QVERIFY(signaling.open(QUrl(url + QStringLiteral("/signaling"))));
    signaling.send(Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), QStringLiteral("app1")},
                                               {QStringLiteral("account"), QStringLiteral("teacher:1")},
                                               {QStringLiteral("token"), token}});
    QCOMPARE(signaling.take(Kind::SigLoginResult, 10000).body.value(QStringLiteral("ok")).toBool(), true);

    service.terminate();
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QVERIFY(client.waitClosed(10000));
}

void tst_DevcloudProcess::malformedPrintArgumentsFail_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::newRow("key without uid") << "--print-channel-key"
                                     << "app1:lesson";
    QTest::newRow("key with uid not a number") << "--print-channel-key"
                                               << "app1:lesson:x";
    QTest::newRow("key with app id of a dash") << "--print-channel-key"
                                               << "app-1:lesson:5";
    QTest::newRow("key with empty channel") << "--print-channel-key"
                                            << "app1::5";
    QTest::newRow("token without account") << "--print-signaling-token"
                                           << "app1";
    QTest::newRow("token with empty account") << "--print-signaling-token"
                                              << "app1:";
}

void tst_DevcloudProcess::malformedPrintArgumentsFail()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    int exitCode = -1;
    QVERIFY(runToCompletion({QStringLiteral("--data-dir"), temp.path(), option, value}, &exitCode).isNull());
    QCOMPARE(exitCode, 2);
}

namespace {

QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// POSTs body to url, trusting caFile; the reply's JSON object, empty when there is none.
QJsonObject postJson(const QString& url, const QByteArray& body, const QString& caFile, const QByteArray& token = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromPath(caFile));
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Auth-Token", token);
    QNetworkReply* reply = network.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(30000);
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    delete reply;
    return object;
}

} // namespace

void tst_DevcloudProcess::schoolServesBesideTheLiveService()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir); // the sample files the build made, not made again
    const QString deployPath = temp.filePath(QStringLiteral("client/deploy.json"));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("client"))));
    const qint64 offsetSecs = 86400;

    QProcess service;
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start(kExecutable,
                  {QStringLiteral("--data-dir"), dataDir, QStringLiteral("--live-port"), QStringLiteral("0"),
                   QStringLiteral("--http-port"), QStringLiteral("0"), QStringLiteral("--time-offset"),
                   QString::number(offsetSecs), QStringLiteral("--write-client-deploy"), deployPath});
    QVERIFY(service.waitForStarted(10000));
    QStringList lines;
    QVERIFY2(readUntilReady(service, &lines), qPrintable(lines.join('\n')));
    // The addresses of every service, then "ready": nothing is announced before the school serves.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(0).startsWith(QLatin1String("live service: ws://127.0.0.1:")), qPrintable(lines.at(0)));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^school api: (https://127\\.0\\.0\\.1:(\\d+)/)$")).match(lines.at(1));
    QVERIFY2(match.hasMatch(), qPrintable(lines.at(1)));
    const QString base = match.captured(1);

    // The client's deploy.json: owner-only, the keys devcloud made, its CA and hosts.
    QVERIFY(QFileInfo::exists(deployPath));
    QCOMPARE(QFileInfo(deployPath).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    const QJsonObject deploy = readJson(deployPath);
    const QJsonObject secrets = readJson(QDir(dataDir).filePath(QStringLiteral("school-secrets.json")));
    const QString caFile = QDir(dataDir).absoluteFilePath(QStringLiteral("ca.pem"));
    QCOMPARE(deploy.value(QStringLiteral("caFile")).toString(), caFile);
    QVERIFY(deploy.value(QStringLiteral("lessonCommentBase")).toString().startsWith(base.chopped(1)));
    QStringList keys;
    for (const char* key : {"appKeyTeacher", "appKeyStudent", "appKeyEmployee", "ossAccessKeyId", "ossAccessKeySecret",
                            "upyunOperatorPassword"}) {
        const QString value = secrets.value(QLatin1String(key)).toString();
        QVERIFY(!value.isEmpty());
        QCOMPARE(deploy.value(QLatin1String(key)).toString(), value);
        keys.append(value);
    }
    QCOMPARE(deploy.value(QStringLiteral("appKeyTeacher")).toString().size(), 32);

    // The clock is shifted by the offset.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    const QJsonObject now = postJson(base + QStringLiteral("serve/nowtime.json"), QByteArray(), caFile);
    const qint64 after = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    const qint64 reported =
        qint64(now.value(QStringLiteral("data")).toObject().value(QStringLiteral("nowtimems")).toDouble());
    QVERIFY(reported >= before && reported <= after);

    // A verification code goes to devcloud's log.
    const QJsonObject anonymous = postJson(
        base + QStringLiteral("auth/login.json"),
        QJsonDocument(QJsonObject{{QStringLiteral("account"), QString()},
                                  {QStringLiteral("password"), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")},
                                  {QStringLiteral("appKey"), deploy.value(QStringLiteral("appKeyStudent"))},
                                  {QStringLiteral("userType"), QStringLiteral("student")}})
            .toJson(QJsonDocument::Compact),
        caFile);
    const QByteArray token =
        anonymous.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString().toLatin1();
    QVERIFY(!token.isEmpty());
    QCOMPARE(postJson(base + QStringLiteral("serve/sendcode.json"), R"({"phoneNum":"13800000002","type":"findpass"})",
                      caFile, token)
                 .value(QStringLiteral("status"))
                 .toString(),
             QStringLiteral("1"));

    service.terminate();
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 0);
    const QByteArray output = service.readAllStandardOutput() + service.readAllStandardError();
    QVERIFY(QRegularExpression(QStringLiteral("verification code for 13800000002: [0-9]{6}"))
                .match(QString::fromUtf8(output))
                .hasMatch());
    // Keys and passwords never reach the output.
    for (const QJsonValue& account : secrets.value(QStringLiteral("accounts")).toArray())
        keys.append(account.toObject().value(QStringLiteral("password")).toString());
    for (const QString& key : qAsConst(keys))
        QVERIFY2(!output.contains(key.toUtf8()), "a key or password was printed");
    QVERIFY(!output.contains(token));
}

void tst_DevcloudProcess::badServiceOptionsFail_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::newRow("http port too large") << "--http-port"
                                         << "70000";
    QTest::newRow("http port not a number") << "--http-port"
                                            << "x";
    QTest::newRow("time offset not a number") << "--time-offset"
                                              << "1d";
}

void tst_DevcloudProcess::badServiceOptionsFail()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QTemporaryDir temp;
    int exitCode = -1;
    QVERIFY(runToCompletion({QStringLiteral("--data-dir"), temp.path(), option, value}, &exitCode).isNull());
    QCOMPARE(exitCode, 2);
}

namespace {

// A devcloud started on a data folder of the test's, with the ports it printed.
struct Started
{
    quint16 livePort = 0;
    quint16 schoolPort = 0;
    QStringList notes; // the "note: " lines before "ready"
};

// Starts service on dataDir, choosing no port, and waits for its "ready" line.
bool startOn(QProcess& service, const QString& dataDir, Started* started)
{
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start(kExecutable, {QStringLiteral("--data-dir"), dataDir});
    QStringList lines;
    if (!service.waitForStarted(10000) || !readUntilReady(service, &lines)) {
        qWarning().noquote() << lines.join('\n') << service.readAllStandardError();
        return false;
    }
    const QRegularExpression live(QStringLiteral("^live service: ws://127\\.0\\.0\\.1:(\\d+)$"));
    const QRegularExpression school(QStringLiteral("^school api: https://127\\.0\\.0\\.1:(\\d+)/$"));
    for (const QString& line : qAsConst(lines)) {
        if (line.startsWith(QLatin1String("note: ")))
            started->notes.append(line);
        else if (const QRegularExpressionMatch match = live.match(line); match.hasMatch())
            started->livePort = quint16(match.captured(1).toUInt());
        else if (const QRegularExpressionMatch match = school.match(line); match.hasMatch())
            started->schoolPort = quint16(match.captured(1).toUInt());
    }
    return started->livePort != 0 && started->schoolPort != 0;
}

bool stop(QProcess& service)
{
    service.terminate();
    return service.waitForFinished(30000) && service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0;
}

// A data folder holding the sample files the build made, so that devcloud does not make them again.
QString seededDataDir(const QTemporaryDir& temp)
{
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    return dataDir;
}

// Whether a service listens on 127.0.0.1 port now (a listener of the test's own can take it).
bool inUse(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

// A listener on 127.0.0.1 port that lets other sockets of the same user bind the port too
// (SO_REUSEPORT), as another devcloud's HTTPS server does. -1 when it cannot.
int sharingListener(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void tst_DevcloudProcess::restartOnTheSameFolderKeepsThePorts()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = seededDataDir(temp);
    QProcess first;
    Started before;
    QVERIFY(startOn(first, dataDir, &before));
    QVERIFY2(before.notes.isEmpty(), qPrintable(before.notes.join('\n')));

    // A program in class: logged in to the signalling service at the address it was given.
    const QString token = runToCompletion({QStringLiteral("--data-dir"), dataDir,
                                           QStringLiteral("--print-signaling-token"), QStringLiteral("app1:16011")});
    QVERIFY(!token.isEmpty());
    const QUrl signalingUrl(QStringLiteral("ws://127.0.0.1:%1/signaling").arg(before.livePort));
    const QJsonObject login{{QStringLiteral("appId"), QStringLiteral("app1")},
                            {QStringLiteral("account"), QStringLiteral("16011")},
                            {QStringLiteral("token"), token}};
    LiveTestClient inClass;
    QVERIFY(inClass.open(signalingUrl));
    inClass.send(Kind::SigLogin, login);
    QCOMPARE(inClass.take(Kind::SigLoginResult, 10000).body.value(QStringLiteral("ok")).toBool(), true);

    // It logged in to the school API as well: that session outlives the restart.
    const QJsonObject secrets = readJson(QDir(dataDir).filePath(QStringLiteral("school-secrets.json")));
    QString password;
    for (const QJsonValue& account : secrets.value(QStringLiteral("accounts")).toArray()) {
        if (account.toObject().value(QStringLiteral("account")).toString() == QLatin1String("teacher@tolvane.test"))
            password = account.toObject().value(QStringLiteral("password")).toString();
    }
    QVERIFY(!password.isEmpty());
    const QString caFile = QDir(dataDir).absoluteFilePath(QStringLiteral("ca.pem"));
    const QJsonObject schoolLogin{
        {QStringLiteral("account"), QStringLiteral("teacher@tolvane.test")},
        {QStringLiteral("password"),
         QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex())},
        {QStringLiteral("appKey"), secrets.value(QStringLiteral("appKeyTeacher"))},
        {QStringLiteral("userType"), QStringLiteral("teacher")}};
    const QJsonObject loggedIn = postJson(QStringLiteral("https://127.0.0.1:%1/auth/login.json").arg(before.schoolPort),
                                          QJsonDocument(schoolLogin).toJson(), caFile);
    const QByteArray apiToken =
        loggedIn.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString().toLatin1();
    QVERIFY2(!apiToken.isEmpty(), QJsonDocument(loggedIn).toJson().constData());

    // Its connections to the school, which devcloud closes as it stops: the port then still has them
    // waiting out their close (TIME_WAIT) when the next start asks for it.
    QTcpSocket schoolConnection;
    schoolConnection.connectToHost(QHostAddress::LocalHost, before.schoolPort);
    QVERIFY(schoolConnection.waitForConnected(10000));

    QVERIFY(stop(first));
    QVERIFY(inClass.waitClosed(10000));
    QTRY_COMPARE_WITH_TIMEOUT(schoolConnection.state(), QAbstractSocket::UnconnectedState, 10000);
    QProcess second;
    Started after;
    QVERIFY(startOn(second, dataDir, &after));
    // Another program may have taken a port meanwhile; then, and only then, it is another, and said.
    if (after.livePort != before.livePort || after.schoolPort != before.schoolPort) {
        QVERIFY2(!after.notes.isEmpty(), "the ports changed without a word");
        QVERIFY(after.livePort == before.livePort || inUse(before.livePort));
        QVERIFY(after.schoolPort == before.schoolPort || inUse(before.schoolPort));
        QSKIP("a port of the first start was taken by another program before the second start");
    }
    QVERIFY2(after.notes.isEmpty(), qPrintable(after.notes.join('\n')));

    // The program's automatic re-login, with what it knew before, reaches the new devcloud.
    LiveTestClient again;
    QVERIFY(again.open(signalingUrl));
    again.send(Kind::SigLogin, login);
    QCOMPARE(again.take(Kind::SigLoginResult, 10000).body.value(QStringLiteral("ok")).toBool(), true);
    // And its school requests go to the address (and the CA) that its role file and deploy.json name.
    const QJsonObject now = postJson(QStringLiteral("https://127.0.0.1:%1/serve/nowtime.json").arg(before.schoolPort),
                                     QByteArray(), QDir(dataDir).absoluteFilePath(QStringLiteral("ca.pem")));
    QCOMPARE(now.value(QStringLiteral("status")).toString(), QStringLiteral("1"));
    // Its school session carries on: what it asks the API is answered as before, without a new login.
    const QJsonObject info = postJson(QStringLiteral("https://127.0.0.1:%1/teacher/info.json").arg(before.schoolPort),
                                      QByteArrayLiteral("{}"), caFile, apiToken);
    QCOMPARE(info.value(QStringLiteral("status")).toString(), QStringLiteral("1"));
    QVERIFY(stop(second));
    // The token is a secret: neither start printed or logged it.
    for (QProcess* service : {&first, &second}) {
        const QByteArray output = service->readAllStandardOutput() + service->readAllStandardError();
        QVERIFY(!output.isEmpty() && !output.contains(apiToken));
    }
}

void tst_DevcloudProcess::takenPortIsReplacedAndSaid_data()
{
    QTest::addColumn<QString>("service"); // as the note names it
    QTest::addColumn<bool>("sharing");    // the port is held by a listener that lets others bind it too
    QTest::newRow("live port taken") << "live service" << false;
    QTest::newRow("school port taken") << "school api" << false;
    QTest::newRow("school port held by a listener that shares ports") << "school api" << true;
}

void tst_DevcloudProcess::takenPortIsReplacedAndSaid()
{
    QFETCH(QString, service);
    QFETCH(bool, sharing);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = seededDataDir(temp);
    QVERIFY(QDir().mkpath(dataDir));

    // The last start's ports, one of them taken since.
    QTcpServer taken;
    QTcpServer spare;
    QVERIFY(taken.listen(QHostAddress::LocalHost) && spare.listen(QHostAddress::LocalHost));
    const quint16 takenPort = taken.serverPort();
    const quint16 freePort = spare.serverPort();
    spare.close();
    int sharingFd = -1;
    if (sharing) {
        taken.close();
        sharingFd = sharingListener(takenPort);
        QVERIFY(sharingFd >= 0);
    }
    const bool live = service == QLatin1String("live service");
    DataDir::Ports last;
    last.live = live ? takenPort : freePort;
    last.https = live ? freePort : takenPort;
    QString error;
    QVERIFY2(DataDir(dataDir).recordPorts(last, &error), qPrintable(error));

    QProcess devcloud;
    Started started;
    const bool ok = startOn(devcloud, dataDir, &started);
    if (sharingFd >= 0)
        ::close(sharingFd);
    QVERIFY(ok);
    const quint16 newPort = live ? started.livePort : started.schoolPort;
    QVERIFY(newPort != takenPort);
    QCOMPARE(started.notes.size(), 1);
    const QString note = started.notes.constFirst();
    QVERIFY2(note.contains(service) && note.contains(QStringLiteral("port %1 ").arg(takenPort)) &&
                 note.contains(QStringLiteral("port %1 ").arg(newPort)),
             qPrintable(note));
    QVERIFY(stop(devcloud));
    // Said in its log (standard error) too; the next start asks for the ports it took.
    QVERIFY(devcloud.readAllStandardError().contains(note.mid(int(qstrlen("note: "))).toUtf8()));
    const DataDir::Ports recorded = DataDir(dataDir).lastPorts();
    QCOMPARE(recorded.live, started.livePort);
    QCOMPARE(recorded.https, started.schoolPort);
}

void tst_DevcloudProcess::endOfTheCommandsStopsIt()
{
    // A test that crashed leaves devcloud's standard input closed: a devcloud still running would keep
    // the test's output open, and the test runner waiting on it.
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QProcess service;
    service.setProcessChannelMode(QProcess::SeparateChannels);
    service.start(kExecutable, {QStringLiteral("--live-port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
                                seededDataDir(temp), QStringLiteral("--control-stdin")});
    QStringList lines;
    QVERIFY(service.waitForStarted(10000));
    QVERIFY2(readUntilReady(service, &lines), qPrintable(lines.join('\n')));
    service.write("unknown-word\n");
    QTRY_VERIFY_WITH_TIMEOUT(service.canReadLine(), 30000);
    QCOMPARE(service.readLine().trimmed(), QByteArray("unknown command"));
    service.closeWriteChannel();
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_DevcloudProcess)
#include "tst_devcloudprocess.moc"
