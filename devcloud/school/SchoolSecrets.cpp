/*
 * Loads the devcloud's keys and seeded-account passwords from a JSON file, generating whatever is
 * missing with the system random generator and writing the file back only when something was
 * added. ensure() fills the SchoolSecrets that appKey() and password() read. A file that cannot be
 * read or is not a JSON object stops ensure() with an error instead of being overwritten.
 */
#include "SchoolSecrets.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace {

// The keys and a dozen accounts: a few kilobytes. Anything far larger is not one devcloud wrote.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

const QString kLettersAndDigits = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
const QString kHexDigits = QStringLiteral("0123456789abcdef");

// Each character is picked uniformly by bounded(size), which yields 0 to size-1. Example: 32 hex
// digits carry 128 bits; 12 of the 62 letters and digits about 71 bits.
QString randomText(const QString& alphabet, int length)
{
    QString text;
    text.reserve(length);
    QRandomGenerator* random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        text.append(alphabet.at(int(random->bounded(quint32(alphabet.size())))));
    return text;
}

// Reads key into *value, taking made when it is missing; *added tells that something was added.
void take(const QJsonObject& object, const char* key, QString* value, bool* added, const QString& made)
{
    *value = object.value(QLatin1String(key)).toString();
    // A key that is present but empty or not a string counts as missing and is replaced.
    if (value->isEmpty()) {
        *value = made;
        *added = true;
    }
}

} // namespace

bool SchoolSecrets::ensure(const QString& filePath, const QStringList& accounts, SchoolSecrets* secrets, QString* error)
{
    QJsonObject object;
    const NamedFileReader::Result file = NamedFileReader::read(filePath, kMaxFileBytes);
    if (file.isRefused()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath, file.reason);
        return false;
    }
    // When the read neither refused nor returned bytes, object stays empty and every key and
    // password below is generated.
    if (file.isRead()) {
        const QJsonDocument document = QJsonDocument::fromJson(file.bytes);
        if (!document.isObject()) {
            *error = QStringLiteral("%1 is not a secrets file; remove it to make new keys").arg(filePath);
            return false;
        }
        object = document.object();
    }

    bool added = false;
    // The fallback text is generated on every call, even when the stored value is kept, since
    // arguments are evaluated before the call.
    take(object, "appKeyTeacher", &secrets->appKeyTeacher, &added, randomText(kHexDigits, 32));
    take(object, "appKeyStudent", &secrets->appKeyStudent, &added, randomText(kHexDigits, 32));
    take(object, "appKeyEmployee", &secrets->appKeyEmployee, &added, randomText(kHexDigits, 32));
    take(object, "ossAccessKeyId", &secrets->ossAccessKeyId, &added, randomText(kLettersAndDigits, 16));
    take(object, "ossAccessKeySecret", &secrets->ossAccessKeySecret, &added, randomText(kLettersAndDigits, 30));
    take(object, "upyunOperatorPassword", &secrets->upyunOperatorPassword, &added, randomText(kLettersAndDigits, 24));
    take(object, "liveAppId", &secrets->liveAppId, &added, randomText(kHexDigits, 32));

    // Stored entries stay whether or not they are named in accounts, so passwords of accounts no
    // longer seeded remain in the file.
    secrets->accounts.clear();
    const QJsonArray stored = object.value(QStringLiteral("accounts")).toArray();
    for (const QJsonValue& item : stored) {
        const QJsonObject entry = item.toObject();
        secrets->accounts.append(
            {entry.value(QStringLiteral("account")).toString(), entry.value(QStringLiteral("password")).toString()});
    }
    for (const QString& account : accounts) {
        // An account stored with an empty password counts as having none and gets a new entry
        // appended.
        if (secrets->password(account).isEmpty()) {
            // Letters and digits only, 12 of them: what the clients' password rules accept.
            secrets->accounts.append({account, randomText(kLettersAndDigits, 12)});
            added = true;
        }
    }
    // Without additions the file is not written at all.
    if (!added)
        return true;

    QJsonArray accountArray;
    for (const Account& account : qAsConst(secrets->accounts))
        accountArray.append(
            QJsonObject{{QStringLiteral("account"), account.account}, {QStringLiteral("password"), account.password}});
    // Inserting into the object read from disk keeps any other keys the file held.
    object.insert(QStringLiteral("appKeyTeacher"), secrets->appKeyTeacher);
    object.insert(QStringLiteral("appKeyStudent"), secrets->appKeyStudent);
    object.insert(QStringLiteral("appKeyEmployee"), secrets->appKeyEmployee);
    object.insert(QStringLiteral("ossAccessKeyId"), secrets->ossAccessKeyId);
    object.insert(QStringLiteral("ossAccessKeySecret"), secrets->ossAccessKeySecret);
    object.insert(QStringLiteral("upyunOperatorPassword"), secrets->upyunOperatorPassword);
    object.insert(QStringLiteral("liveAppId"), secrets->liveAppId);
    object.insert(QStringLiteral("accounts"), accountArray);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Owner-only from its first byte, so the keys are never readable by others.
    QString why;
    if (!NamedFileWriter::replace(filePath, bytes, NamedFileWriter::Access::OwnerOnly, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, why);
        return false;
    }
    return true;
}

// Role 2, like any value other than 0, 1 or 3, yields an empty text.
QString SchoolSecrets::appKey(int role) const
{
    switch (role) {
    case 0: return appKeyTeacher;
    case 1: return appKeyStudent;
    case 3: return appKeyEmployee;
    default: return QString();
    }
}

// Exact, case-sensitive match; with duplicates the first entry wins.
QString SchoolSecrets::password(const QString& account) const
{
    for (const Account& entry : accounts) {
        if (entry.account == account)
            return entry.password;
    }
    return QString();
}
