/*
 * Runs a devcloud school server for shell tests and points the program's HTTP base URL, CA store
 * and deploy config at it. start hooks the message log to capture verification codes, builds
 * LiveTokens from a fresh 32-byte random secret, starts SchoolServer under m_dir, then registers
 * its URL, CA file and client deploy. user, password, requests and clearRequests read the running
 * server, so they need start first; loggedCode reads codes shared by every instance.
 */
#include "DevcloudSchool.h"

#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"

#include "LiveTokens.h"
#include "RequestLog.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolServer.h"

#include <QHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

// devcloud writes the code it would have sent by text message to its log, from its server threads.
QMutex g_codesMutex;
QHash<QString, QString> g_codes;
QtMessageHandler g_previousHandler = nullptr;

void collectCodes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // A later code for the same phone replaces the earlier one; every message, matched or not,
    // still reaches the handler installed before.
    static const QRegularExpression line(QStringLiteral("verification code for (\\d+): (\\d+)"));
    const QRegularExpressionMatch match = line.match(message);
    if (match.hasMatch()) {
        QMutexLocker lock(&g_codesMutex);
        g_codes.insert(match.captured(1), match.captured(2));
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

DevcloudSchool::DevcloudSchool() = default;

DevcloudSchool::~DevcloudSchool()
{
    if (m_server)
        m_server->stop();
}

bool DevcloudSchool::start(QString* error)
{
    // Installing only once keeps a second start from storing collectCodes as its own predecessor,
    // which would make it call itself endlessly.
    if (g_previousHandler == nullptr)
        g_previousHandler = qInstallMessageHandler(&collectCodes);

    QByteArray secret(32, '\0');
    for (char& byte : secret)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    m_tokens = std::make_unique<LiveTokens>(secret);
    m_server = std::make_unique<SchoolServer>(m_dir.filePath(QStringLiteral("devcloud")), *m_tokens);
    if (!m_server->start(0, error))
        return false;

    KLHttpApi::setBaseUrl(m_server->baseUrl());
    if (!KLHttpManager::instance()->addCaFile(m_server->caFile())) {
        *error = QStringLiteral("devcloud's CA file holds no certificate");
        return false;
    }
    KLDeployConfig::loadFromJson(m_server->clientDeploy(), m_dir.path());
    return true;
}

SchoolUser DevcloudSchool::user(const QString& account) const
{
    const SchoolData data = m_server->snapshot();
    // A missing account yields a default-constructed SchoolUser.
    for (const SchoolUser& candidate : data.users) {
        if (candidate.account == account)
            return candidate;
    }
    return {};
}

QString DevcloudSchool::password(const QString& account) const
{
    return m_server->secrets().password(account);
}

QList<RecordedRequest> DevcloudSchool::requests() const
{
    return m_server->requests().all();
}

void DevcloudSchool::clearRequests()
{
    m_server->requests().clear();
}

QString DevcloudSchool::loggedCode(const QString& phone)
{
    QMutexLocker lock(&g_codesMutex);
    return g_codes.value(phone);
}
