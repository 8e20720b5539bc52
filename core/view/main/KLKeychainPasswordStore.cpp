/*
 * Runs each keyring operation as a self-deleting QtKeychain job. The outcome reaches the caller
 * through a callback tied to the caller's context object, so a context destroyed before the answer
 * gets no call. toResult folds the job's errors into three results, and a read hands back its text
 * only on Ok. Every job uses the same service name with the account as its key, so a read for an
 * account finds what a write for that account stored.
 */
#include "KLKeychainPasswordStore.h"

#include <QCoreApplication>
#include <QObject>
#include <QtDebug>

#include <qt5keychain/keychain.h>

namespace {

KLPasswordStore::Result toResult(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return KLPasswordStore::Result::Ok;
    case QKeychain::EntryNotFound: return KLPasswordStore::Result::NotFound;
    // Every other QtKeychain error reads as Unavailable, whether access was denied or there is no
    // backend.
    default: return KLPasswordStore::Result::Unavailable;
    }
}

template <typename Job> Job* makeJob(const QString& account)
{
    auto* job = new Job(KLKeychainPasswordStore::serviceName());
    // The job deletes itself after it emits finished, so no code keeps its pointer past the
    // callback.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

} // namespace

QString KLKeychainPasswordStore::serviceName()
{
    return QStringLiteral("Tolvane/%1/%2")
        .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

void KLKeychainPasswordStore::readPassword(const QString& account, QObject* context, ReadCallback callback)
{
    auto* job = makeJob<QKeychain::ReadPasswordJob>(account);
    QObject::connect(job, &QKeychain::Job::finished, context, [callback](QKeychain::Job* finished) {
        const Result result = toResult(finished->error());
        if (result == Result::Unavailable)
            qWarning() << "keyring not available for reading:" << finished->errorString();
        // The cast holds because this handler is connected only to the read job made just above.
        const auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        callback(result, result == Result::Ok ? read->textData() : QString());
    });
    job->start();
}

void KLKeychainPasswordStore::writePassword(const QString& account, const QString& password, QObject* context,
                                            WriteCallback callback)
{
    auto* job = makeJob<QKeychain::WritePasswordJob>(account);
    job->setTextData(password);
    QObject::connect(job, &QKeychain::Job::finished, context, [callback](QKeychain::Job* finished) {
        const Result result = toResult(finished->error());
        if (result != Result::Ok)
            qWarning() << "keyring not available, the password is not remembered:" << finished->errorString();
        callback(result);
    });
    job->start();
}

void KLKeychainPasswordStore::checkAvailable(QObject* context, CheckCallback callback)
{
    // A lookup of a key nothing writes: "not found" comes from a working keyring, anything else means none.
    auto* job = makeJob<QKeychain::ReadPasswordJob>(QStringLiteral("keyring-check"));
    QObject::connect(job, &QKeychain::Job::finished, context, [callback](QKeychain::Job* finished) {
        const Result result = toResult(finished->error());
        if (result == Result::Unavailable)
            qWarning() << "keyring not available, only the account can be remembered:" << finished->errorString();
        // Ok and NotFound both mean that a keyring answered, so both are reported as Ok.
        callback(result == Result::Unavailable ? Result::Unavailable : Result::Ok);
    });
    job->start();
}

void KLKeychainPasswordStore::deletePassword(const QString& account)
{
    // No context and no callback: the outcome of the delete is neither reported nor logged here.
    makeJob<QKeychain::DeletePasswordJob>(account)->start();
}
