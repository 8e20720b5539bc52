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

    // To be called right before every SSL_read, SSL_write, SSL_accept and SSL_shutdown whose result
    // SSL_get_error() judges. That judgement reads the calling thread's OpenSSL error queue, and an
    // entry left there by an earlier connection (a client that vanished mid-request leaves one on
    // the thread that served it) turns a harmless "no bytes yet" into a fatal error of this one.
    // Connections move between threads, so no thread's queue can be assumed clean.
    static void clearThreadErrors();

    int socket = -1;
    SSL* ssl = nullptr;
    std::string received;
    int requestsServed = 0;
};
