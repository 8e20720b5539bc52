#pragma once

#include "SchoolUser.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// One API call as a handler sees it: the JSON body, the captures of its path and the caller.
struct ApiCall
{
    QJsonObject body;
    QStringList captures; // the path pattern's groups
    bool guest = false;   // the anonymous session of a password reset
    SchoolUser user;      // the caller's account; id 0 for a guest or a call without a token
    qint64 nowMs = 0;     // the school's clock when the call arrived
    QString source;       // the peer's address: the caller, as far as limits per caller go
    QString token;        // the caller's session token; empty for a public call
    QString baseUrl;      // "https://127.0.0.1:<port>/"
    QString hostAndPort;  // "127.0.0.1:<port>"

    // A field that must be a JSON number with an integral value (fitting the type).
    bool number(const char* key, qint64* value) const;
    bool integer(const char* key, int* value) const;
    // A field that must be a JSON string.
    bool text(const char* key, QString* value) const;
    // A path capture that must be a decimal int.
    bool captureInt(int index, int* value) const;
};
