#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;

// Sends HTTP/1.1 requests to one service, one at a time, over a connection kept from one request to the next,
// on the thread that owns it (which needs its event loop). A request body goes to the socket as one block:
// Qt's network access manager would hand it from this thread to its own in pieces of 16 KiB, two thread
// switches each, which cost an upload of 1 MiB parts several times the CPU of sending them. Over plain http
// head and body go to the system in one call from where they are, not through a copy in the socket's buffer.
//
// What it holds to, whatever the service does:
//   - an https service is trusted as Qt's sockets trust it (the system's CA certificates and those of the
//     configuration given), and no request goes out before the handshake succeeded;
//   - redirects are answers like any other (never followed); interim answers (1xx) are skipped;
//   - an answer's head (with its interim answers and trailer) is at most 64 KiB and its body at most 1 MiB,
//     else the request fails; a length must be plain digits, one value, and not beside a transfer coding;
//   - a request with no byte moving either way for the idle time (60 s) fails;
//   - a kept connection the service closed before answering is opened again once for the same request;
//   - sends without Nagle's algorithm.
class UpyunConnection : public QObject
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Answer
    {
        int status = 0; // 0: no answer (see error)
        Headers headers;
        QByteArray body;
        QString error; // why the request failed; empty when the service answered

        bool answered() const { return error.isEmpty(); }
        // Case-insensitive, as HTTP header names are.
        bool hasHeader(const QByteArray& name) const;
        QByteArray header(const QByteArray& name) const;
    };
    using Done = std::function<void(const Answer& answer)>;

    // service: scheme, host and port of every request; tls: the settings of an https service (copied), null
    // for plain http, which then touches nothing of TLS (not even Qt's TLS library and CA store).
    UpyunConnection(const QUrl& service, const QSslConfiguration* tls, QObject* parent = nullptr);
    ~UpyunConnection() override;

    // PUTs body to target (path and query, encoded) with headers (Host and Content-Length are added). done
    // runs once, from the event loop, with the answer or the failure; never after this object is gone.
    void put(const QByteArray& target, const Headers& headers, const QByteArray& body, Done done);
    // Ends the request in flight: its done runs before this returns, with the error "stopped".
    void abort();
    bool busy() const { return static_cast<bool>(m_done); }

    // Test seam: the idle time after which a request fails.
    void setIdleTimeoutMs(int ms) { m_idle.setInterval(ms); }

private:
    void open();
    void dropSocket();
    void writeRequest();
    // Hands head and body of a plain-http request to the system without the socket's buffer: the bytes it
    // took (0 when none, or for https).
    qint64 sendDirect();
    void onReadyRead();
    void onClosedOrError();
    // Reads what the buffer holds of the answer: true once it is complete (or failed).
    bool parse();
    bool parseHead(int end);
    void finish(const QString& error);

    QUrl m_service;
    // Only for https: a QSslConfiguration made at all loads the TLS library and lists the CA store.
    std::unique_ptr<QSslConfiguration> m_tls;
    QTcpSocket* m_socket = nullptr;
    bool m_socketReady = false;  // connected (and encrypted, for https)
    bool m_socketReused = false; // carried an answer before the request in flight
    QTimer m_idle;

    // The request in flight.
    QByteArray m_head;
    QByteArray m_body;
    Done m_done;
    bool m_retried = false;
    bool m_answerBegun = false; // a byte of an answer (interim ones too) came

    // The answer being read.
    QByteArray m_in;
    Answer m_answer;
    bool m_haveHead = false;
    bool m_chunked = false;
    bool m_untilClose = false;
    bool m_keepAlive = true;
    qint64 m_remaining = 0; // of the body (or of the current chunk)
    bool m_inChunkData = false;
    int m_headBytes = 0; // of the interim answers, the head and the trailer read so far
};
