#include "SessionTable.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include "SchoolLog.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>

namespace {

constexpr int kTokenBytes = 32;
// The file holds a few hundred bytes per session and at most maxSessionsPerAccount per account:
// anything far larger is not one the table wrote, and is not read into memory.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

bool isToken(const QString& token)
{
    if (token.size() != 2 * kTokenBytes)
        return false;
    return std::all_of(token.cbegin(), token.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// A whole number a JSON double holds exactly, within [low, high]; false for anything else.
bool wholeNumber(const QJsonValue& value, qint64 low, qint64 high, qint64* number)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= double(low) && d <= double(high)) || d != double(qint64(d)))
        return false;
    *number = qint64(d);
    return true;
}

} // namespace

QString SessionTable::open(const Session& session, qint64 nowMs)
{
    QByteArray bytes(kTokenBytes, Qt::Uninitialized);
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
    insertAccountSession(token, session);
    saveLocked(nowMs);
    return token;
}

void SessionTable::insertAccountSession(const QString& token, const Session& session)
{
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

void SessionTable::setFile(const QString& filePath)
{
    QMutexLocker lock(&m_mutex);
    m_filePath = filePath;
}

int SessionTable::restore(qint64 nowMs, const AccountCheck& accountExists)
{
    QMutexLocker lock(&m_mutex);
    m_sessions.clear();
    m_guests = Queue();
    m_accounts = Queue();
    m_byAccount.clear();
    m_guestsBySource.clear();
    if (m_filePath.isEmpty())
        return 0;
    // A FIFO, a device or a link at the name is refused without waiting or reading; so is a file larger
    // than any the table writes.
    const NamedFileReader::Result file = NamedFileReader::read(m_filePath, kMaxFileBytes);
    if (file.isMissing())
        return 0;

    struct Stored
    {
        QString token;
        Session session;
    };
    std::vector<Stored> stored;
    int dropped = 0;
    QString fault;
    if (file.isRefused()) {
        fault = file.reason;
    } else {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
        const QJsonValue list = document.object().value(QStringLiteral("sessions"));
        if (parseError.error != QJsonParseError::NoError || !document.isObject() || !list.isArray())
            fault = QStringLiteral("it is not a list of sessions");
        for (const QJsonValue& value : list.toArray()) {
            const QJsonObject entry = value.toObject();
            Stored kept;
            kept.token = entry.value(QStringLiteral("token")).toString();
            qint64 userId = 0, role = 0, expiresAtMs = 0;
            // Only what open() gives an account session: a known account in its own role, a lifetime
            // no longer than lifetimeMs from now. An edited file grants nothing more.
            const bool valid = value.isObject() && isToken(kept.token) &&
                               wholeNumber(entry.value(QStringLiteral("userId")), 1, INT_MAX, &userId) &&
                               wholeNumber(entry.value(QStringLiteral("role")), 0, INT_MAX, &role) &&
                               wholeNumber(entry.value(QStringLiteral("expiresAtMs")), 0,
                                           std::numeric_limits<qint64>::max() / 2, &expiresAtMs) &&
                               entry.value(QStringLiteral("source")).isString() &&
                               !entry.contains(QStringLiteral("guest"));
            if (!valid || expiresAtMs > nowMs + lifetimeMs || !accountExists(int(userId), int(role))) {
                ++dropped;
                continue;
            }
            if (expiresAtMs <= nowMs)
                continue; // over: not restored, and no fault of the file
            kept.session.userId = int(userId);
            kept.session.role = int(role);
            kept.session.expiresAtMs = expiresAtMs;
            kept.session.source = entry.value(QStringLiteral("source")).toString().left(64);
            stored.push_back(kept);
        }
    }
    if (!fault.isEmpty()) {
        stored.clear();
        qCWarning(lcSchool).noquote() << QStringLiteral("the stored login sessions are not ones devcloud wrote (%1): "
                                                        "they are dropped, and their programs log in again")
                                             .arg(fault);
    } else if (dropped > 0) {
        qCWarning(lcSchool).noquote()
            << QStringLiteral("%1 stored login sessions could not have been opened here: they are dropped")
                   .arg(dropped);
    }
    // Account sessions share their lifetime, so open order is expiry order: the queues expect it.
    std::stable_sort(stored.begin(), stored.end(),
                     [](const Stored& a, const Stored& b) { return a.session.expiresAtMs < b.session.expiresAtMs; });
    for (const Stored& kept : stored) {
        if (!m_sessions.contains(kept.token))
            insertAccountSession(kept.token, kept.session);
    }
    // Written again with what was kept: an expired session must not come back when the clock is set back.
    saveLocked(nowMs);
    qCInfo(lcSchool) << "restored" << m_sessions.size() << "login sessions";
    return m_sessions.size();
}

void SessionTable::saveLocked(qint64 nowMs) const
{
    if (m_filePath.isEmpty())
        return;
    QJsonArray list;
    for (const QString& token : m_accounts.order) {
        const auto it = m_sessions.constFind(token);
        if (it == m_sessions.constEnd() || it->guest || it->expiresAtMs <= nowMs)
            continue;
        list.append(QJsonObject{{QStringLiteral("token"), token},
                                {QStringLiteral("userId"), it->userId},
                                {QStringLiteral("role"), it->role},
                                {QStringLiteral("expiresAtMs"), double(it->expiresAtMs)},
                                {QStringLiteral("source"), it->source}});
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("sessions"), list}}).toJson();
    // Owner-only from its first byte: the tokens are never readable by others. Whatever stands at the
    // name (a link, a device) is replaced, never written through.
    QString why;
    if (!NamedFileWriter::replace(m_filePath, bytes, NamedFileWriter::Access::OwnerOnly, &why))
        qCWarning(lcSchool).noquote() << "cannot write" << m_filePath << QStringLiteral("(%1):").arg(why)
                                      << "the login sessions since the last write end at the next start";
}
