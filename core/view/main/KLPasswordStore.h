#pragma once

#include <QString>

#include <functional>

class QObject;

// Where the remembered login password is kept: the platform keyring, never the settings file. The
// process-wide store is the keyring (KLKeychainPasswordStore) unless a test installs another.
//
// Every call answers later, on the main thread, never inside the call itself; an answer whose context
// object is gone by then is dropped. Main thread only.
class KLPasswordStore
{
public:
    enum class Result
    {
        Ok,
        NotFound,   // the keyring works but holds nothing for the account
        Unavailable // no keyring (no Secret Service on the session bus, locked, refused...)
    };
    using ReadCallback = std::function<void(Result result, const QString& password)>;
    using WriteCallback = std::function<void(Result result)>;
    using CheckCallback = std::function<void(Result result)>;

    virtual ~KLPasswordStore();

    virtual void readPassword(const QString& account, QObject* context, ReadCallback callback) = 0;
    virtual void writePassword(const QString& account, const QString& password, QObject* context,
                               WriteCallback callback) = 0;
    // Whether a keyring answers at all: Unavailable when none does, Ok otherwise. Stores and reads nothing.
    virtual void checkAvailable(QObject* context, CheckCallback callback) = 0;
    // Fire and forget: a missing entry or a missing keyring is not an error here.
    virtual void deletePassword(const QString& account) = 0;

    // The process-wide store.
    static KLPasswordStore* instance();
    // Test seam: use store (not owned; it must outlive its use) in place of the keyring; null restores it.
    static void setInstance(KLPasswordStore* store);
};
