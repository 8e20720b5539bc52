#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// This process's TCP connections to a port on an IPv4 address, as the suites see them while a request or an
// upload runs: how many there are and how many send without Nagle's algorithm.
struct Connections
{
    int open = 0;         // TCP connections of this process to the port
    int withoutNagle = 0; // of them, those with TCP_NODELAY
};

// The sockets whose peer has port, found among this process's descriptors. Any thread.
inline Connections connectionsTo(int port)
{
    Connections found;
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : fds) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (!ok || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) != 0)
            continue;
        ++found.open;
        found.withoutNagle += noDelay != 0 ? 1 : 0;
    }
    return found;
}
