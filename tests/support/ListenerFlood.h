#pragma once

// devcloud in a process of its own under a descriptor limit, floods of each of its listeners, and the
// time a new member takes to log in on another: for the suite that shows no listener locks out another,
// and the benchmark row that measures that login against a quiet devcloud.
//
//   listenerflood::DevcloudUnderLimit devcloud;
//   devcloud.start(executable, dataDir, 1024);
//   listenerflood::Flooder flooder(devcloud);
//   flooder.flood(listenerflood::Flood::SchoolApi);
//   const qint64 ms = devcloud.liveLoginMs(QStringLiteral("4000"), 5000);
//
// Main thread only; everything waits on the event loop.

#include "LiveCodec.h"
#include "LiveTokens.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace listenerflood {

const QString kLiveAppId = QStringLiteral("tolvaneTest1");

// What fills one listener.
enum class Flood
{
    SchoolApi,       // slow login bodies that hold the API's workers, then whole heads behind them
    Downloads,       // downloads of a large file that their clients never read
    Storage,         // uploads to object storage whose bodies never come
    LiveBeforeLogin, // upgraded live connections that never log in
    LiveMembers,     // members logged in on the live service until it takes no more
    TlsHandshakes    // ClientHellos whose handshakes are never finished, new ones all the while
};

inline bool isLive(Flood flood)
{
    return flood == Flood::LiveBeforeLogin || flood == Flood::LiveMembers;
}

// Runs the event loop until done() holds or timeoutMs passed; whether it held.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    return QTest::qWaitFor(done, timeoutMs);
}

// A WebSocket client over QTcpSocket from a chosen loopback address (the live service bounds connections
// per address), enough to upgrade, log in and stay.
class LiveConnection
{
public:
    bool open(quint16 port, const QHostAddress& source, const QByteArray& path, int timeoutMs)
    {
        if (!m_socket.bind(source))
            return false;
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(timeoutMs))
            return false;
        m_socket.write(
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray answer;
        waitFor(
            [&] {
                answer += m_socket.readAll();
                return answer.contains("\r\n\r\n") || m_socket.state() != QAbstractSocket::ConnectedState;
            },
            timeoutMs);
        const int end = answer.indexOf("\r\n\r\n");
        if (end < 0 || !answer.startsWith("HTTP/1.1 101"))
            return false;
        m_received = answer.mid(end + 4);
        return true;
    }
    // Starts to connect from source, to upgrade on path and, with a login body, to log in, without
    // waiting; settled() says when it is held (upgraded, or logged in) or closed.
    void start(quint16 port, const QHostAddress& source, const QByteArray& path, const QJsonObject& login)
    {
        m_login = login;
        if (!m_socket.bind(source)) {
            m_failed = true;
            return;
        }
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, [this, port, path] {
            m_socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] {
            m_received += m_socket.readAll();
            if (!m_upgraded) {
                const int end = m_received.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                if (!m_received.startsWith("HTTP/1.1 101")) {
                    m_failed = true;
                    return;
                }
                m_upgraded = true;
                m_received.remove(0, end + 4);
                if (!m_login.isEmpty())
                    sendBinary(liveproto::LiveCodec::encode(liveproto::Kind::SigLogin, m_login));
            }
            QByteArray payload;
            if (!m_login.isEmpty() && !m_loggedIn && takeFrame(&payload)) {
                liveproto::LiveMessage message;
                QString error;
                m_loggedIn = liveproto::LiveCodec::decode(payload, &message, &error) &&
                             message.kind == liveproto::Kind::SigLoginResult &&
                             message.body.value(QStringLiteral("ok")).toBool();
                m_failed = !m_loggedIn;
            }
        });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool held() const
    {
        return !m_failed && m_socket.state() == QAbstractSocket::ConnectedState &&
               (m_login.isEmpty() ? m_upgraded : m_loggedIn);
    }
    bool settled() const { return m_failed || held() || m_socket.state() == QAbstractSocket::UnconnectedState; }

    // Sends a login and waits for its answer: whether it was accepted.
    bool logIn(const QJsonObject& body, int timeoutMs)
    {
        sendBinary(liveproto::LiveCodec::encode(liveproto::Kind::SigLogin, body));
        QByteArray payload;
        waitFor(
            [&] {
                m_received += m_socket.readAll();
                return takeFrame(&payload) || m_socket.state() != QAbstractSocket::ConnectedState;
            },
            timeoutMs);
        liveproto::LiveMessage message;
        QString error;
        return !payload.isEmpty() && liveproto::LiveCodec::decode(payload, &message, &error) &&
               message.kind == liveproto::Kind::SigLoginResult && message.body.value(QStringLiteral("ok")).toBool();
    }

private:
    void sendBinary(const QByteArray& payload)
    {
        QByteArray frame;
        frame.append(char(0x82));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else {
            frame.append(char(0x80 | 126));
            frame.append(char((payload.size() >> 8) & 0xff));
            frame.append(char(payload.size() & 0xff));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (int i = 0; i < payload.size(); ++i)
            frame.append(char(payload.at(i) ^ mask[i % 4]));
        m_socket.write(frame);
    }
    // The payload of the first whole unmasked frame received, taken out.
    bool takeFrame(QByteArray* payload)
    {
        if (m_received.size() < 2)
            return false;
        qint64 length = quint8(m_received.at(1)) & 0x7f;
        int header = 2;
        if (length == 126) {
            if (m_received.size() < 4)
                return false;
            length = (qint64(quint8(m_received.at(2))) << 8) | quint8(m_received.at(3));
            header = 4;
        } else if (length == 127) {
            if (m_received.size() < 10)
                return false;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | quint8(m_received.at(i));
            header = 10;
        }
        if (m_received.size() < header + length)
            return false;
        *payload = m_received.mid(header, int(length));
        m_received.remove(0, header + int(length));
        return true;
    }

    QTcpSocket m_socket;
    QByteArray m_received;
    QJsonObject m_login;
    bool m_upgraded = false;
    bool m_loggedIn = false;
    bool m_failed = false;
};

class DevcloudUnderLimit
{
public:
    ~DevcloudUnderLimit()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
    }

    // Starts executable with a data folder of dataDir under a limit of descriptors (soft and hard) and
    // waits for it to serve; false when it did not.
    bool start(const QString& executable, const QString& dataDir, int descriptors)
    {
        m_dataDir = dataDir;
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_log += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral("prlimit"),
                        {QStringLiteral("--nofile=%1:%1").arg(descriptors), QStringLiteral("--"), executable,
                         QStringLiteral("--data-dir"), dataDir});
        if (!m_process.waitForStarted(10000))
            return false;
        QString out;
        const bool ready = waitFor(
            [&] {
                out += QString::fromUtf8(m_process.readAllStandardOutput());
                return out.contains(QLatin1String("\nready\n")) || m_process.state() == QProcess::NotRunning;
            },
            120000);
        const QRegularExpressionMatch live =
            QRegularExpression(QStringLiteral("live service: ws://127\\.0\\.0\\.1:(\\d+)")).match(out);
        const QRegularExpressionMatch school =
            QRegularExpression(QStringLiteral("school api: https://127\\.0\\.0\\.1:(\\d+)/")).match(out);
        if (!ready || !live.hasMatch() || !school.hasMatch())
            return false;
        m_livePort = quint16(live.captured(1).toUInt());
        m_schoolPort = quint16(school.captured(1).toUInt());
        QFile secret(QDir(dataDir).filePath(QStringLiteral("live-secret")));
        QFile secrets(QDir(dataDir).filePath(QStringLiteral("school-secrets.json")));
        if (!secret.open(QIODevice::ReadOnly) || !secrets.open(QIODevice::ReadOnly))
            return false;
        m_tokens = std::make_unique<LiveTokens>(QByteArray::fromHex(secret.readAll().trimmed()));
        const QJsonObject school_ = QJsonDocument::fromJson(secrets.readAll()).object();
        QString password;
        for (const QJsonValue& account : school_.value(QStringLiteral("accounts")).toArray()) {
            if (account.toObject().value(QStringLiteral("account")).toString() == QLatin1String("teacher@tolvane.test"))
                password = account.toObject().value(QStringLiteral("password")).toString();
        }
        const QByteArray body =
            QJsonDocument(
                QJsonObject{
                    {QStringLiteral("account"), QStringLiteral("teacher@tolvane.test")},
                    {QStringLiteral("password"),
                     QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex())},
                    {QStringLiteral("appKey"), school_.value(QStringLiteral("appKeyTeacher"))},
                    {QStringLiteral("userType"), QStringLiteral("teacher")}})
                .toJson(QJsonDocument::Compact);
        m_schoolLogin = "POST /auth/login.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return !password.isEmpty();
    }

    quint16 livePort() const { return m_livePort; }
    quint16 schoolPort() const { return m_schoolPort; }
    QString dataDir() const { return m_dataDir; }
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    QJsonObject liveLoginBody(const QString& account) const
    {
        return QJsonObject{{QStringLiteral("appId"), kLiveAppId},
                           {QStringLiteral("account"), account},
                           {QStringLiteral("token"),
                            m_tokens->signalingToken(kLiveAppId, account, QDateTime::currentSecsSinceEpoch() + 3600)}};
    }

    // One new member's signalling login from 127.0.0.1, from its connect to the answer: milliseconds,
    // or -1 when it did not log in within timeoutMs.
    qint64 liveLoginMs(const QString& account, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        LiveConnection member;
        if (!member.open(m_livePort, QHostAddress::LocalHost, "/signaling", timeoutMs))
            return -1;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !member.logIn(liveLoginBody(account), int(left)))
            return -1;
        return clock.elapsed();
    }

    // One school API login over a new TLS connection, from its connect to the answer: milliseconds, or -1
    // when it was not answered with a token within timeoutMs.
    qint64 schoolLoginMs(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_schoolPort);
        QByteArray answer;
        bool sent = false;
        waitFor(
            [&] {
                if (!sent && socket.isEncrypted()) {
                    socket.write(m_schoolLogin);
                    sent = true;
                }
                answer += socket.readAll();
                return answer.contains("\"token\"") || socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        answer += socket.readAll();
        if (!answer.startsWith("HTTP/1.1 200") || !answer.contains("\"token\""))
            return -1;
        return clock.elapsed();
    }

private:
    QProcess m_process;
    QString m_log;
    QString m_dataDir;
    quint16 m_livePort = 0;
    quint16 m_schoolPort = 0;
    std::unique_ptr<LiveTokens> m_tokens;
    QByteArray m_schoolLogin;
};

// Holds the connections of a flood until it goes.
class Flooder
{
public:
    // Connections each HTTPS flood opens: more than devcloud's 1,024 descriptors could hold beside the rest.
    static constexpr int kHttpsConnections = 1100;
    // Slow login bodies: more than the API has workers.
    static constexpr int kSlowBodies = 24;
    // A file the downloads flood asks for, written below devcloud's files before it starts.
    static QString largeFilePath(const QString& dataDir)
    {
        return QDir(dataDir).filePath(QStringLiteral("files/flood/large.bin"));
    }
    static bool writeLargeFile(const QString& dataDir)
    {
        QDir().mkpath(QFileInfo(largeFilePath(dataDir)).absolutePath());
        QFile file(largeFilePath(dataDir));
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray(8 * 1024 * 1024, 'x')) == 8 * 1024 * 1024;
    }

    explicit Flooder(DevcloudUnderLimit& devcloud) : m_devcloud(devcloud) {}

    // Opens the flood's connections and waits until each is held by devcloud or was closed by it (at most
    // a minute: a devcloud out of descriptors leaves connections waiting to be accepted). The number of
    // connections opened.
    int flood(Flood kind)
    {
        switch (kind) {
        case Flood::SchoolApi:
        case Flood::Downloads:
        case Flood::Storage: return floodHttps(kind);
        case Flood::LiveBeforeLogin: return floodLive(false);
        case Flood::LiveMembers: return floodLive(true);
        case Flood::TlsHandshakes: return floodHandshakes();
        }
        return 0;
    }

    // The first record a TLS client sends, its ClientHello, as QSslSocket sends it: caught once on a
    // listener of this process. Empty when none came within 10 s.
    static QByteArray clientHello()
    {
        QTcpServer listener;
        if (!listener.listen(QHostAddress::LocalHost))
            return QByteArray();
        QSslSocket client;
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
        if (!waitFor([&] { return listener.hasPendingConnections(); }, 10000))
            return QByteArray();
        QTcpSocket* peer = listener.nextPendingConnection();
        QByteArray hello;
        const auto whole = [&hello] {
            return hello.size() >= 5 && hello.size() >= 5 + ((quint8(hello.at(3)) << 8) | quint8(hello.at(4)));
        };
        waitFor(
            [&] {
                hello += peer->readAll();
                return whole();
            },
            10000);
        return whole() ? hello.left(5 + ((quint8(hello.at(3)) << 8) | quint8(hello.at(4)))) : QByteArray();
    }

private:
    // New connections that each send a ClientHello and nothing more, kBatch every 50 ms for as long as the
    // flooder lives: the server answers each with its part of the handshake (its costliest work) and
    // holds it until its deadline. Returns the connections of the first second.
    int floodHandshakes()
    {
        m_hello = clientHello();
        if (m_hello.isEmpty())
            return 0;
        constexpr int kBatch = 50;
        constexpr std::size_t kHeld = 2000; // this process's side of them; the oldest go first
        const auto more = [this] {
            for (int i = 0; i < kBatch; ++i) {
                auto socket = std::make_unique<QTcpSocket>();
                QTcpSocket* raw = socket.get();
                QObject::connect(raw, &QTcpSocket::connected, raw, [raw, this] { raw->write(m_hello); });
                // What the server answers is left unread.
                socket->setReadBufferSize(1);
                socket->connectToHost(QHostAddress::LocalHost, m_devcloud.schoolPort());
                m_raw.push_back(std::move(socket));
            }
            if (m_raw.size() > kHeld)
                m_raw.erase(m_raw.begin(), m_raw.begin() + std::ptrdiff_t(m_raw.size() - kHeld));
        };
        m_drip = std::make_unique<QTimer>();
        QObject::connect(m_drip.get(), &QTimer::timeout, m_drip.get(), more);
        m_drip->start(50);
        waitFor([] { return false; }, 1000);
        return int(m_raw.size());
    }

    int floodHttps(Flood kind)
    {
        QByteArray head;
        if (kind == Flood::Downloads)
            head = "GET /files/flood/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        else if (kind == Flood::Storage)
            head = "PUT /oss/flood/object.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n";
        else
            head = "POST /serve/nowtime.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 2\r\n\r\n";
        const QByteArray slowBody = "POST /auth/login.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/json\r\nContent-Length: 4096\r\n\r\n{\"account\":";
        // The slow bodies go on a byte a second, within every wait the server has for one.
        if (kind == Flood::SchoolApi) {
            m_drip = std::make_unique<QTimer>();
            QObject::connect(m_drip.get(), &QTimer::timeout, m_drip.get(), [this] {
                for (int i = 0; i < kSlowBodies && std::size_t(i) < m_https.size(); ++i)
                    m_https[std::size_t(i)]->write(" ");
            });
            m_drip->start(1000);
        }
        // In batches a client makes its handshakes for in time; a batch that devcloud does not take in
        // within 20 s ends the flood (it accepts no more).
        constexpr int kBatch = 50;
        for (int i = 0; i < kHttpsConnections;) {
            const std::size_t batchStart = m_https.size();
            for (int end = std::min(kHttpsConnections, i + kBatch); i < end; ++i) {
                auto socket = std::make_unique<QSslSocket>();
                socket->setPeerVerifyMode(QSslSocket::VerifyNone);
                // A downloader that never reads: the server's side backs up once the buffers are full.
                socket->setReadBufferSize(4096);
                const QByteArray first = kind == Flood::SchoolApi && i < kSlowBodies ? slowBody : head;
                QSslSocket* raw = socket.get();
                QObject::connect(raw, &QSslSocket::encrypted, raw, [raw, first] { raw->write(first); });
                socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_devcloud.schoolPort());
                m_https.push_back(std::move(socket));
            }
            const bool taken = waitFor(
                [&] {
                    for (std::size_t k = batchStart; k < m_https.size(); ++k) {
                        const QSslSocket& socket = *m_https[k];
                        if (!socket.isEncrypted() && socket.state() != QAbstractSocket::UnconnectedState)
                            return false;
                    }
                    return true;
                },
                20000);
            if (!taken)
                break;
        }
        return int(m_https.size());
    }

    int floodLive(bool logIn)
    {
        // Many sources: the service bounds connections per address, and a flood does not keep to one.
        constexpr int kConnections = 1100;
        constexpr int kSources = 12;
        // In batches, each waited for (60 s at most: logins are slow on a loaded machine); the members'
        // flood ends with a batch of which none got in: the service takes no more.
        constexpr int kBatch = 100;
        int held = 0;
        for (int i = 0; i < kConnections;) {
            const std::size_t batchStart = m_live.size();
            for (int end = std::min(kConnections, i + kBatch); i < end; ++i) {
                auto connection = std::make_unique<LiveConnection>();
                const QHostAddress source(QStringLiteral("127.0.0.%1").arg(2 + i % kSources));
                const QByteArray path = logIn || i % 2 == 0 ? "/signaling" : "/rtc";
                connection->start(m_devcloud.livePort(), source, path,
                                  logIn ? m_devcloud.liveLoginBody(QString::number(5000 + i)) : QJsonObject());
                m_live.push_back(std::move(connection));
            }
            waitFor(
                [&] {
                    return std::all_of(m_live.begin() + std::ptrdiff_t(batchStart), m_live.end(),
                                       [](const std::unique_ptr<LiveConnection>& c) { return c->settled(); });
                },
                60000);
            const auto heldNow = std::count_if(m_live.begin() + std::ptrdiff_t(batchStart), m_live.end(),
                                               [](const std::unique_ptr<LiveConnection>& c) { return c->held(); });
            held += int(heldNow);
            if (logIn && heldNow == 0)
                break;
        }
        return held;
    }

    DevcloudUnderLimit& m_devcloud;
    std::vector<std::unique_ptr<QSslSocket>> m_https;
    std::vector<std::unique_ptr<LiveConnection>> m_live;
    std::vector<std::unique_ptr<QTcpSocket>> m_raw;
    QByteArray m_hello;
    std::unique_ptr<QTimer> m_drip;
};

} // namespace listenerflood
