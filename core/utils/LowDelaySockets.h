#pragma once

class QUrl;

// Turns Nagle's algorithm off (TCP_NODELAY) on the TCP connections this process holds to a server, for a
// client that has no handle on its sockets: Qt's network access manager opens them in a thread of its own
// and keeps them open between requests. Any thread.
class LowDelaySockets
{
public:
    // The connections whose peer is the port of url (its scheme's default without one) and, when url names
    // an address rather than a host name, that address. Returns how many were found.
    static int applyTo(const QUrl& url);
};
