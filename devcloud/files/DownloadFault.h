#pragma once

#include <QByteArray>
#include <QtGlobal>

// A fault the file service plays on the next downloads, for tests of resumable download clients.
struct DownloadFault
{
    enum class Kind
    {
        IgnoreRange,          // answer a ranged request with 200 and the whole file
        Redirect,             // answer with status (301 or 302) and location, sending no file
        StallAfter,           // send afterBytes of the body, then nothing until FileService::releaseStalls()
        CutAfter,             // send afterBytes of the body, then close the connection
        IgnoreIfRange,        // answer a range with its part even when "If-Range" names another version
        WholeWithContentRange // a broken server: 200 and the whole file, with "Content-Range" of the whole file
    };

    Kind kind = Kind::CutAfter;
    qint64 afterBytes = 0;
    int status = 302;
    // Redirect target; empty: the same file's absolute https address (the fault is spent by then,
    // unless times is 0).
    QByteArray location;
    // Only downloads whose path starts with this ("/files/..."); empty: every download.
    QByteArray pathPrefix;
    // Downloads it applies to before it is spent; 0: every download until FileService::clearFaults().
    int times = 1;

    static DownloadFault ignoreRange() { return make(Kind::IgnoreRange, 0); }
    static DownloadFault redirect(int status = 302, const QByteArray& location = QByteArray())
    {
        DownloadFault fault = make(Kind::Redirect, 0);
        fault.status = status;
        fault.location = location;
        return fault;
    }
    static DownloadFault stallAfter(qint64 bytes) { return make(Kind::StallAfter, bytes); }
    static DownloadFault cutAfter(qint64 bytes) { return make(Kind::CutAfter, bytes); }
    static DownloadFault ignoreIfRange() { return make(Kind::IgnoreIfRange, 0); }
    static DownloadFault wholeWithContentRange() { return make(Kind::WholeWithContentRange, 0); }

private:
    static DownloadFault make(Kind kind, qint64 bytes)
    {
        DownloadFault fault;
        fault.kind = kind;
        fault.afterBytes = bytes;
        return fault;
    }
};
