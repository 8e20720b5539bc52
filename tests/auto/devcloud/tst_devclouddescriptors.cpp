#include "DevcloudFilesSeed.h"
#include "ListenerFlood.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveCodec.h"
#include "LiveTokens.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <sys/resource.h>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

const QString kExecutable = QStringLiteral(TOLVANE_DEVCLOUD_EXE);
const QString kAppId = QStringLiteral("tolvaneTest1");

// devcloud started under a descriptor limit of its own, with its log gathered as it comes.
class LimitedDevcloud
{
public:
    bool start(const QString& dataDir, int softLimit, int hardLimit)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_log += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral("prlimit"),
                        {QStringLiteral("--nofile=%1:%2").arg(softLimit).arg(hardLimit), QStringLiteral("--"),
                         kExecutable, QStringLiteral("--data-dir"), dataDir});
        if (!m_process.waitForStarted(10000))
            return false;
        QString out;
        const bool ready = QTest::qWaitFor(
            [&] {
                out += QString::fromUtf8(m_process.readAllStandardOutput());
                return out.contains(QLatin1String("\nready\n")) || m_process.state() == QProcess::NotRunning;
            },
            60000);
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("live service: ws://127\\.0\\.0\\.1:(\\d+)")).match(out);
        if (!ready || !match.hasMatch())
            return false;
        m_port = quint16(match.captured(1).toUInt());
        QFile secret(QDir(dataDir).filePath(QStringLiteral("live-secret")));
        if (!secret.open(QIODevice::ReadOnly))
            return false;
        m_tokens = std::make_unique<LiveTokens>(QByteArray::fromHex(secret.readAll().trimmed()));
        return true;
    }
    ~LimitedDevcloud()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
    }

    quint16 port() const { return m_port; }
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    QJsonObject loginBody(const QString& account) const
    {
        return QJsonObject{
            {QStringLiteral("appId"), kAppId},
            {QStringLiteral("account"), account},
            {QStringLiteral("token"),
             m_tokens->signalingToken(kAppId, account, QDateTime::currentSecsSinceEpoch() + 3600)}};
    }
    // A new member on 127.0.0.1 logs in; false when it does not within timeoutMs.
    bool memberLogsIn(const QString& account, int timeoutMs)
    {
        return QTest::qWaitFor(
            [&] {
                LiveTestClient member;
                if (!member.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/signaling").arg(m_port))))
                    return false;
                member.send(Kind::SigLogin, loginBody(account));
                return member.take(Kind::SigLoginResult, 2000).body.value(QStringLiteral("ok")).toBool();
            },
            timeoutMs);
    }

private:
    QProcess m_process;
    QString m_log;
    quint16 m_port = 0;
    std::unique_ptr<LiveTokens> m_tokens;
};

// Logs in on a raw connection from source; false when the connection or the login failed.
bool logInFrom(RawWebSocket& socket, const QHostAddress& source, quint16 port, const QJsonObject& body)
{
    socket.setSourceAddress(source);
    if (!socket.open(port, "/signaling"))
        return false;
    socket.sendBinary(LiveCodec::encode(Kind::SigLogin, body));
    bool ok = false;
    socket.waitForFrames(
        [&ok](const QList<RawWebSocket::Frame>& frames) {
            liveproto::LiveMessage message;
            QString error;
            ok = !frames.isEmpty() && LiveCodec::decode(frames.first().payload, &message, &error) &&
                 message.kind == Kind::SigLoginResult && message.body.value(QStringLiteral("ok")).toBool();
            return !frames.isEmpty();
        },
        5000);
    return ok;
}

} // namespace

// devcloud as a process under a low descriptor limit: it raises its soft limit to the hard one, says
// when it nears it, and once it has run out, accepts again as soon as descriptors are free, so a new
// member logs in.
class tst_DevcloudDescriptors : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void acceptResumesOnceDescriptorsAreFree();
    void newMemberGetsInPastIdleConnectionsAtTheLimit();
    void noListenerLocksOutAnother_data();
    void noListenerLocksOutAnother();
};

void tst_DevcloudDescriptors::initTestCase()
{
    // This process holds one end of every connection it makes devcloud take.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 4096)
        QSKIP("this process may not open the 4,096 descriptors the suite needs");
}

void tst_DevcloudDescriptors::acceptResumesOnceDescriptorsAreFree()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    // Started with a soft limit of 64 and a hard one of 300: it raises the soft one itself.
    LimitedDevcloud devcloud;
    QVERIFY(devcloud.start(dataDir, 64, 300));
    QTRY_VERIFY2(devcloud.log().contains(QLatin1String("open descriptors allowed: 300")), qPrintable(devcloud.log()));

    // Members logged in from three addresses, fewer than each address's cap, until devcloud cannot
    // accept another: all 300 descriptors are taken.
    std::vector<std::unique_ptr<RawWebSocket>> members;
    bool refused = false;
    for (int i = 0; i < 330 && !refused; ++i) {
        auto member = std::make_unique<RawWebSocket>();
        const QHostAddress source(QStringLiteral("127.0.0.%1").arg(2 + i % 3));
        if (logInFrom(*member, source, devcloud.port(), devcloud.loginBody(QString::number(5000 + i))))
            members.push_back(std::move(member));
        else
            refused = true;
    }
    QVERIFY2(refused, "devcloud took 330 connections under a limit of 300 descriptors");
    QTRY_VERIFY2(devcloud.log().contains(QLatin1String("cannot accept connections")), qPrintable(devcloud.log()));
    QVERIFY2(devcloud.log().contains(QLatin1String("descriptors open or more, of its limit of 300")),
             qPrintable(devcloud.log()));

    // Twenty leave: a new member gets in.
    members.erase(members.begin(), members.begin() + 20);
    QVERIFY2(devcloud.memberLogsIn(QStringLiteral("4000"), 30000), qPrintable(devcloud.log()));
    // Once more at the limit, and again after.
    for (int i = 0; i < 60; ++i) {
        auto member = std::make_unique<RawWebSocket>();
        const QHostAddress source(QStringLiteral("127.0.0.%1").arg(5 + i % 3));
        if (!logInFrom(*member, source, devcloud.port(), devcloud.loginBody(QString::number(6000 + i))))
            break;
        members.push_back(std::move(member));
    }
    members.erase(members.begin(), members.begin() + 20);
    QVERIFY(devcloud.memberLogsIn(QStringLiteral("4001"), 30000));
}

void tst_DevcloudDescriptors::newMemberGetsInPastIdleConnectionsAtTheLimit()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    // 1,024 descriptors, and 1,010 idle upgraded connections from nine addresses.
    LimitedDevcloud devcloud;
    QVERIFY(devcloud.start(dataDir, 1024, 1024));
    std::vector<std::unique_ptr<RawWebSocket>> idle;
    for (int i = 0; i < 1010; ++i) {
        idle.push_back(std::make_unique<RawWebSocket>());
        idle.back()->setSourceAddress(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 9)));
        // Those dropped to make room for later ones no longer matter.
        idle.back()->open(devcloud.port(), i % 2 == 0 ? "/rtc" : "/signaling");
    }
    QVERIFY(devcloud.memberLogsIn(QStringLiteral("4000"), 30000));
    QVERIFY2(devcloud.log().contains(QLatin1String("dropping the oldest connections that have not logged in")),
             qPrintable(devcloud.log()));
    // And once they have all gone.
    idle.clear();
    QVERIFY(devcloud.memberLogsIn(QStringLiteral("4001"), 30000));
}

void tst_DevcloudDescriptors::noListenerLocksOutAnother_data()
{
    using listenerflood::Flood;
    QTest::addColumn<int>("flood");
    QTest::newRow("school api: slow login bodies, whole heads behind them") << int(Flood::SchoolApi);
    QTest::newRow("file downloads never read") << int(Flood::Downloads);
    QTest::newRow("storage uploads whose bodies never come") << int(Flood::Storage);
    QTest::newRow("live: connections that never log in") << int(Flood::LiveBeforeLogin);
    QTest::newRow("live: members until it takes no more") << int(Flood::LiveMembers);
}

// devcloud under 1,024 descriptors, one listener flooded: a new member logs in on the other. The HTTPS
// side (the API, downloads and storage) holds at most its share of descriptors, whatever waits for its
// workers; the live service leaves that share and a reserve free, however many members it has.
void tst_DevcloudDescriptors::noListenerLocksOutAnother()
{
    using namespace listenerflood;
    QFETCH(int, flood);
    const auto kind = Flood(flood);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    QVERIFY(Flooder::writeLargeFile(dataDir));
    DevcloudUnderLimit devcloud;
    QVERIFY2(devcloud.start(kExecutable, dataDir, 1024), qPrintable(devcloud.log()));

    Flooder flooder(devcloud);
    const int connections = flooder.flood(kind);
    QVERIFY(connections > 0);
    if (kind == Flood::LiveMembers) {
        // The members took all the live service may have. On a machine so loaded that a batch of logins
        // outlasts its minute, the flood ends before the service is full, and this row has nothing to show.
        if (!QTest::qWaitFor([&] { return devcloud.log().contains(QLatin1String("cannot accept connections")); },
                             30000)) {
            QSKIP(qPrintable(QStringLiteral("the flood ended with %1 members in, before the service was full: "
                                            "the machine is too loaded for this row")
                                 .arg(connections)));
        }
    }
    // The goal is a second, measured by bench_live's row; 20 s is a bound a sanitizer build on a loaded
    // machine meets with room (0.1-0.3 s on a quiet one, 3 s at a load of 25 on 8 cores). It still
    // catches the fault: a flood that holds every descriptor holds them for minutes (its queued heads
    // wait out their deadlines 16 at a time, its members stay), and no login comes meanwhile.
    constexpr int kLoginBoundMs = 20000;
    if (isLive(kind)) {
        const qint64 ms = devcloud.schoolLoginMs(kLoginBoundMs);
        QVERIFY2(ms >= 0, qPrintable(QStringLiteral("no school API login within %1 ms beside %2 live connections\n%3")
                                         .arg(kLoginBoundMs)
                                         .arg(connections)
                                         .arg(devcloud.log().right(3000))));
        qInfo("a new school API login took %lld ms beside %d live connections", ms, connections);
    } else {
        const qint64 ms = devcloud.liveLoginMs(QStringLiteral("4000"), kLoginBoundMs);
        QVERIFY2(ms >= 0, qPrintable(QStringLiteral("no live login within %1 ms beside %2 HTTPS connections\n%3")
                                         .arg(kLoginBoundMs)
                                         .arg(connections)
                                         .arg(devcloud.log().right(3000))));
        qInfo("a new live login took %lld ms beside %d HTTPS connections", ms, connections);
    }
}

QTEST_GUILESS_MAIN(tst_DevcloudDescriptors)
#include "tst_devclouddescriptors.moc"
