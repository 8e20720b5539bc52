#pragma once

#include "StorageFault.h"
#include "StorageRequestRecord.h"

#include <QList>

#include <atomic>
#include <condition_variable>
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
};
