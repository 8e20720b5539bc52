#pragma once

#include "StorageFault.h"
#include "StorageRequestRecord.h"

#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What every storage request passes through first and last: its request id, the faults to act out,
// the record of answered requests and the service's clock. Thread-safe; requests arrive on the HTTP
// server's threads.
class RequestGate
{
public:
    struct Verdict
    {
        bool proceed = true;
        int status = 0;
        std::string body;
    };

    RequestGate();

    std::string newRequestId();
    // Counts the request against the faults; may block while the request is stalled.
    Verdict enter(const StorageRequestRecord& request);
    void finish(StorageRequestRecord request, int status);

    void addFault(const StorageFault& fault);
    void clearFaults();
    void releaseStalls();
    int stalledRequests() const;
    // Requests that entered and are not answered yet.
    int requestsInFlight() const;
    // Releases every stall and lets no request stall from now on.
    void shutDown();

    QList<StorageRequestRecord> requests() const;
    void clearRequests();

    void setClock(std::function<std::int64_t()> nowSecs);
    std::int64_t nowSecs() const;

    // The receiving side of a link of bytesPerSec shared by every request (0: no limit). paceReceived()
    // returns once the bytes would have crossed such a link, counting all bodies being received.
    void setReceiveLimit(std::int64_t bytesPerSec);
    void paceReceived(std::size_t bytes);

    // The most entries one listing page holds (at most storagewire::kMaxListPage).
    void setListPageLimit(int entries);
    int listPageLimit() const;

private:
    struct ActiveFault
    {
        StorageFault fault;
        int seen = 0;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<ActiveFault> m_faults;
    std::uint64_t m_stallGeneration = 0;
    int m_stalled = 0;
    int m_inFlight = 0;
    bool m_shutDown = false;
    QList<StorageRequestRecord> m_requests;
    std::function<std::int64_t()> m_clock;
    std::atomic<std::uint64_t> m_nextId{1};

    std::mutex m_linkMutex;
    std::atomic<std::int64_t> m_receiveBytesPerSec{0};
    std::chrono::steady_clock::time_point m_linkFreeAt;
    std::atomic<int> m_listPageLimit;
};
