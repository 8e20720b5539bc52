/*
 * Starts the school server in this process with a fresh random token secret and a data folder in a
 * temporary directory, mounts the storage service on its routes, then points the client's HTTP
 * API, CA list and deploy config at it. start() must succeed before the other methods, since they
 * dereference m_school. loginStudent and profileData drive the client's own API calls
 * synchronously by waiting on each request's signals. The destructor stops the server before it
 * closes storage.
 */
#include "ProfileDevcloud.h"

#include "KLAppConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"

#include "LiveTokens.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolServer.h"
#include "StorageService.h"

#include <QDir>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

// The reply text of a request, waiting on its signals; empty on failure.
QString replyOf(KLHttpRequest* request)
{
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy fail(request, &KLHttpRequest::onFail);
    // Waits up to 20 s for either signal; a timeout and a failure both give an empty string, and
    // dataOf of empty text is an empty object, which callers read as failure.
    if (!QTest::qWaitFor([&] { return success.count() + fail.count() > 0; }, 20000) || success.isEmpty())
        return QString();
    return success.first().first().toString();
}

QJsonObject dataOf(const QString& reply)
{
    return QJsonDocument::fromJson(reply.toUtf8()).object().value(QStringLiteral("data")).toObject();
}

} // namespace

ProfileDevcloud::ProfileDevcloud() = default;

ProfileDevcloud::~ProfileDevcloud()
{
    if (m_school)
        m_school->stop();
    if (m_storage)
        m_storage->close();
}

bool ProfileDevcloud::start(QString* error)
{
    // Each byte is drawn from 0..255, so the 32-byte secret spans the full byte range.
    QByteArray secret(32, '\0');
    for (char& byte : secret)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    m_tokens = std::make_unique<LiveTokens>(secret);
    const QString dataDir = m_dir.filePath(QStringLiteral("devcloud"));
    m_school = std::make_unique<SchoolServer>(dataDir, *m_tokens);
    // m_storage is created only when the server runs this callback, with the keys held in the
    // server's secrets; its data lives in a "storage" folder under the server's data folder.
    m_school->setExtraRoutes([this, dataDir](httplib::Server& routes, const SchoolSecrets& secrets) {
        StorageSettings settings;
        settings.dataDir = QDir(dataDir).filePath(QStringLiteral("storage"));
        settings.accessKeyId = secrets.ossAccessKeyId;
        settings.accessKeySecret = secrets.ossAccessKeySecret;
        settings.upyunPassword = secrets.upyunOperatorPassword;
        m_storage = std::make_unique<StorageService>(settings);
        m_storage->mount(routes);
    });
    // Port 0 asks for a free port.
    if (!m_school->start(0, error))
        return false;
    KLHttpApi::setBaseUrl(m_school->baseUrl());
    if (!KLHttpManager::instance()->addCaFile(m_school->caFile())) {
        *error = QStringLiteral("devcloud's CA file holds no certificate");
        return false;
    }
    KLDeployConfig::loadFromJson(m_school->clientDeploy(), m_dir.path());
    return true;
}

bool ProfileDevcloud::loginStudent(const QString& account)
{
    // Clears any earlier token so the login request goes out without a previous session's
    // credentials.
    KLHttpApi::setToken(QString());
    const QString login = replyOf(KLHttpApi::login(account, m_school->secrets().password(account),
                                                   KLDeployConfig::current().appKey(1), QStringLiteral("student"),
                                                   QStringLiteral("profile-test")));
    const QString token = dataOf(login).value(QStringLiteral("token")).toString();
    if (token.isEmpty())
        return false;
    KLHttpApi::setToken(token);
    const QString info = replyOf(KLHttpApi::getStudentInfo());
    const QJsonObject data = dataOf(info);
    if (data.isEmpty())
        return false;
    KLAppUserInfo self;
    self.role = 1;
    self.id = data.value(QStringLiteral("id")).toInt();
    // Derived from the id: id 5 gives uid 5 * 8 + 1 = 41.
    self.uid = self.id * 8 + 1;
    self.name = data.value(QStringLiteral("name")).toString();
    self.avatarUrl = data.value(QStringLiteral("profilePictureUrl")).toString();
    // The whole reply text is stored, not just its "data" object.
    self.profile = info;
    KLAppConfig::instance()->setSelfInfo(self);
    return true;
}

QJsonObject ProfileDevcloud::profileData()
{
    return dataOf(replyOf(KLHttpApi::getStudentInfo()));
}

SchoolUser ProfileDevcloud::user(const QString& account) const
{
    const SchoolData data = m_school->snapshot();
    // Linear search over a snapshot taken now; an unknown account returns a default SchoolUser.
    for (const SchoolUser& candidate : data.users) {
        if (candidate.account == account)
            return candidate;
    }
    return {};
}

QString ProfileDevcloud::pictureHost() const
{
    return KLDeployConfig::current().upyunPictureHost();
}
