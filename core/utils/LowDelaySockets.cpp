/*
 * Walks the process's open descriptors and sets TCP_NODELAY on each TCP stream socket whose remote
 * end has the url's port and, when the url's host parses as an address, that address. The count
 * returned is of the sockets where setting the option succeeded, not of all matches.
 */
#include "LowDelaySockets.h"

#include <QHostAddress>
#include <QUrl>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

int LowDelaySockets::applyTo(const QUrl& url)
{
    // A url without a port gets 443 for https and 80 for any other scheme, so an ftp url without a
    // port matches peers on port 80.
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    const QHostAddress host(url.host());
    // The process's descriptors are found where Linux lists them; a socket among them is matched by its peer.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    const int listing = dirfd(fds);
    int found = 0;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and ".." (no digits), names with trailing text, and the descriptor of the
        // listing itself, which is open while it is read.
        if (end == entry->d_name || *end != '\0' || fd == listing)
            continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
            continue;
        const int peerPort = peer.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port)
                                                       : ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        if (peerPort != port)
            continue;
        // A host name leaves host null, so then the port alone decides; a v4-mapped IPv6 peer
        // compares equal to its plain IPv4 address.
        if (!host.isNull() &&
            !QHostAddress(reinterpret_cast<const sockaddr*>(&peer)).isEqual(host, QHostAddress::ConvertV4MappedToIPv4))
            continue;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
            continue;
        const int on = 1;
        if (setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            ++found;
    }
    closedir(fds);
    return found;
}
