#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace oss {
class OssClient;
}

// The storage client of one object-storage worker. The worker's thread makes it; the main thread may
// stop it at any time, before it exists too: a stop that comes first leaves the client it makes later
// disabled, so the upload still ends in its failure path.
class OssClientSlot
{
public:
    OssClientSlot();
    ~OssClientSlot();

    // A new client for the end point with the deployment's key pair, replacing the earlier one.
    // Worker thread.
    oss::OssClient* create(const std::string& endPoint);
    oss::OssClient* client() const { return m_client.get(); }
    // Any thread.
    void stop();

    // The deployment's default bucket and end point replace both when either is empty.
    static void applyDefaults(std::string* bucket, std::string* endPoint);

private:
    std::mutex m_mutex;
    std::unique_ptr<oss::OssClient> m_client;
    bool m_stopped = false;
};
