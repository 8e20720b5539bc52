/*
 * Keeps keyring entries in a hash and sends every answer through answer(), which either queues the
 * callback on the context's event loop or parks it in m_held until release(). Each answer is
 * guarded by a QPointer, so a context destroyed before delivery gets no callback. Every read is
 * logged in `reads`. While `available` is false, reads, writes and checks answer Unavailable and
 * the entries stay unchanged.
 */
#include "FakePasswordStore.h"

#include <QObject>
#include <QPointer>

FakePasswordStore::FakePasswordStore()
{
    KLPasswordStore::setInstance(this);
}

FakePasswordStore::~FakePasswordStore()
{
    KLPasswordStore::setInstance(nullptr);
}

void FakePasswordStore::answer(QObject* context, std::function<void()> call)
{
    // The guard is captured instead of the raw pointer, so a held or queued answer whose context
    // is gone is dropped.
    QPointer<QObject> guard(context);
    auto deliver = [guard, call] {
        if (guard)
            call();
    };
    if (holdAnswers)
        m_held.append(deliver);
    else
        QMetaObject::invokeMethod(context, deliver, Qt::QueuedConnection);
}

void FakePasswordStore::release()
{
    // Copied and cleared first, so an answer that makes a new call while holdAnswers is set lands
    // in m_held for a later release and not in this loop.
    const QList<std::function<void()>> held = m_held;
    m_held.clear();
    for (const auto& call : held)
        call();
}

void FakePasswordStore::readPassword(const QString& account, QObject* context, ReadCallback callback)
{
    reads.append(account);
    Result result = Result::Unavailable;
    QString value;
    if (available) {
        // A missing account gives NotFound with an empty value.
        result = entries.contains(account) ? Result::Ok : Result::NotFound;
        value = entries.value(account);
    }
    answer(context, [callback, result, value] { callback(result, value); });
}

void FakePasswordStore::writePassword(const QString& account, const QString& password, QObject* context,
                                      WriteCallback callback)
{
    if (available)
        entries.insert(account, password);
    const Result result = available ? Result::Ok : Result::Unavailable;
    answer(context, [callback, result] { callback(result); });
}

void FakePasswordStore::checkAvailable(QObject* context, CheckCallback callback)
{
    const Result result = available ? Result::Ok : Result::Unavailable;
    answer(context, [callback, result] { callback(result); });
}

void FakePasswordStore::deletePassword(const QString& account)
{
    if (available)
        entries.remove(account);
}
