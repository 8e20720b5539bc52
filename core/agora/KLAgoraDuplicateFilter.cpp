#include "KLAgoraDuplicateFilter.h"

#include <QDateTime>

KLAgoraDuplicateFilter::KLAgoraDuplicateFilter() = default;

bool KLAgoraDuplicateFilter::accept(const QString& msgId)
{
    if (msgId.isEmpty())
        return true;
    if (seenIds.contains(msgId))
        return false; // the first arrival's time stays
    const qint64 nowMs = now();
    seenIds.insert(msgId, nowMs);
    byTime.emplace(nowMs, msgId);
    // Oldest first, so a purge touches only what it erases: a full walk of the remembered ids per
    // message would dominate the receive path.
    while (!byTime.empty() && (nowMs - byTime.begin()->first > kKeepMs || int(byTime.size()) > kMaxIds)) {
        seenIds.remove(byTime.begin()->second);
        byTime.erase(byTime.begin());
    }
    return true;
}

void KLAgoraDuplicateFilter::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

int KLAgoraDuplicateFilter::size() const
{
    return seenIds.size();
}

void KLAgoraDuplicateFilter::clear()
{
    seenIds.clear();
    byTime.clear();
}

qint64 KLAgoraDuplicateFilter::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}
