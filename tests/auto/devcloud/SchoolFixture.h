#pragma once

#include "LiveTokens.h"
#include "SchoolServer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A school server in a temporary data folder, and a small HTTPS client that trusts its CA, for the
// suites of devcloud's HTTPS side. Main thread only.
class SchoolFixture
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Reply
    {
        int httpStatus = 0;
        int networkError = 0; // QNetworkReply::NetworkError
        QByteArray body;
        QJsonObject json; // the body, when it is a JSON object
        Headers headers;

        QString status() const { return json.value(QStringLiteral("status")).toString(); }
        QString msg() const { return json.value(QStringLiteral("msg")).toString(); }
        QJsonObject data() const { return json.value(QStringLiteral("data")).toObject(); }
        QByteArray header(const QByteArray& name) const;
    };

    // Seeded accounts.
    static const QString teacher;  // id 1001
    static const QString teacher2; // id 1002
    static const QString student1; // id 2001, phone 13800000001
    static const QString student2; // id 2002
    static const QString student3; // id 2003
    static const QString staff;    // id 3001
    enum Ids
    {
        TeacherId = 1001,
        Teacher2Id = 1002,
        Student1Id = 2001,
        Student2Id = 2002,
        Student3Id = 2003,
        StaffId = 3001
    };

    SchoolFixture();
    ~SchoolFixture();

    // Starts the server (a second call after stop() starts a new one on the same data folder).
    // False when it could not start; the reason is logged.
    bool start(qint64 timeOffsetSecs = 0);
    void stop();
    // Applied by the next start().
    void setHttpsLimits(const HttpsServer::Limits& limits) { m_httpsLimits = limits; }
    void setBodyLimit(const std::string& pathPrefix, std::size_t bodyBytes)
    {
        m_bodyLimits.emplace_back(pathPrefix, bodyBytes);
    }
    // The CA the server's certificate is signed with (after start()).
    const QSslConfiguration& sslConfiguration() const { return m_ssl; }

    SchoolServer& server() { return *m_server; }
    const SchoolServer& server() const { return *m_server; }
    const LiveTokens& tokens() const { return m_tokens; }
    QString dataDir() const { return m_dir.path(); }

    // path is below the base URL ("auth/login.json", "files/a.zip") or a full https address.
    Reply post(const QString& path, const QByteArray& body, const QString& token = QString(),
               const Headers& headers = Headers());
    Reply postJson(const QString& path, const QJsonObject& body, const QString& token = QString());
    // A POST of body to path (below the base URL) on a connection of its own from the loopback
    // address source ("127.0.0.2", ...): the server sees that address as the caller's. Blocking, at
    // most waitMs.
    Reply postFrom(const QString& source, const QString& path, const QJsonObject& body,
                   const QString& token = QString());
    Reply get(const QString& path, const QString& token = QString(), const Headers& headers = Headers());

    // The first password of a seeded account, and its MD5 as clients send it.
    QString password(const QString& account) const;
    static QString md5(const QString& text);
    // Logs in as account (role 0, 1 or 3); the token, or empty when refused.
    QString login(const QString& account, int role);
    // The teacher-lesson id of seeded lesson number (1 to 12) of the current generation.
    int lessonId(int number) const;

    static constexpr int waitMs = 20000;

private:
    QUrl url(const QString& path) const;
    Reply finish(class QNetworkReply* reply);

    QTemporaryDir m_dir;
    LiveTokens m_tokens;
    std::unique_ptr<SchoolServer> m_server;
    QNetworkAccessManager m_network;
    QSslConfiguration m_ssl;
    HttpsServer::Limits m_httpsLimits;
    std::vector<std::pair<std::string, std::size_t>> m_bodyLimits;
};
