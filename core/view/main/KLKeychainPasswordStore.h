#pragma once

#include "KLPasswordStore.h"

// The password store on the platform keyring through QtKeychain (the Secret Service on Linux). Entries
// live under the service "Tolvane/<organisation>/<application>", one per account, so the editions and
// installations of one machine keep theirs apart. QtKeychain's plain-text fallback stays off: without a
// keyring nothing is stored.
class KLKeychainPasswordStore : public KLPasswordStore
{
public:
    void readPassword(const QString& account, QObject* context, ReadCallback callback) override;
    void writePassword(const QString& account, const QString& password, QObject* context,
                       WriteCallback callback) override;
    void checkAvailable(QObject* context, CheckCallback callback) override;
    void deletePassword(const QString& account) override;

    static QString serviceName();
};
