/*
 * Turns deploy.json into a KLDeployConfig and keeps one process-wide copy behind a mutex.
 * current() reads the file beside the executable on its first call, while loadFromFile and
 * loadFromJson replace the shared copy. fromFile checks the bytes for emptiness, JSON syntax and a
 * top-level object, then passes that object to fromJson, which checks every key's type before it
 * copies any value. A failure at any step goes through failed(), which gives a configuration with
 * empty values and a fault text. errorText() and faultFor() turn that text into words that name
 * the file and the key but never a value.
 */
#include "KLDeployConfig.h"

#include "NamedFileReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

namespace {

// deploy.json is a few kilobytes and a CA file a few certificates: anything far larger is none.
constexpr qint64 kMaxDeployBytes = 1024 * 1024;
constexpr qint64 kMaxCaFileBytes = 1024 * 1024;

// Every key whose value is one text.
const char* const kTextKeys[] = {
    "appKeyTeacher",    "appKeyStudent",      "appKeyEmployee", "ossAccessKeyId", "ossAccessKeySecret",
    "ossDefaultBucket", "ossDefaultEndPoint", "logBucketUrl",   "upyunBaseUrl",   "upyunOperatorPassword",
    "upyunPictureHost", "lessonCommentBase",  "helpHost",       "backOfficeHost", "caFile"};

// Describes the type of a JSON value for fault texts; for example 5 gives "a number". Undefined
// leaves the switch and falls through to the final return.
QString typeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("true or false");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a text");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("undefined");
}

// loaded is set even when the read fails, so a missing file is remembered and not read again on
// every current() call.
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

// Hands out a copy, so a later loadFromFile or loadFromJson does not change a configuration a
// caller already holds.
KLDeployConfig KLDeployConfig::current()
{
    Shared& s = shared();
    QMutexLocker lock(&s.mutex);
    if (!s.loaded) {
        // Set before the read, so a failed read is stored like a good one and its status is what
        // every later call returns.
        s.loaded = true;
        s.config = fromFile(QCoreApplication::applicationDirPath() + QStringLiteral("/deploy.json"));
    }
    return s.config;
}

KLDeployConfig::Status KLDeployConfig::loadFromFile(const QString& filePath)
{
    // The file is read and parsed outside the lock, so other callers of current() do not wait on
    // disk; only the swap is locked.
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
    // Made absolute so that fault texts and filePath() do not depend on the working folder. Its
    // folder also serves as the base for a relative "caFile".
    const QString absolute = QFileInfo(filePath).absoluteFilePath();
    // Read before any window shows: a FIFO, a device or a link at the name is refused, never waited on.
    const NamedFileReader::Result file = NamedFileReader::read(absolute, kMaxDeployBytes);
    if (file.isMissing())
        return failed(Status::Missing, absolute, QStringLiteral("no such file"));
    if (file.isRefused())
        return failed(Status::Unreadable, absolute, QStringLiteral("cannot be read (%1)").arg(file.reason));
    const QByteArray& bytes = file.bytes;
    // A file of only whitespace is reported as empty rather than as a JSON syntax error at byte 0.
    if (bytes.trimmed().isEmpty())
        return failed(Status::Invalid, absolute, QStringLiteral("the file is empty, not a JSON object"));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        return failed(Status::Invalid, absolute,
                      QStringLiteral("not valid JSON (%1) at byte %2").arg(error.errorString()).arg(error.offset));
    }
    if (!doc.isObject())
        return failed(Status::Invalid, absolute, QStringLiteral("the top level is not a JSON object"));
    // A fault from fromJson carries no path, so failed() wraps it again with the absolute path so
    // that fileName() names the real file.
    KLDeployConfig config = fromJson(doc.object(), QFileInfo(absolute).absolutePath());
    if (config.m_status != Status::Loaded)
        return failed(config.m_status, absolute, config.m_fault);
    config.m_filePath = absolute;
    return config;
}

// Every value keeps its default: the texts stay empty and the unzip limit stays at the 4 GiB
// default.
KLDeployConfig KLDeployConfig::failed(Status status, const QString& filePath, const QString& fault)
{
    KLDeployConfig config;
    config.m_status = status;
    config.m_filePath = filePath;
    config.m_fault = fault;
    return config;
}

// A missing key is fine; only a key that is present with another type is a fault, and null counts
// as another type. For example "helpHost": 5 gives "\"helpHost\" must be a text, not a number".
// The order of kTextKeys decides which fault is named first.
QString KLDeployConfig::typeFault(const QJsonObject& o)
{
    for (const char* key : kTextKeys) {
        const QJsonValue value = o.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isString())
            return QStringLiteral("\"%1\" must be a text, not %2").arg(QLatin1String(key), typeName(value));
    }
    const QJsonValue nodes = o.value(QLatin1String("downloadNodeHosts"));
    // Entries that are not texts are skipped, as an empty one is.
    if (!nodes.isUndefined() && !nodes.isArray())
        return QStringLiteral("\"downloadNodeHosts\" must be an array of texts, not %1").arg(typeName(nodes));
    return QString();
}

QString KLDeployConfig::fileName() const
{
    // A configuration made from a JSON object has no path, so its faults name "deploy.json".
    return m_filePath.isEmpty() ? QStringLiteral("deploy.json") : QFileInfo(m_filePath).fileName();
}

QString KLDeployConfig::errorText() const
{
    if (m_status == Status::Loaded)
        return QString();
    if (m_status == Status::NotLoaded)
        return QStringLiteral("%1: not read").arg(fileName());
    return QStringLiteral("%1: %2").arg(fileName(), m_fault);
}

// Role 2, or any other unlisted role, gets an empty list, so faultFor checks only the file and the
// CA file for it.
QStringList KLDeployConfig::neededKeys(int role)
{
    switch (role) {
    case 0: return {QStringLiteral("appKeyTeacher")};
    case 1: return {QStringLiteral("appKeyStudent")};
    case 3: return {QStringLiteral("appKeyEmployee")};
    default: return {};
    }
}

QString KLDeployConfig::faultFor(int role) const
{
    if (m_status != Status::Loaded)
        return errorText();
    // The one key an edition needs is its application key.
    const QString key = neededKeys(role).value(0);
    // m_keys tells an absent key from an empty one. For example, for role 1 with "appKeyStudent":
    // "" the text is: deploy.json: "appKeyStudent" (the student edition's login key) is empty.
    if (!key.isEmpty() && appKey(role).isEmpty()) {
        // This is reached only for roles 0, 1 and 3, because only they have a needed key.
        const char* const edition = role == 0 ? "teacher" : role == 1 ? "student" : "employee";
        return QStringLiteral("%1: \"%2\" (the %4 edition's login key) %3")
            .arg(fileName(), key, m_keys.contains(key) ? QStringLiteral("is empty") : QStringLiteral("is missing"),
                 QLatin1String(edition));
    }
    const QString caFault = caFileFault();
    if (!caFault.isEmpty())
        return QStringLiteral("%1: %2").arg(fileName(), caFault);
    return QString();
}

QString KLDeployConfig::caFileFault() const
{
    if (m_caFile.isEmpty())
        return QString();
    const QFileInfo info(QDir::cleanPath(m_caFile));
    const QString named = QStringLiteral("\"caFile\" %1").arg(info.fileName());
    if (!info.exists())
        return named + QStringLiteral(" does not exist");
    if (info.isDir())
        return named + QStringLiteral(" is a folder, not a file");
    // Not a device or a pipe, which could be read without end.
    if (!info.isFile())
        return named + QStringLiteral(" is not a plain file");
    // The folders above and a link at the name are the deployment's own choice; what the name leads to
    // is read without blocking and within a bound.
    const NamedFileReader::Result file = NamedFileReader::read(info.canonicalFilePath(), kMaxCaFileBytes);
    // An empty reason is shown as "gone".
    if (!file.isRead())
        return named +
               QStringLiteral(" cannot be read (%1)").arg(file.reason.isEmpty() ? QStringLiteral("gone") : file.reason);
    // As the HTTP layer reads it (caCertificates()): PEM only.
    if (QSslCertificate::fromData(file.bytes, QSsl::Pem).isEmpty())
        return named + QStringLiteral(" holds no PEM certificate");
    return QString();
}

// Types are checked before anything is copied, so one wrong type fails the whole object and no
// value is taken from it. m_keys records every key, including unknown ones.
KLDeployConfig KLDeployConfig::fromJson(const QJsonObject& o, const QString& baseDir)
{
    const QString fault = typeFault(o);
    if (!fault.isEmpty())
        return failed(Status::Invalid, QString(), fault);
    KLDeployConfig c;
    c.m_status = Status::Loaded;
    c.m_keys = o.keys();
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
    // A missing key gives an empty array. Entries that are not texts, or that are empty, are
    // dropped.
    const QJsonArray nodes = o.value(QLatin1String("downloadNodeHosts")).toArray();
    for (const QJsonValue& node : nodes) {
        if (node.isString() && !node.toString().isEmpty())
            c.m_downloadNodeHosts << node.toString();
    }
    const QString ca = text("caFile");
    if (!ca.isEmpty()) {
        // fromFile passes the folder of deploy.json; an object given directly with no base
        // resolves a relative "caFile" against the executable's folder.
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

// The file is read on every call with no caching, through its canonical path. A read failure gives
// an empty list, just as when no file is configured.
QList<QSslCertificate> KLDeployConfig::caCertificates() const
{
    if (m_caFile.isEmpty())
        return {};
    const NamedFileReader::Result file =
        NamedFileReader::read(QFileInfo(m_caFile).canonicalFilePath(), kMaxCaFileBytes);
    return file.isRead() ? QSslCertificate::fromData(file.bytes, QSsl::Pem) : QList<QSslCertificate>();
}
