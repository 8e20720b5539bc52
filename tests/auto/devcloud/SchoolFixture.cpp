/*
 * Runs a SchoolServer on a copy of the seed files in a temporary folder and talks HTTPS to it
 * through one QNetworkAccessManager whose requests trust only the server's own CA. start must
 * precede any request, url, password or lessonId, since those read m_server; limits set beforehand
 * are applied at start. Each request blocks until it finishes or is aborted after waitMs, and
 * comes back as a Reply with status, headers, body and parsed JSON. postFrom writes HTTP by hand
 * over a QSslSocket bound to another loopback address, so the server sees a different caller.
 */
#include "SchoolFixture.h"

#include "DevcloudFilesSeed.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslSocket>
#include <QtDebug>

const QString SchoolFixture::teacher = QStringLiteral("teacher@tolvane.test");
const QString SchoolFixture::teacher2 = QStringLiteral("teacher2@tolvane.test");
const QString SchoolFixture::student1 = QStringLiteral("student1@tolvane.test");
const QString SchoolFixture::student2 = QStringLiteral("student2@tolvane.test");
const QString SchoolFixture::student3 = QStringLiteral("student3@tolvane.test");
const QString SchoolFixture::staff = QStringLiteral("staff@tolvane.test");

QByteArray SchoolFixture::Reply::header(const QByteArray& name) const
{
    // Compared case-insensitively, as HTTP header names are; the first of repeated headers wins
    // and an absent one gives an empty array.
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

SchoolFixture::SchoolFixture() : m_tokens(QByteArrayLiteral("secret of the school test fixture")) {}

SchoolFixture::~SchoolFixture()
{
    stop();
}

bool SchoolFixture::start(qint64 timeOffsetSecs)
{
    // Any running server is stopped first, so calling start twice still leaves a single server.
    stop();
    DevcloudFilesSeed::copyInto(m_dir.path());
    m_server = std::make_unique<SchoolServer>(m_dir.path(), m_tokens);
    m_server->setTimeOffsetSecs(timeOffsetSecs);
    m_server->setHttpsLimits(m_httpsLimits);
    // Limits are kept in the fixture because each start creates a new server; every stored prefix
    // is applied again, in the order it was set.
    for (const auto& prefixed : m_bodyLimits)
        m_server->setBodyLimit(prefixed.first, prefixed.second);
    QString error;
    if (!m_server->start(0, &error)) {
        qWarning().noquote() << "the school server did not start:" << error;
        return false;
    }
    m_ssl = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list with the server's CA alone, so these requests trust no system
    // certificate.
    m_ssl.setCaCertificates(QSslCertificate::fromPath(m_server->caFile()));
    // Cached connections belong to an earlier server; dropping them makes the next request
    // handshake against the new one.
    m_network.clearConnectionCache();
    return true;
}

void SchoolFixture::stop()
{
    // Closing the kept-alive connections first lets the server stop without waiting for them.
    m_network.clearConnectionCache();
    if (m_server)
        m_server->stop();
    m_server.reset();
}

QUrl SchoolFixture::url(const QString& path) const
{
    if (path.startsWith(QLatin1String("https://")))
        return QUrl::fromEncoded(path.toUtf8());
    return QUrl::fromEncoded((m_server->baseUrl() + path).toUtf8());
}

SchoolFixture::Reply SchoolFixture::finish(QNetworkReply* reply)
{
    Reply result;
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(waitMs))
            reply->abort();
    }
    // 0 when no HTTP answer came, e.g. after a failed TLS handshake.
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.networkError = reply->error();
    result.body = reply->readAll();
    result.headers = reply->rawHeaderPairs();
    const QJsonDocument document = QJsonDocument::fromJson(result.body);
    if (document.isObject())
        result.json = document.object();
    // Freed on a later event-loop pass; everything needed is already copied into result.
    reply->deleteLater();
    return result;
}

SchoolFixture::Reply SchoolFixture::post(const QString& path, const QByteArray& body, const QString& token,
                                         const Headers& headers)
{
    QNetworkRequest request(url(path));
    request.setSslConfiguration(m_ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // An empty token sends no Auth-Token header, for calls made without logging in.
    if (!token.isEmpty())
        request.setRawHeader("Auth-Token", token.toUtf8());
    // Set after Content-Type and the token, so a caller's header of the same name replaces them.
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    return finish(m_network.post(request, body));
}

SchoolFixture::Reply SchoolFixture::postJson(const QString& path, const QJsonObject& body, const QString& token)
{
    return post(path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
}

SchoolFixture::Reply SchoolFixture::postFrom(const QString& source, const QString& path, const QJsonObject& body,
                                             const QString& token)
{
    Reply reply;
    QSslSocket socket;
    socket.setSslConfiguration(m_ssl);
    if (!socket.bind(QHostAddress(source))) {
        qWarning().noquote() << "cannot bind to" << source;
        return reply;
    }
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
    if (!socket.waitForEncrypted(waitMs)) {
        qWarning().noquote() << "no TLS connection from" << source << socket.errorString();
        return reply;
    }
    const QByteArray content = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // path gets its leading slash here and is sent unencoded; Connection: close makes the server
    // end the connection after answering, which ends the read loop below.
    QByteArray head = "POST /" + path.toUtf8() +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->port()) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(content.size()) + "\r\n";
    if (!token.isEmpty())
        head += "Auth-Token: " + token.toUtf8() + "\r\n";
    socket.write(head + "\r\n" + content);
    QByteArray received;
    QElapsedTimer elapsed;
    elapsed.start();
    // Reads until the server closes or waitMs passes in total: each wait gets only the time left,
    // e.g. 5000 ms after 15000 have elapsed.
    while (socket.state() == QAbstractSocket::ConnectedState && elapsed.elapsed() < waitMs) {
        socket.waitForReadyRead(int(waitMs - elapsed.elapsed()));
        received += socket.readAll();
    }
    received += socket.readAll();
    const int end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    const QList<QByteArray> lines = received.left(end).split('\n');
    // Header lines still end in '\r', which trimmed() removes; a status line "HTTP/1.1 200 OK"
    // yields 200 from its second word.
    reply.httpStatus = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    reply.body = received.mid(end + 4);
    // Unlike finish, json is set for any body; a failed parse gives an empty object.
    reply.json = QJsonDocument::fromJson(reply.body).object();
    return reply;
}

SchoolFixture::Reply SchoolFixture::get(const QString& path, const QString& token, const Headers& headers)
{
    QNetworkRequest request(url(path));
    request.setSslConfiguration(m_ssl);
    if (!token.isEmpty())
        request.setRawHeader("Auth-Token", token.toUtf8());
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    return finish(m_network.get(request));
}

QString SchoolFixture::password(const QString& account) const
{
    return m_server->secrets().password(account);
}

QString SchoolFixture::md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString SchoolFixture::login(const QString& account, int role)
{
    // Role 0 is teacher, 1 student, and any other value employee.
    const QString userType = role == 0   ? QStringLiteral("teacher")
                             : role == 1 ? QStringLiteral("student")
                                         : QStringLiteral("employee");
    const Reply reply = postJson(QStringLiteral("auth/login.json"),
                                 QJsonObject{{QStringLiteral("account"), account},
                                             {QStringLiteral("password"), md5(password(account))},
                                             {QStringLiteral("appKey"), m_server->secrets().appKey(role)},
                                             {QStringLiteral("userType"), userType}});
    // Success is a "status" of "1"; anything else, including a body that is not JSON, gives an
    // empty token.
    return reply.status() == QLatin1String("1") ? reply.data().value(QStringLiteral("token")).toString() : QString();
}

int SchoolFixture::lessonId(int number) const
{
    // Read from the current snapshot on each call, as ids are derived from its generation as well
    // as from number.
    return SchoolSeed::tchLessonId(m_server->snapshot().generation, number);
}
