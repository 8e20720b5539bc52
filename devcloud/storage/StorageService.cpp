#include "StorageService.h"

#include "ObjectStore.h"
#include "OssApi.h"
#include "RequestGate.h"
#include "UpyunApi.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Requests are served on this pool. A request that is stalled or paced keeps its thread until it
// ends, so this caps how many can be in progress at once.
constexpr int kServerThreads = 32;
// An idle keep-alive connection is closed after this many seconds.
constexpr time_t kKeepAliveSecs = 2;
// A connection serves at most this many requests before it is closed.
constexpr std::size_t kKeepAliveRequests = 1000;

} // namespace

class StorageService::Private
{
public:
    // The gate and the stores are declared before the APIs that take references to them.
    // Declaration order, not the order of this list, decides construction, so they exist first.
    explicit Private(const StorageSettings& s)
        : settings(s), ossStore(s.dataDir + QStringLiteral("/storage/oss")),
          upyunStore(s.dataDir + QStringLiteral("/storage/upyun")),
          oss(ossStore, gate, s.accessKeyId.toUtf8(), s.accessKeySecret.toUtf8()),
          upyun(upyunStore, gate, s.upyunOperator, s.upyunPassword.toUtf8())
    {
        // Set here so that pacing holds from the first request. setReceiveLimit() changes it
        // later.
        gate.setReceiveLimit(s.receiveBytesPerSec);
    }

    StorageSettings settings;
    RequestGate gate;
    ObjectStore ossStore;
    ObjectStore upyunStore;
    OssApi oss;
    UpyunApi upyun;

    // Guards only opened, in open().
    std::mutex mutex;
    bool opened = false;
    // Set only by listen(). A caller's server used through mount() is never held here.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> listenEnded{false}; // set by the thread once its listening loop returned
    // Stays 0 until listen() binds. close() does not reset it.
    quint16 port = 0;
};

StorageService::StorageService(const StorageSettings& settings) : d(std::make_unique<Private>(settings)) {}

// close() joins the listening thread before the members go. Destroying a joinable std::thread
// would call std::terminate.
StorageService::~StorageService()
{
    close();
}

// Calling it again returns true without touching the stores. If the OSS store fails, the Upyun
// store is not tried, and opened stays false, so a later call tries both again.
bool StorageService::open(QString* error)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->opened) {
        return true;
    }
    QString message;
    if (!d->ossStore.open(&message) || !d->upyunStore.open(&message)) {
        if (error) {
            *error = message;
        }
        return false;
    }
    d->opened = true;
    return true;
}

bool StorageService::listen(quint16 port)
{
    // The error text from open() is dropped here. A second listen() while a server is held returns
    // false.
    if (!open() || d->server) {
        return false;
    }
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server->set_keep_alive_timeout(kKeepAliveSecs);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_tcp_nodelay(true);
    // Routes are registered before the socket is bound, so no request can arrive on a server
    // without them.
    mount(*server);
    int bound = port;
    // bind_to_any_port() returns the port it chose or -1; bind_to_port() only reports success.
    // Both cases end in bound, so one check covers them.
    if (port == 0) {
        bound = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        bound = -1;
    }
    // On failure the local server is destroyed and d->server stays null, so listen() can be tried
    // again.
    if (bound <= 0) {
        return false;
    }
    // The thread keeps a raw pointer because ownership moves into d. The server outlives the
    // thread because close() joins before reset().
    httplib::Server* raw = server.get();
    d->server = std::move(server);
    d->port = static_cast<quint16>(bound);
    // Cleared so that close() waits for this new loop, not a previous one.
    d->listenEnded = false;
    std::atomic<bool>* ended = &d->listenEnded;
    // The flag is set once listen_after_bind() returns, whether after stop() or after a failure,
    // and that lets close()'s wait end in both cases.
    d->thread = std::thread([raw, ended] {
        raw->listen_after_bind();
        *ended = true;
    });
    return true;
}

quint16 StorageService::port() const
{
    return d->port;
}

QString StorageService::baseUrl() const
{
    return d->port == 0 ? QString() : QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

void StorageService::mount(httplib::Server& server)
{
    // The result is not checked: routes are registered even when the stores could not be opened.
    open();
    d->oss.registerRoutes(server);
    d->upyun.registerRoutes(server);
}

void StorageService::close()
{
    // The gate is shut first, so stalled requests are let go. Otherwise the join below would wait
    // on threads held in the gate.
    d->gate.shutDown();
    if (d->server) {
        // stop() only ends a loop that is running: one asked to stop before its thread got there would
        // then listen for ever. A close right after listen() waits for the loop to start (or to have
        // failed) first.
        while (!d->server->is_running() && !d->listenEnded)
            std::this_thread::yield();
        d->server->stop();
        if (d->thread.joinable()) {
            d->thread.join();
        }
        // Released only after the join. With d->server null again, listen() may be called anew,
        // and a second close() only shuts the gate.
        d->server.reset();
    }
}

QString StorageService::ossEndPoint(const QString& base)
{
    return base + QStringLiteral("/oss");
}

QString StorageService::publicBaseUrl(const QString& base, const QString& bucket)
{
    return base + QStringLiteral("/oss-public/") + bucket;
}

QString StorageService::upyunBaseUrl(const QString& base)
{
    return base + QStringLiteral("/upyun");
}

QString StorageService::pictureHost(const QString& base, const QString& bucket)
{
    return base + QStringLiteral("/upyun-files/") + bucket;
}

void StorageService::addFault(const StorageFault& fault)
{
    d->gate.addFault(fault);
}

void StorageService::clearFaults()
{
    d->gate.clearFaults();
}

void StorageService::releaseStalls()
{
    d->gate.releaseStalls();
}

int StorageService::stalledRequests() const
{
    return d->gate.stalledRequests();
}

int StorageService::requestsInFlight() const
{
    return d->gate.requestsInFlight();
}

QList<StorageRequestRecord> StorageService::requests() const
{
    return d->gate.requests();
}

void StorageService::clearRequests()
{
    d->gate.clearRequests();
}

void StorageService::setClock(std::function<std::int64_t()> nowSecs)
{
    d->gate.setClock(std::move(nowSecs));
}

void StorageService::setListPageLimit(int entries)
{
    d->gate.setListPageLimit(entries);
}

void StorageService::setReceiveLimit(qint64 bytesPerSec)
{
    d->gate.setReceiveLimit(bytesPerSec);
}

QString StorageService::storedFile(Area area, const QString& bucket, const QString& key) const
{
    const ObjectStore& store = area == Area::Oss ? d->ossStore : d->upyunStore;
    // Bucket and key reach the store as UTF-8 std::strings.
    return store.contentPath(bucket.toStdString(), key.toStdString());
}

// Counts a single listing of the bucket, with empty remaining arguments and 1 << 30 (1073741824)
// as its bound. The truncated flag is not read.
int StorageService::pendingUploads(const QString& bucket) const
{
    bool truncated = false;
    return static_cast<int>(
        d->ossStore.uploads(bucket.toStdString(), std::string(), std::string(), QString(), 1 << 30, &truncated).size());
}
