#include "SessionTable.h"

#include <QByteArray>
#include <QRandomGenerator>

QString SessionTable::open(const Session& session, qint64 nowMs)
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    const QString token = QString::fromLatin1(bytes.toHex());
    QMutexLocker lock(&m_mutex);
    dropExpired(&m_guests, nowMs);
    dropExpired(&m_accounts, nowMs);
    if (session.guest) {
        if (m_guests.held >= maxGuestSessions || m_guestsBySource.value(session.source) >= maxGuestSessionsPerSource)
            return QString();
        m_sessions.insert(token, session);
        m_guests.order.push_back(token);
        ++m_guests.held;
        ++m_guestsBySource[session.source];
        sweep(&m_guests);
        return token;
    }
    m_sessions.insert(token, session);
    m_accounts.order.push_back(token);
    ++m_accounts.held;
    Queue& own = m_byAccount[session.userId];
    own.order.push_back(token);
    ++own.held;
    // The account's own oldest sessions give way, never another account's.
    while (own.held > maxSessionsPerAccount && !own.order.empty()) {
        const auto it = m_sessions.find(own.order.front());
        own.order.pop_front();
        if (it != m_sessions.end())
            drop(it);
    }
    sweep(&own);
    sweep(&m_accounts);
    return token;
}

void SessionTable::drop(QHash<QString, Session>::iterator it)
{
    if (it->guest) {
        --m_guests.held;
        const auto source = m_guestsBySource.find(it->source);
        if (source != m_guestsBySource.end() && --*source <= 0)
            m_guestsBySource.erase(source);
    } else {
        --m_accounts.held;
        const auto own = m_byAccount.find(it->userId);
        if (own != m_byAccount.end() && --own->held <= 0)
            m_byAccount.erase(own);
    }
    m_sessions.erase(it);
}

void SessionTable::dropExpired(Queue* queue, qint64 nowMs)
{
    // Sessions of one kind share their lifetime, so the front is the first to expire.
    while (!queue->order.empty()) {
        const auto it = m_sessions.find(queue->order.front());
        if (it != m_sessions.end()) {
            if (nowMs < it->expiresAtMs)
                break;
            drop(it);
        }
        queue->order.pop_front();
    }
    sweep(queue);
}

void SessionTable::sweep(Queue* queue) const
{
    // Tokens dropped behind a session that lasts longer (ended out of order, or the clock was set
    // back) are swept out once they outnumber the sessions held.
    if (queue->order.size() <= 2 * std::size_t(queue->held) + 64)
        return;
    std::deque<QString> kept;
    for (const QString& token : queue->order) {
        if (m_sessions.contains(token))
            kept.push_back(token);
    }
    queue->order.swap(kept);
}

bool SessionTable::find(const QString& token, qint64 nowMs, Session* session)
{
    if (token.isEmpty())
        return false;
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.find(token);
    if (it == m_sessions.end())
        return false;
    if (nowMs >= it->expiresAtMs) {
        drop(it);
        return false;
    }
    *session = *it;
    return true;
}

int SessionTable::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_sessions.size();
}
