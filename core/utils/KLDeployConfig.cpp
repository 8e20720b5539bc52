#include "KLDeployConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Shared
{
    QMutex mutex;
    KLDeployConfig config;
    bool loaded = false;
};

Shared& shared()
{
    static Shared s;
    return s;
}

} // namespace

KLDeployConfig KLDeployConfig::current()
{
    Shared& s = shared();
    QMutexLocker lock(&s.mutex);
    if (!s.loaded) {
        s.loaded = true;
        s.config = fromFile(QCoreApplication::applicationDirPath() + QStringLiteral("/deploy.json"));
    }
    return s.config;
}

KLDeployConfig::Status KLDeployConfig::loadFromFile(const QString& filePath)
{
    KLDeployConfig config = fromFile(filePath);
    const Status status = config.status();
    Shared& s = shared();
    QMutexLocker lock(&s.mutex);
    s.config = config;
    s.loaded = true;
    return status;
}

void KLDeployConfig::loadFromJson(const QJsonObject& object, const QString& baseDir)
{
    KLDeployConfig config = fromJson(object, baseDir);
    Shared& s = shared();
    QMutexLocker lock(&s.mutex);
    s.config = config;
    s.loaded = true;
}

KLDeployConfig KLDeployConfig::fromFile(const QString& filePath)
{
    KLDeployConfig config;
    QFile file(filePath);
    if (!file.exists()) {
        config.m_status = Status::Missing;
        return config;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        config.m_status = Status::Invalid;
        return config;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        config.m_status = Status::Invalid;
        return config;
    }
    return fromJson(doc.object(), QFileInfo(filePath).absolutePath());
}

KLDeployConfig KLDeployConfig::fromJson(const QJsonObject& o, const QString& baseDir)
{
    KLDeployConfig c;
    c.m_status = Status::Loaded;
    auto text = [&o](const char* key) { return o.value(QLatin1String(key)).toString(); };
    c.m_appKeyTeacher = text("appKeyTeacher");
    c.m_appKeyStudent = text("appKeyStudent");
    c.m_appKeyEmployee = text("appKeyEmployee");
    c.m_ossAccessKeyId = text("ossAccessKeyId");
    c.m_ossAccessKeySecret = text("ossAccessKeySecret");
    c.m_ossDefaultBucket = text("ossDefaultBucket");
    c.m_ossDefaultEndPoint = text("ossDefaultEndPoint");
    c.m_logBucketUrl = text("logBucketUrl");
    c.m_upyunBaseUrl = text("upyunBaseUrl");
    c.m_upyunOperatorPassword = text("upyunOperatorPassword");
    c.m_upyunPictureHost = text("upyunPictureHost");
    c.m_lessonCommentBase = text("lessonCommentBase");
    c.m_helpHost = text("helpHost");
    c.m_backOfficeHost = text("backOfficeHost");
    const QJsonArray nodes = o.value(QLatin1String("downloadNodeHosts")).toArray();
    for (const QJsonValue& node : nodes) {
        if (node.isString() && !node.toString().isEmpty())
            c.m_downloadNodeHosts << node.toString();
    }
    const QString ca = text("caFile");
    if (!ca.isEmpty()) {
        const QString dir = baseDir.isEmpty() ? QCoreApplication::applicationDirPath() : baseDir;
        c.m_caFile = QFileInfo(ca).isAbsolute() ? ca : QDir(dir).absoluteFilePath(ca);
    }
    const double unzipLimit = o.value(QLatin1String("unzipEntryMaxBytes")).toDouble(0.0);
    if (unzipLimit >= 1.0 && unzipLimit < 9.0e18)
        c.m_unzipEntryMaxBytes = static_cast<qint64>(unzipLimit);
    return c;
}

QString KLDeployConfig::appKey(int role) const
{
    switch (role) {
    case 0: return m_appKeyTeacher;
    case 1: return m_appKeyStudent;
    case 3: return m_appKeyEmployee;
    default: return QString();
    }
}

QList<QSslCertificate> KLDeployConfig::caCertificates() const
{
    if (m_caFile.isEmpty())
        return {};
    return QSslCertificate::fromPath(m_caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}
