/*
 * Holds the state every storage request shares, guarded by m_mutex: the fault list with per-fault
 * counters, the stall generation, in-flight and stalled counts, a bounded list of answered
 * requests, and a replaceable clock. enter() and finish() bracket each request, and enter() may
 * block on a stall until releaseStalls() bumps the generation or shutDown() is called. The
 * receive-rate limiter has its own mutex, and its rate and the page limit are atomics, so pacing
 * body bytes never waits on m_mutex.
 */
#include "RequestGate.h"

#include <QDateTime>

#include "StorageWire.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Enough for any test; older records are dropped first.
constexpr int kMaxRecords = 20000;

} // namespace

RequestGate::RequestGate() : m_listPageLimit(storagewire::kMaxListPage) {}

std::string RequestGate::newRequestId()
{
    char id[32];
    // fetch_add makes ids unique across server threads without the lock. Id 1 gives
    // "dc000000000001": 12 zero-padded hex digits.
    std::snprintf(id, sizeof(id), "dc%012llx", static_cast<unsigned long long>(m_nextId.fetch_add(1)));
    return id;
}

RequestGate::Verdict RequestGate::enter(const StorageRequestRecord& request)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_inFlight;
    Verdict verdict;
    bool stall = false;
    // Every matching fault's counter advances, even after an earlier fault has decided, so each
    // fault keeps its own count.
    for (ActiveFault& active : m_faults) {
        if (!active.fault.operation.isEmpty() && active.fault.operation != request.operation) {
            continue;
        }
        ++active.seen;
        // With nth 3, Refuse hits requests 3, 4, 5 and on, while Fail and Stall hit only request
        // 3.
        const bool hit = active.fault.kind == StorageFault::Kind::Refuse ? active.seen >= active.fault.nth
                                                                         : active.seen == active.fault.nth;
        // The first failing hit decides the answer. Later hits, including a Stall, change nothing.
        if (!hit || !verdict.proceed) {
            continue;
        }
        if (active.fault.kind == StorageFault::Kind::Stall) {
            stall = true;
        } else {
            verdict.proceed = false;
            verdict.status = active.fault.status;
            verdict.body = active.fault.body.toStdString();
        }
    }
    if (stall && verdict.proceed && !m_shutDown) {
        // releaseStalls() bumps the generation and wakes every request waiting from before the
        // bump. The predicate also guards against spurious wakeups.
        const std::uint64_t generation = m_stallGeneration;
        ++m_stalled;
        m_released.wait(lock, [&] { return m_shutDown || m_stallGeneration != generation; });
        --m_stalled;
    }
    return verdict;
}

void RequestGate::finish(StorageRequestRecord request, int status)
{
    request.status = status;
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inFlight;
    // At kMaxRecords the oldest record is dropped, so the list never grows past 20000.
    if (m_requests.size() >= kMaxRecords) {
        m_requests.removeFirst();
    }
    m_requests.append(request);
}

void RequestGate::addFault(const StorageFault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(ActiveFault{fault, 0});
}

void RequestGate::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void RequestGate::releaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stallGeneration;
    }
    m_released.notify_all();
}

int RequestGate::stalledRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stalled;
}

int RequestGate::requestsInFlight() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inFlight;
}

void RequestGate::shutDown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutDown = true;
    }
    m_released.notify_all();
}

QList<StorageRequestRecord> RequestGate::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void RequestGate::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void RequestGate::setClock(std::function<std::int64_t()> nowSecs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(nowSecs);
}

std::int64_t RequestGate::nowSecs() const
{
    std::function<std::int64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        clock = m_clock;
    }
    // The clock is copied under the lock but called after releasing it, so it never runs while
    // m_mutex is held.
    return clock ? clock() : QDateTime::currentSecsSinceEpoch();
}

void RequestGate::setReceiveLimit(std::int64_t bytesPerSec)
{
    // A negative rate is stored as 0, meaning no limit.
    m_receiveBytesPerSec.store(std::max<std::int64_t>(0, bytesPerSec));
}

void RequestGate::paceReceived(std::size_t bytes)
{
    const std::int64_t rate = m_receiveBytesPerSec.load();
    if (rate <= 0 || bytes == 0) {
        return;
    }
    // One queue for the whole link: each piece takes its turn after the pieces before it, whoever sent them.
    // Bodies come in pieces of a few KB and each wait overshoots a little; a link idle for a moment may
    // make up up to kBurst of it (a real link's buffers do the same), else the overshoots would add up to a
    // slower link than asked for.
    constexpr std::chrono::milliseconds kBurst(20);
    // The cost is bytes / rate seconds: 4096 bytes at 1,048,576 B/s costs about 3.9 ms.
    const auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    std::chrono::steady_clock::time_point done;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        m_linkFreeAt = std::max(m_linkFreeAt, std::chrono::steady_clock::now() - kBurst) + cost;
        done = m_linkFreeAt;
    }
    // The thread sleeps outside m_linkMutex, so other bodies can book their turns meanwhile.
    std::this_thread::sleep_until(done);
}

void RequestGate::setListPageLimit(int entries)
{
    // The limit is clamped to 1..kMaxListPage: 0 becomes 1, and an oversized value becomes
    // kMaxListPage.
    m_listPageLimit.store(std::clamp(entries, 1, storagewire::kMaxListPage));
}

int RequestGate::listPageLimit() const
{
    return m_listPageLimit.load();
}
