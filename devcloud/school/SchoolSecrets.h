#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The keys and passwords of this devcloud: the application key of each role edition, the
// object-storage key pair, the Upyun operator password, the live application id and the first
// password of every seeded account. Generated once into a file of the data folder (readable by the
// owner only) and read from it afterwards; never built into the code and never logged. The file is
// also where a person looks up the passwords to log in with.
class SchoolSecrets
{
public:
    struct Account
    {
        QString account;
        QString password;
    };

    // Reads filePath, adding whatever is missing (keys, and a password for each of accounts that has
    // none) and writing the file back when something was added. False with *error when it cannot.
    static bool ensure(const QString& filePath, const QStringList& accounts, SchoolSecrets* secrets, QString* error);

    // role: 0 teacher, 1 student, 3 staff; empty for any other.
    QString appKey(int role) const;
    // The first password of an account; empty when it has none.
    QString password(const QString& account) const;

    QString appKeyTeacher;
    QString appKeyStudent;
    QString appKeyEmployee;
    QString ossAccessKeyId;     // 16 letters and digits
    QString ossAccessKeySecret; // 30 letters and digits
    QString upyunOperatorPassword;
    QString liveAppId; // letters and digits, as the live service requires
    QVector<Account> accounts;
};
