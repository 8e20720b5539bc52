#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One request as devcloud received it: for tests that check what a client sends, byte for byte.
struct RecordedRequest
{
    QByteArray method;
    QByteArray path;                              // decoded, without the query
    QByteArray target;                            // as sent on the request line, query included
    QList<QPair<QByteArray, QByteArray>> headers; // as sent, sorted by name (letter case ignored)
    QByteArray body;                              // the body's first RequestLog::bodyPrefixBytes
    qint64 bodyBytes = 0;                         // the size of the whole body

    bool bodyCut() const { return bodyBytes > body.size(); }

    // The first value of a header (name compared without letter case); null when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};
