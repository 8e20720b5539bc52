#pragma once

#include <openssl/ssl.h>

#include <string>

// One connection of the HTTPS server: its socket (non-blocking), its TLS session and the decrypted
// bytes read ahead of the request parser. Between requests TlsReception holds it, during a request
// the worker serving it; never both.
struct TlsConnection
{
    TlsConnection(int socket, SSL* ssl) : socket(socket), ssl(ssl) {}
    ~TlsConnection(); // frees the session and closes the socket
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Sends the TLS close alert, as far as the socket takes it without waiting.
    void closeTls();

    int socket = -1;
    SSL* ssl = nullptr;
    std::string received;
    int requestsServed = 0;
};
