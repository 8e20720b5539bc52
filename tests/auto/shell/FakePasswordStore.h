#pragma once

#include "KLPasswordStore.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// A keyring in memory. Answers come queued, like the real one's; with holdAnswers they wait for
// release(), so a test can act before the keyring answers. Without `available` every call fails as a
// machine without a keyring would.
class FakePasswordStore : public KLPasswordStore
{
public:
    FakePasswordStore();           // installs itself as the process-wide store
    ~FakePasswordStore() override; // and restores the keyring

    void readPassword(const QString& account, QObject* context, ReadCallback callback) override;
    void writePassword(const QString& account, const QString& password, QObject* context,
                       WriteCallback callback) override;
    void checkAvailable(QObject* context, CheckCallback callback) override;
    void deletePassword(const QString& account) override;

    void release(); // delivers every held answer

    bool available = true;
    bool holdAnswers = false;
    QHash<QString, QString> entries;
    QStringList reads;

private:
    void answer(QObject* context, std::function<void()> call);
    QList<std::function<void()>> m_held;
};
