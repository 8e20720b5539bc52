#include "UpyunConnection.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr int kMaxHeadBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
constexpr int kMaxChunkLineBytes = 1024;
constexpr int kIdleMs = 60 * 1000;

bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.size() == b.size() && qstrnicmp(a.constData(), b.constData(), static_cast<uint>(a.size())) == 0;
}

// The value of a header as a list of lower-case tokens ("close", "chunked").
QList<QByteArray> tokens(const QByteArray& value)
{
    QList<QByteArray> result;
    for (const QByteArray& token : value.split(',')) {
        result << token.trimmed().toLower();
    }
    return result;
}

// A length or chunk size: digits of the base only (no sign, blanks or "0x"), and no overflow; -1 otherwise.
qint64 plainNumber(const QByteArray& text, int base)
{
    if (text.isEmpty()) {
        return -1;
    }
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) {
            return -1;
        }
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, base);
    return ok ? value : -1;
}

} // namespace

bool UpyunConnection::Answer::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (sameName(header.first, name)) {
            return true;
        }
    }
    return false;
}

QByteArray UpyunConnection::Answer::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (sameName(header.first, name)) {
            return header.second;
        }
    }
    return QByteArray();
}

UpyunConnection::UpyunConnection(const QUrl& service, const QSslConfiguration* tls, QObject* parent)
    : QObject(parent), m_service(service), m_tls(tls != nullptr ? std::make_unique<QSslConfiguration>(*tls) : nullptr)
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(kIdleMs);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (m_done) {
            finish(QStringLiteral("the service did not answer for %1 s").arg(m_idle.interval() / 1000.0));
        }
    });
}

UpyunConnection::~UpyunConnection()
{
    m_done = nullptr;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
    }
}

void UpyunConnection::put(const QByteArray& target, const Headers& headers, const QByteArray& body, Done done)
{
    m_done = std::move(done);
    m_retried = false;
    m_head = "PUT " + target + " HTTP/1.1\r\nHost: ";
    const QString host = m_service.host(QUrl::FullyEncoded);
    m_head +=
        QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol ? '[' + host.toLatin1() + ']' : host.toLatin1();
    if (m_service.port() >= 0) {
        m_head += ':' + QByteArray::number(m_service.port());
    }
    m_head += "\r\n";
    for (const auto& header : headers) {
        m_head += header.first + ": " + header.second + "\r\n";
    }
    m_head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    m_body = body;
    m_idle.start();
    if (m_socket && m_socketReady && m_socket->state() == QAbstractSocket::ConnectedState) {
        writeRequest();
    } else {
        open();
    }
}

void UpyunConnection::abort()
{
    if (!m_done) {
        return;
    }
    dropSocket();
    m_idle.stop();
    const Done done = std::move(m_done);
    m_done = nullptr;
    Answer stopped;
    stopped.error = QStringLiteral("stopped");
    done(stopped);
}

void UpyunConnection::open()
{
    dropSocket();
    m_in.clear();
    m_answer = Answer();
    m_haveHead = false;
    m_headBytes = 0;
    const bool tls = m_service.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const quint16 port = static_cast<quint16>(m_service.port(tls ? 443 : 80));
    QSslSocket* secure = tls ? new QSslSocket(this) : nullptr;
    m_socket = secure ? secure : new QTcpSocket(this);
    QTcpSocket* socket = m_socket;
    const auto ready = [this, socket] {
        if (socket != m_socket) {
            return;
        }
        m_socketReady = true;
        writeRequest();
    };
    connect(socket, &QAbstractSocket::connected, this, [this, socket, ready, secure] {
        // The next part waits for the answer to this one: nothing may wait for an acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_idle.start();
        if (!secure) {
            ready();
        }
    });
    connect(socket, &QIODevice::bytesWritten, this, [this] {
        if (m_done) {
            m_idle.start();
        }
    });
    connect(socket, &QIODevice::readyRead, this, &UpyunConnection::onReadyRead);
    connect(socket, &QAbstractSocket::disconnected, this, &UpyunConnection::onClosedOrError);
    connect(socket, &QAbstractSocket::errorOccurred, this, &UpyunConnection::onClosedOrError);
    if (secure) {
        // Certificate errors are not ignored: the socket then fails the handshake and closes.
        if (m_tls) {
            secure->setSslConfiguration(*m_tls);
        }
        connect(secure, &QSslSocket::encrypted, this, ready);
        secure->connectToHostEncrypted(m_service.host(), port);
    } else {
        m_socket->connectToHost(m_service.host(), port);
    }
}

void UpyunConnection::dropSocket()
{
    if (!m_socket) {
        return;
    }
    QTcpSocket* socket = m_socket;
    m_socket = nullptr;
    m_socketReady = false;
    m_socketReused = false;
    socket->disconnect(this);
    socket->abort();
    // This may run inside one of the socket's signals.
    socket->deleteLater();
}

void UpyunConnection::writeRequest()
{
    m_answerBegun = false;
    m_in.clear();
    m_answer = Answer();
    m_haveHead = false;
    m_headBytes = 0;
    const qint64 sent = sendDirect();
    // What the system did not take (all of it through TLS) goes through the socket: copied into its buffer
    // and handed to the system now, not a block per turn of the event loop, then as the socket can write.
    if (sent < m_head.size()) {
        m_socket->write(m_head.constData() + sent, m_head.size() - sent);
    }
    const qint64 sentOfBody = qMax<qint64>(0, sent - m_head.size());
    if (sentOfBody < m_body.size()) {
        m_socket->write(m_body.constData() + sentOfBody, m_body.size() - sentOfBody);
    }
    m_socket->flush();
}

qint64 UpyunConnection::sendDirect()
{
    // A plain socket's buffer copies what it is given (a megabyte a part, into memory of its own that is
    // allocated and faulted in afresh), so head and body go to the system straight from where they are, in
    // one call; nothing may be waiting in the socket's buffer, which would have to go first. TLS encrypts
    // first: through the socket.
    if (qobject_cast<QSslSocket*>(m_socket) != nullptr || m_socket->bytesToWrite() > 0 ||
        m_socket->socketDescriptor() < 0) {
        return 0;
    }
    iovec parts[2];
    parts[0].iov_base = const_cast<char*>(m_head.constData());
    parts[0].iov_len = static_cast<size_t>(m_head.size());
    parts[1].iov_base = const_cast<char*>(m_body.constData());
    parts[1].iov_len = static_cast<size_t>(m_body.size());
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = m_body.isEmpty() ? 1 : 2;
    ssize_t sent = -1;
    do {
        // The socket does not block: the system takes what fits now.
        sent = ::sendmsg(static_cast<int>(m_socket->socketDescriptor()), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // On a failure (the service closed, say) everything goes through the socket, which reports it as ever.
    return sent > 0 ? static_cast<qint64>(sent) : 0;
}

void UpyunConnection::onReadyRead()
{
    if (!m_socket) {
        return;
    }
    const QByteArray data = m_socket->readAll();
    if (!m_done || !m_socketReady) {
        // Nothing was asked: a service that talks out of turn cannot be trusted with the next request.
        if (!data.isEmpty()) {
            dropSocket();
        }
        return;
    }
    m_idle.start();
    m_answerBegun = m_answerBegun || !data.isEmpty();
    m_in += data;
    parse();
}

void UpyunConnection::onClosedOrError()
{
    if (!m_socket) {
        return;
    }
    if (!m_done) {
        // A kept connection the service closed between requests.
        dropSocket();
        return;
    }
    if (m_socketReady && m_socket->bytesAvailable() > 0) {
        m_answerBegun = true;
        m_in += m_socket->readAll();
        if (parse()) {
            return;
        }
    }
    if (m_haveHead && m_untilClose) {
        m_keepAlive = false;
        finish(QString());
        return;
    }
    // A kept connection may be closed by the service just as the request goes out: sent again once, on a new
    // connection, as long as nothing of an answer came.
    if (m_socketReused && !m_answerBegun && !m_retried) {
        m_retried = true;
        open();
        return;
    }
    const QString why = m_socket->error() == QAbstractSocket::UnknownSocketError || m_socket->errorString().isEmpty()
                            ? QStringLiteral("the service closed the connection before answering")
                            : m_socket->errorString();
    finish(why);
}

bool UpyunConnection::parse()
{
    for (;;) {
        if (!m_haveHead) {
            if (m_in.size() >= 5 && !m_in.startsWith("HTTP/")) {
                finish(QStringLiteral("the service's answer is not HTTP"));
                return true;
            }
            // Interim answers count: a service that sends them without end is cut like an endless head.
            const int end = m_in.indexOf("\r\n\r\n");
            if (m_headBytes + (end < 0 ? m_in.size() : end + 4) > kMaxHeadBytes) {
                finish(QStringLiteral("the head of the service's answer is over 64 KiB"));
                return true;
            }
            if (end < 0) {
                return false;
            }
            if (!parseHead(end)) {
                return true;
            }
            m_in.remove(0, end + 4);
            m_headBytes += end + 4;
            if (!m_haveHead) {
                continue; // an interim answer
            }
            if (!m_chunked && !m_untilClose && m_remaining == 0) {
                finish(QString());
                return true;
            }
        }
        if (m_untilClose || !m_chunked) {
            const qint64 take = m_untilClose ? m_in.size() : qMin<qint64>(m_remaining, m_in.size());
            if (m_answer.body.size() + take > kMaxBodyBytes) {
                finish(QStringLiteral("the body of the service's answer is over 1 MiB"));
                return true;
            }
            m_answer.body += m_in.left(static_cast<int>(take));
            m_in.remove(0, static_cast<int>(take));
            m_remaining -= m_untilClose ? 0 : take;
            if (!m_untilClose && m_remaining == 0) {
                finish(QString());
                return true;
            }
            return false;
        }
        // Chunked: a size line, its data and CRLF, until the chunk of size 0 and the trailer's empty line.
        if (m_inChunkData) {
            const qint64 take = qMin<qint64>(m_remaining, m_in.size());
            m_answer.body += m_in.left(static_cast<int>(take));
            m_in.remove(0, static_cast<int>(take));
            m_remaining -= take;
            if (m_remaining > 0 || m_in.size() < 2) {
                return false;
            }
            if (!m_in.startsWith("\r\n")) {
                finish(QStringLiteral("the service's chunked answer is malformed"));
                return true;
            }
            m_in.remove(0, 2);
            m_inChunkData = false;
            continue;
        }
        const int lineEnd = m_in.indexOf("\r\n");
        if (m_remaining < 0 && m_headBytes + (lineEnd < 0 ? m_in.size() : lineEnd + 2) > kMaxHeadBytes) {
            // Trailer lines are head fields: they count with the head.
            finish(QStringLiteral("the head of the service's answer is over 64 KiB"));
            return true;
        }
        if (lineEnd < 0) {
            if (m_in.size() > kMaxChunkLineBytes) {
                finish(QStringLiteral("the service's chunked answer is malformed"));
                return true;
            }
            return false;
        }
        if (m_remaining < 0) {
            // After the last chunk: trailer lines up to an empty one.
            m_in.remove(0, lineEnd + 2);
            m_headBytes += lineEnd + 2;
            if (lineEnd == 0) {
                finish(QString());
                return true;
            }
            continue;
        }
        const qint64 size = plainNumber(m_in.left(lineEnd).split(';').value(0).trimmed(), 16);
        if (size < 0) {
            finish(QStringLiteral("the service's chunked answer is malformed"));
            return true;
        }
        // Compared with what is left, so that a size near the largest number cannot wrap round.
        if (size > kMaxBodyBytes - m_answer.body.size()) {
            finish(QStringLiteral("the body of the service's answer is over 1 MiB"));
            return true;
        }
        m_in.remove(0, lineEnd + 2);
        if (size == 0) {
            m_remaining = -1;
        } else {
            m_remaining = size;
            m_inChunkData = true;
        }
    }
}

bool UpyunConnection::parseHead(int end)
{
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.1 204 No Content"
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    const int status = parts.value(1).toInt(&ok);
    if (!statusLine.startsWith("HTTP/1.") || parts.size() < 2 || !ok || parts.value(1).size() != 3 || status < 100) {
        finish(QStringLiteral("the service's answer is not HTTP"));
        return false;
    }
    Headers headers;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) {
            finish(QStringLiteral("the service's answer has a malformed header"));
            return false;
        }
        headers << qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    if (status < 200) {
        if (status == 101) {
            finish(QStringLiteral("the service switched protocols"));
            return false;
        }
        m_haveHead = false;
        return true;
    }
    m_haveHead = true;
    m_answer.status = status;
    m_answer.headers = headers;
    m_chunked = false;
    m_untilClose = false;
    m_inChunkData = false;
    m_remaining = 0;
    const QList<QByteArray> connection = tokens(m_answer.header("Connection"));
    m_keepAlive = statusLine.startsWith("HTTP/1.1") ? !connection.contains("close") : connection.contains("keep-alive");
    if (status == 204 || status == 304) {
        return true;
    }
    // Lengths that disagree, or a length beside a transfer coding, leave where the answer ends to a guess; what
    // follows it would be read as the next answer.
    QByteArray length;
    bool lengthSeen = false;
    for (const auto& header : headers) {
        if (!sameName(header.first, "Content-Length")) {
            continue;
        }
        if ((lengthSeen && header.second != length) || m_answer.hasHeader("Transfer-Encoding")) {
            finish(QStringLiteral("the service's answer has a malformed length"));
            return false;
        }
        lengthSeen = true;
        length = header.second;
    }
    if (m_answer.hasHeader("Transfer-Encoding")) {
        // Chunked when that is the last coding; otherwise the body ends with the connection.
        m_chunked = tokens(m_answer.header("Transfer-Encoding")).endsWith("chunked");
        m_untilClose = !m_chunked;
        return true;
    }
    if (lengthSeen) {
        const qint64 bodyLength = plainNumber(length, 10);
        if (bodyLength < 0) {
            finish(QStringLiteral("the service's answer has a malformed length"));
            return false;
        }
        if (bodyLength > kMaxBodyBytes) {
            finish(QStringLiteral("the body of the service's answer is over 1 MiB"));
            return false;
        }
        m_remaining = bodyLength;
        return true;
    }
    m_untilClose = true;
    return true;
}

void UpyunConnection::finish(const QString& error)
{
    m_idle.stop();
    Answer answer = std::move(m_answer);
    m_answer = Answer();
    answer.error = error;
    if (!error.isEmpty()) {
        answer.status = 0;
    }
    // Kept only when it is where the next request can begin: an answer that came before the whole body went
    // out (a refusal) leaves the rest of the body to go first.
    const bool keep =
        error.isEmpty() && m_keepAlive && !m_untilClose && m_in.isEmpty() && m_socket && m_socket->bytesToWrite() == 0;
    m_in.clear();
    m_head.clear();
    m_body.clear();
    m_haveHead = false;
    if (keep) {
        m_socketReused = true;
    } else {
        dropSocket();
    }
    Done done = std::move(m_done);
    m_done = nullptr;
    // Handed over from the event loop: the caller may end this object, which must not happen inside one of
    // its socket's signals.
    QMetaObject::invokeMethod(
        this, [done, answer] { done(answer); }, Qt::QueuedConnection);
}
