#include "SessionTable.h"

#include <QByteArray>
#include <QRandomGenerator>

QString SessionTable::open(const Session& session)
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
    const QString token = QString::fromLatin1(bytes.toHex());
    QMutexLocker lock(&m_mutex);
    m_sessions.insert(token, session);
    return token;
}

bool SessionTable::find(const QString& token, qint64 nowMs, Session* session) const
{
    if (token.isEmpty())
        return false;
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.constFind(token);
    if (it == m_sessions.constEnd() || nowMs >= it->expiresAtMs)
        return false;
    *session = *it;
    return true;
}
