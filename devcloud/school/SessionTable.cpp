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
    m_sessions.insert(token, session);
    Kind& kind = kindOf(session.guest);
    kind.order.push_back(token);
    ++kind.held;
    trim(&m_guests, maxGuestSessions, nowMs);
    trim(&m_accounts, maxAccountSessions, nowMs);
    return token;
}

void SessionTable::trim(Kind* kind, int limit, qint64 nowMs)
{
    // Sessions of one kind share their lifetime, so the front is the first to expire.
    while (!kind->order.empty()) {
        const auto it = m_sessions.constFind(kind->order.front());
        const bool held = it != m_sessions.constEnd();
        if (held && nowMs < it->expiresAtMs && kind->held <= limit)
            break;
        if (held) {
            m_sessions.erase(it);
            --kind->held;
        }
        kind->order.pop_front();
    }
    // Tokens dropped behind a session that lasts longer (the clock was set back) are swept out here.
    if (kind->order.size() > 2 * std::size_t(limit)) {
        std::deque<QString> kept;
        for (const QString& token : kind->order) {
            if (m_sessions.contains(token))
                kept.push_back(token);
        }
        kind->order.swap(kept);
    }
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
        --kindOf(it->guest).held;
        m_sessions.erase(it);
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
