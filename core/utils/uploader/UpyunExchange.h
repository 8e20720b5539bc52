#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace httplib {
class Client;
}

// Sends the Upyun upload's requests, one at a time, over one connection kept from one request to the next,
// from a thread of its own, and hands the answer to the caller's thread. Qt's network stack passes a
// request body from the caller's thread to its own in pieces of 16 KiB, two thread switches each, which
// cost the upload of a part several times the CPU time of sending it; here the body goes to the socket
// from where it lies. Sends without Nagle's algorithm and follows no redirect; an https service is
// trusted through the system's CA certificates and the deployment's CA file. Create, use and delete on one
// thread; stop() from any.
class UpyunExchange
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Answer
    {
        bool answered = false; // the service answered (whatever its status)
        int status = 0;
        Headers headers;
        QByteArray body;
        QString error; // why nothing was answered

        // As Qt's network stack would say: no answer, or a status of 400 or above.
        bool failed() const { return !answered || status >= 400; }
        bool hasHeader(const QByteArray& name) const;
        QByteArray header(const QByteArray& name) const;
    };
    using Done = std::function<void(const Answer& answer)>;

    // url names the service (scheme, host, port); caFile is trusted besides the system's CAs (empty: none).
    UpyunExchange(const QUrl& url, const QString& caFile);
    // Stops the request in flight and waits for its thread.
    ~UpyunExchange();
    UpyunExchange(const UpyunExchange&) = delete;
    UpyunExchange& operator=(const UpyunExchange&) = delete;

    // PUTs body to url (its path and query) with headers; done runs on context's thread once the answer
    // came or the request failed, unless context is gone. One request at a time.
    void put(const QUrl& url, const Headers& headers, const QByteArray& body, QObject* context, Done done);
    // Ends the request in flight, which then fails. Any thread.
    void stop();

private:
    void work();

    std::unique_ptr<httplib::Client> m_client;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // The request put() handed over and the worker has not taken yet; the worker ends once m_quit is set.
    std::function<void()> m_job;
    bool m_quit = false;
    std::thread m_worker;
};
