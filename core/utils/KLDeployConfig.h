#pragma once

#include <QJsonObject>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// Deployment configuration: every host, key and password that differs between deployments. Nothing of it
// is built into the code, and none of its values may be logged or shown.
//
// Read once, on first use, from "deploy.json" beside the executable (QCoreApplication::applicationDirPath()).
// A file that is missing, unreadable, not one JSON object, or has a key of the wrong type leaves every value empty:
// status() tells which, errorText() what is wrong in words fit for the user and the log (the file and the fault, never
// a value). Callers check status() before any request that needs the configuration, rather than fail later as an empty
// host or key would.
//
// A configuration that loads can still not serve the installed edition: faultFor() names the key the edition
// cannot log in without, or the "caFile" that cannot be used, in the same words, so start-up shows it at once
// rather than the login failing.
//
// deploy.json is one JSON object; every value is a string unless noted. Each edition needs its own application
// key (neededKeys()); every other key is optional, the part of the program that uses it doing without:
//   "appKeyTeacher", "appKeyStudent", "appKeyEmployee"  application key sent at login, per role edition
//   "ossAccessKeyId", "ossAccessKeySecret"               object-storage key pair
//   "ossDefaultBucket", "ossDefaultEndPoint"             bucket and end point used when a caller gives none
//   "logBucketUrl"         public base address of the log bucket (uploaded log archives are linked from it)
//   "upyunBaseUrl"         Upyun REST API root
//   "upyunOperatorPassword"  Upyun operator password
//   "upyunPictureHost"     Upyun public content address (pictures; also probed for the storage nodes)
//   "lessonCommentBase"    base address of the lesson-comment API
//   "helpHost"             host serving the students' help page
//   "backOfficeHost"       address of the teachers' news / back-office page
//   "downloadNodeHosts"    array of strings: hosts of the courseware download nodes
//   "caFile"               PEM file of extra trusted CA certificates for HTTPS (a relative path is taken
//                          relative to the folder of deploy.json)
//   "unzipEntryMaxBytes"   number: largest uncompressed size of one courseware archive entry that is unpacked;
//                          an archive with a larger entry is refused (default 4 GiB when absent or not positive)
//
// Thread-safe: the process-wide values sit behind a mutex; current() hands out a copy.
class KLDeployConfig
{
public:
    enum class Status
    {
        NotLoaded, // nothing read yet
        Loaded,
        Missing,   // no such file
        Invalid,   // not one JSON object, or a key of the wrong type
        Unreadable // the file exists but cannot be read
    };

    // The process-wide configuration, read from deploy.json beside the executable on the first call.
    static KLDeployConfig current();

    // Replace the process-wide configuration (tests, or a deploy file elsewhere). Returns the new status.
    static Status loadFromFile(const QString& filePath);
    static void loadFromJson(const QJsonObject& object, const QString& baseDir = QString());

    // Parse without touching the process-wide configuration.
    static KLDeployConfig fromFile(const QString& filePath);
    static KLDeployConfig fromJson(const QJsonObject& object, const QString& baseDir = QString());

    Status status() const { return m_status; }
    // Empty when loaded; otherwise the file's name and what is wrong with it, e.g.
    // "deploy.json: not valid JSON (unterminated object) at byte 17". No value of the file appears in it.
    QString errorText() const;
    // What keeps this configuration from serving the edition of role (0 teacher, 1 student, 3 employee; any
    // other role needs no key): the file's own fault (errorText()), else a key of neededKeys(role) that is
    // missing or empty, else a "caFile" that does not exist, is no file, cannot be read or holds no PEM
    // certificate. Empty when there is none. In words fit for the login window's error line and the log, like
    // errorText(): the key or the CA file's name, never a value. Reads the CA file.
    QString faultFor(int role) const;
    // The keys the edition of role cannot log in without: its application key.
    static QStringList neededKeys(int role);

    // The file read, absolute; empty for a configuration made from a JSON object.
    QString filePath() const { return m_filePath; }

    // role: 0 teacher, 1 student, 3 employee; empty for any other role.
    QString appKey(int role) const;
    QString ossAccessKeyId() const { return m_ossAccessKeyId; }
    QString ossAccessKeySecret() const { return m_ossAccessKeySecret; }
    QString ossDefaultBucket() const { return m_ossDefaultBucket; }
    QString ossDefaultEndPoint() const { return m_ossDefaultEndPoint; }
    QString logBucketUrl() const { return m_logBucketUrl; }
    QString upyunBaseUrl() const { return m_upyunBaseUrl; }
    QString upyunOperatorPassword() const { return m_upyunOperatorPassword; }
    QString upyunPictureHost() const { return m_upyunPictureHost; }
    QString lessonCommentBase() const { return m_lessonCommentBase; }
    QString helpHost() const { return m_helpHost; }
    QString backOfficeHost() const { return m_backOfficeHost; }
    QStringList downloadNodeHosts() const { return m_downloadNodeHosts; }
    // Absolute path of the extra CA file, empty when none is configured.
    QString caFile() const { return m_caFile; }
    // The certificates of caFile (empty when none or unreadable).
    QList<QSslCertificate> caCertificates() const;
    // Bytes; always positive.
    qint64 unzipEntryMaxBytes() const { return m_unzipEntryMaxBytes; }
    static constexpr qint64 kDefaultUnzipEntryMaxBytes = qint64(4) << 30;

private:
    static KLDeployConfig failed(Status status, const QString& filePath, const QString& fault);
    // The first key whose value has the wrong type, described; empty when every key is fine.
    static QString typeFault(const QJsonObject& object);
    // What is wrong with the CA file, after its name; empty when it holds a certificate or none is named.
    QString caFileFault() const;
    // The name the file goes by in fault texts.
    QString fileName() const;

    Status m_status = Status::NotLoaded;
    QString m_filePath;
    QString m_fault;    // what is wrong, without the file's name
    QStringList m_keys; // the keys the file has, whatever their values
    QString m_appKeyTeacher;
    QString m_appKeyStudent;
    QString m_appKeyEmployee;
    QString m_ossAccessKeyId;
    QString m_ossAccessKeySecret;
    QString m_ossDefaultBucket;
    QString m_ossDefaultEndPoint;
    QString m_logBucketUrl;
    QString m_upyunBaseUrl;
    QString m_upyunOperatorPassword;
    QString m_upyunPictureHost;
    QString m_lessonCommentBase;
    QString m_helpHost;
    QString m_backOfficeHost;
    QStringList m_downloadNodeHosts;
    QString m_caFile;
    qint64 m_unzipEntryMaxBytes = kDefaultUnzipEntryMaxBytes;
};
