/*
 * Serves files below a root folder through one GET route. It answers single byte ranges itself,
 * marks every answer with a version read from the open file, and can pace or disturb the body for
 * tests. A request passes through resolve (path checks), takeFault (the first matching injected
 * fault, spent once), versionOf and ifRangeMatches (whether a range may be honoured) and
 * parseRange. A content provider then reads the file in chunks, applying cuts, stalls and pacing.
 * Settings live in one shared State guarded by its mutex, and each handler copies the rate, clock
 * and sleep when it starts.
 */
#include "FileService.h"

#include "NamedFileWriter.h"
#include "RequestLog.h"
#include "SchoolLog.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QLocale>
#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <httplib.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

// Shared by the service and every route handler. Every field except root is read and written under
// mutex, because handlers run on the server's threads while tests call in from their own.
struct FileService::State
{
    QString root;
    mutable QMutex mutex;
    QWaitCondition stallsReleased;
    QByteArray origin;
    QList<DownloadFault> faults;
    int stalled = 0;
    quint64 releaseRound = 0; // bumped by every release, so a waiting stall knows it was let go
    bool stopping = false;
    qint64 rateLimit = 0; // bytes per second; 0: none
    // Replaced through setPacing. A handler copies both under the mutex before its body starts, so
    // a change reaches only later downloads.
    ClockNs clock = steadyNs;
    SleepNs sleep = sleepNs;

    static qint64 steadyNs()
    {
        return qint64(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    // Converts to microseconds with a floor of one, so a wait shorter than a microsecond still
    // sleeps: 500 ns sleeps 1 µs.
    static void sleepNs(qint64 ns) { QThread::usleep(quint64(std::max<qint64>(1, ns / 1000))); }

    // The first fault that matches path, spent once; false when none applies.
    bool takeFault(const QByteArray& path, DownloadFault* fault)
    {
        QMutexLocker lock(&mutex);
        // Faults are checked in the order added, so an earlier fault with a broader prefix shadows
        // later ones. An empty prefix matches every path.
        for (int i = 0; i < faults.size(); ++i) {
            DownloadFault& candidate = faults[i];
            if (!path.startsWith(candidate.pathPrefix))
                continue;
            *fault = candidate;
            // With times 0 the fault is never counted down, so it stays until clearFaults or
            // shutdown. With times 2 it is copied out twice and removed on the second take.
            if (candidate.times > 0 && --candidate.times == 0)
                faults.removeAt(i);
            return true;
        }
        return false;
    }

    // Waits until released, stopping, or the stall limit passed. False when the server stops.
    bool stall()
    {
        QMutexLocker lock(&mutex);
        // Holds the round seen on entry. Any later releaseStalls bumps releaseRound, so a release
        // is noticed even if it came between two waits, and a spurious wake-up just loops.
        const quint64 round = releaseRound;
        ++stalled;
        // The limit counts from entry, and the same deadline is passed to wait, so the loop cannot
        // outlive it.
        QDeadlineTimer deadline(qint64(stallLimitSecs) * 1000);
        while (!stopping && releaseRound == round && !deadline.hasExpired())
            stallsReleased.wait(&mutex, deadline);
        --stalled;
        // A stall ended by a release or by the deadline returns true and the body goes on. Only
        // stopping fails the download.
        return !stopping;
    }
};

namespace {

// Both ends are inclusive, so a range holds last - first + 1 bytes.
struct ByteRange
{
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

enum class RangeRequest
{
    Whole,        // no range, several ranges, or one the server ignores
    Part,         // one satisfiable range
    Unsatisfiable // one range that starts at or past the end
};

// One "bytes=" range of a file of size bytes. Anything else is answered with the whole file, as a
// server may.
RangeRequest parseRange(const std::string& header, qint64 size, ByteRange* range)
{
    // Examples for a file of 1000 bytes: "bytes=100-199" gives 100..199, "bytes=900-" gives
    // 900..999, "bytes=-300" gives 700..999, "bytes=500-5000" is clipped to 500..999, and
    // "bytes=1000-" is Unsatisfiable.
    const QByteArray text = QByteArray::fromStdString(header).trimmed();
    if (!text.startsWith("bytes="))
        return RangeRequest::Whole;
    const QByteArray spec = text.mid(6).trimmed();
    // Several ranges would need a multipart answer, which this route does not build, so they fall
    // back to the whole file.
    if (spec.contains(','))
        return RangeRequest::Whole;
    const int dash = spec.indexOf('-');
    if (dash < 0)
        return RangeRequest::Whole;
    const QByteArray firstText = spec.left(dash).trimmed();
    const QByteArray lastText = spec.mid(dash + 1).trimmed();
    bool ok = false;
    if (firstText.isEmpty()) {
        // The last n bytes.
        const qint64 suffix = lastText.toLongLong(&ok);
        if (!ok || suffix < 0)
            return RangeRequest::Whole;
        // A zero-length suffix, or any suffix of an empty file, selects no byte.
        if (suffix == 0 || size == 0)
            return RangeRequest::Unsatisfiable;
        // A suffix longer than the file covers all of it: size 100 with "bytes=-500" gives 0..99.
        range->first = std::max<qint64>(0, size - suffix);
        range->last = size - 1;
        return RangeRequest::Part;
    }
    const qint64 first = firstText.toLongLong(&ok);
    if (!ok || first < 0)
        return RangeRequest::Whole;
    qint64 last = size - 1;
    if (!lastText.isEmpty()) {
        last = lastText.toLongLong(&ok);
        // A reversed range such as "bytes=5-2" is treated as no range and gets the whole file, not
        // 416.
        if (!ok || last < first)
            return RangeRequest::Whole;
    }
    // Tested after last is parsed, so "bytes=2000-3000" on a 1000-byte file gives 416, as does
    // "bytes=1000-".
    if (first >= size)
        return RangeRequest::Unsatisfiable;
    range->first = first;
    range->last = std::min(last, size - 1);
    return RangeRequest::Part;
}

std::string contentType(const QString& fileName)
{
    // Only the suffix decides, compared in lower case. Unknown suffixes get a generic binary type.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("zip"))
        return "application/zip";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return "image/jpeg";
    if (suffix == QLatin1String("mp4"))
        return "video/mp4";
    if (suffix == QLatin1String("mp3"))
        return "audio/mpeg";
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("json"))
        return "application/json";
    return "application/octet-stream";
}

// The file below root that a URL path names, or empty. Every segment must be a plain visible
// name, and the resolved file must still lie below root (no link leads out of it).
QString resolve(const QString& root, const QString& relative)
{
    // Rejects empty segments (so "a//b" and a trailing slash fail), any segment starting with a
    // dot (covering ".", ".." and hidden names), backslashes and NUL, all before touching the file
    // system.
    const QStringList segments = relative.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment.startsWith(QLatin1Char('.')) || segment.contains(QLatin1Char('\\')) ||
            segment.contains(QChar(0)))
            return QString();
    }
    // Canonical paths resolve links on both sides. canonicalFilePath is empty for a missing file,
    // which therefore ends as 404.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo file(QDir(root).filePath(relative));
    const QString canonical = file.canonicalFilePath();
    // The slash added to the root keeps a sibling such as "<root>-other" from passing the prefix
    // test, and isFile turns folders away.
    if (canonicalRoot.isEmpty() || canonical.isEmpty() || !file.isFile() ||
        !canonical.startsWith(canonicalRoot + QLatin1Char('/')))
        return QString();
    return canonical;
}

// The version of an open file: its entity tag and its modification time.
struct Version
{
    std::string etag;
    std::string lastModified;
    qint64 mtimeSecs = 0;
};

Version versionOf(const QFile& file)
{
    // If fstat fails, an empty Version is returned. The answer then carries no ETag or
    // Last-Modified, and no non-empty If-Range can match it.
    Version version;
    struct stat info
    {
    };
    if (::fstat(file.handle(), &info) != 0)
        return version;
    version.mtimeSecs = qint64(info.st_mtim.tv_sec);
    // Nanosecond precision, so two writes within the same second still produce different tags.
    const qint64 mtimeNs = qint64(info.st_mtim.tv_sec) * 1000000000LL + qint64(info.st_mtim.tv_nsec);
    // Inode, size and time in hexadecimal. A file renamed over the old one has a new inode, so its
    // tag differs even when its size and time are equal.
    version.etag = QStringLiteral("\"%1-%2-%3\"")
                       .arg(quint64(info.st_ino), 0, 16)
                       .arg(qint64(info.st_size), 0, 16)
                       .arg(mtimeNs, 0, 16)
                       .toStdString();
    // Formatted in the C locale so day and month names stay English whatever the system locale is.
    version.lastModified = QLocale::c()
                               .toString(QDateTime::fromSecsSinceEpoch(version.mtimeSecs, Qt::UTC),
                                         QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                               .toStdString();
    return version;
}

// Whether an "If-Range" value names the file's present version. Weak tags never match; a date only
// when it is the file's own and the file is older than a second, so that a change within the same
// second cannot hide behind it.
bool ifRangeMatches(const std::string& ifRange, const Version& version)
{
    // Without If-Range the range is honoured unconditionally.
    if (ifRange.empty())
        return true;
    // A strong tag must equal this version's tag exactly.
    if (ifRange.front() == '"')
        return ifRange == version.etag;
    if (ifRange.rfind("W/", 0) == 0)
        return false;
    // Anything else is taken as a date. It must equal this file's Last-Modified text, and the
    // clock must be more than a second past the modification: a file changed at second 100 matches
    // only from second 102 on.
    return ifRange == version.lastModified && QDateTime::currentSecsSinceEpoch() > version.mtimeSecs + 1;
}

void notFound(httplib::Response& response)
{
    response.status = 404;
    response.set_content("not found\n", "text/plain");
}

} // namespace

// Stored as an absolute path, resolved against the working folder at construction, so later
// changes of that folder do not move the root.
FileService::FileService(const QString& rootDir) : m_state(std::make_shared<State>())
{
    m_state->root = QDir(rootDir).absolutePath();
}

FileService::~FileService()
{
    // Wakes stalled handlers so they fail at once instead of waiting out stallLimitSecs.
    shutdown();
}

QString FileService::rootDir() const
{
    return m_state->root;
}

void FileService::setOrigin(const QByteArray& origin)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->origin = origin;
}

QString FileService::urlPath(const QString& relativePath)
{
    return QStringLiteral("/files/") + relativePath;
}

bool FileService::replaceFile(const QString& relativePath, const QByteArray& bytes)
{
    // mkpath creates any missing parent folders and also succeeds when they already exist.
    const QString path = QDir(m_state->root).filePath(relativePath);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // A new file renamed over the old one: a download that has the old one open keeps reading the old
    // version, and a link at the name is replaced, never written through.
    return NamedFileWriter::replace(path, bytes, NamedFileWriter::Access::Readable);
}

void FileService::setRateLimit(qint64 bytesPerSecond)
{
    QMutexLocker lock(&m_state->mutex);
    // Negative rates are clamped to 0, which means no limit.
    m_state->rateLimit = std::max<qint64>(0, bytesPerSecond);
}

qint64 FileService::rateLimit() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->rateLimit;
}

void FileService::setPacing(ClockNs clock, SleepNs sleep)
{
    QMutexLocker lock(&m_state->mutex);
    // An empty function restores the default, so the pace lambda never calls an empty
    // std::function.
    m_state->clock = clock ? std::move(clock) : ClockNs(State::steadyNs);
    m_state->sleep = sleep ? std::move(sleep) : SleepNs(State::sleepNs);
}

void FileService::addFault(const DownloadFault& fault)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->faults.append(fault);
}

void FileService::clearFaults()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->faults.clear();
}

void FileService::releaseStalls()
{
    QMutexLocker lock(&m_state->mutex);
    // The bump of the round is what ends each waiter's loop. A stall that begins after this call
    // records the new round and waits again.
    ++m_state->releaseRound;
    m_state->stallsReleased.wakeAll();
}

int FileService::stalledCount() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->stalled;
}

void FileService::shutdown()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->stopping = true;
    // Clearing faults lets downloads that start later run without faults. stopping also cuts
    // pacing waits short and makes any new stall fail at once.
    m_state->faults.clear();
    m_state->stallsReleased.wakeAll();
}

void FileService::registerRoutes(httplib::Server& server, RequestLog* log)
{
    // The lambda holds its own shared_ptr, so State stays alive for handlers that are still
    // running.
    std::shared_ptr<State> state = m_state;
    server.Get("/files/(.+)", [state, log](const httplib::Request& request, httplib::Response& response) {
        if (log)
            log->record(request);
        // The part after "/files/": "courseware/a.zip" for "/files/courseware/a.zip".
        const QString relative = QString::fromStdString(request.matches[1].str());
        const QString path = resolve(state->root, relative);
        if (path.isEmpty()) {
            notFound(response);
            return;
        }
        // Shared so the content provider, called once per chunk after this lambda returns, keeps
        // the file open. The version is read from this same handle, so the tag names the exact
        // file being sent even if replaceFile renames another one over it.
        auto file = std::make_shared<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            notFound(response);
            return;
        }
        const qint64 size = file->size();

        // cpp-httplib would cut ranged answers itself (and get a range past the end wrong); this route
        // answers ranges on its own, so the library must see none.
        const std::string rangeHeader = request.get_header_value("Range");
        // The cast is needed because the handler receives a const request. The header was copied
        // into rangeHeader beforehand.
        const_cast<httplib::Request&>(request).ranges.clear();

        DownloadFault fault;
        const QByteArray urlPath = QByteArray::fromStdString(request.path);
        // The fault is taken before the answer is decided, so a request later answered 416 still
        // spends it. A request answered 404 does not spend it.
        const bool faulty = state->takeFault(urlPath, &fault);
        if (faulty && fault.kind == DownloadFault::Kind::Redirect) {
            QByteArray location = fault.location;
            if (location.isEmpty()) {
                QMutexLocker lock(&state->mutex);
                // request.target keeps the query string. With no origin set, the location is just
                // that target.
                location = state->origin + QByteArray::fromStdString(request.target);
            }
            response.status = fault.status;
            response.set_header("Location", location.toStdString());
            response.set_content("redirected\n", "text/plain");
            return;
        }

        const Version version = versionOf(*file);
        // With IgnoreIfRange, the If-Range check is skipped and the range is served as if it
        // matched.
        const bool ifRangeHonoured = !(faulty && fault.kind == DownloadFault::Kind::IgnoreIfRange);
        ByteRange range{0, size - 1};
        RangeRequest kind = RangeRequest::Whole;
        // A range is parsed only when a Range header is present, no fault forces the whole file,
        // and If-Range matches or is ignored. Otherwise kind stays Whole and the answer is 200.
        if (!rangeHeader.empty() && !(faulty && fault.kind == DownloadFault::Kind::IgnoreRange) &&
            !(faulty && fault.kind == DownloadFault::Kind::WholeWithContentRange) &&
            (!ifRangeHonoured || ifRangeMatches(request.get_header_value("If-Range"), version)))
            kind = parseRange(rangeHeader, size, &range);
        response.set_header("Accept-Ranges", "bytes");
        if (!version.etag.empty()) {
            response.set_header("ETag", version.etag);
            response.set_header("Last-Modified", version.lastModified);
        }
        if (kind == RangeRequest::Unsatisfiable) {
            response.status = 416;
            response.set_header("Content-Range", QStringLiteral("bytes */%1").arg(size).toStdString());
            response.set_content("range not satisfiable\n", "text/plain");
            return;
        }
        if (kind == RangeRequest::Part) {
            response.status = 206;
            response.set_header(
                "Content-Range",
                QStringLiteral("bytes %1-%2/%3").arg(range.first).arg(range.last).arg(size).toStdString());
        } else {
            response.status = 200;
            range = ByteRange{0, size - 1};
            // The broken-server fault: a 200 answer that also carries a whole-file Content-Range,
            // such as "bytes 0-999/1000".
            if (faulty && fault.kind == DownloadFault::Kind::WholeWithContentRange)
                response.set_header("Content-Range",
                                    QStringLiteral("bytes 0-%1/%2").arg(size - 1).arg(size).toStdString());
        }
        // parseRange answers every range on an empty file as Unsatisfiable or Whole, so an empty
        // file reaches here only as a 200 and gets an empty body without a provider.
        if (size == 0) {
            response.set_content(std::string(), contentType(path));
            return;
        }
        const qint64 length = range.last - range.first + 1;
        // afterBytes counts from the start of this answer's body, not of the file: a cut at 1000
        // on range 500..1999 ends after file byte 1499. It is -1 when there is no fault.
        const qint64 faultAt = faulty ? std::max<qint64>(0, fault.afterBytes) : -1;
        const DownloadFault::Kind faultKind = fault.kind;
        // A shared flag, so a stall happens once per download even though the provider is called
        // again for every chunk.
        auto stalledAlready = std::make_shared<bool>(false);
        qint64 rate = 0;
        ClockNs clock;
        SleepNs sleep;
        {
            QMutexLocker lock(&state->mutex);
            rate = state->rateLimit;
            clock = state->clock;
            sleep = state->sleep;
        }
        // Paced: the byte at offset n leaves no earlier than n / rate seconds after the first.
        auto startNs = std::make_shared<qint64>(-1);
        // Chunks are a fiftieth of the rate, kept between 1 KiB and chunkBytes: 100000 B/s gives
        // 2000-byte chunks, and 10000000 B/s gives 65536.
        const qint64 chunk = rate > 0 ? std::clamp<qint64>(rate / 50, 1024, chunkBytes) : chunkBytes;
        // startNs is set on the first chunk, so pacing is measured from when the body starts. With
        // rate 1000, offset 2500 is due 2.5 s after that.
        const auto pace = [state, rate, clock, sleep, startNs](size_t offset) {
            if (rate <= 0)
                return;
            if (*startNs < 0)
                *startNs = clock();
            const qint64 dueNs = *startNs + qint64(double(offset) * 1e9 / double(rate));
            // In slices, so a server that stops is not held up by a slow download.
            constexpr qint64 sliceNs = 100LL * 1000 * 1000;
            // Loops until the clock reaches the due time, so a sleep that returns early only
            // repeats the loop. The stopping check ends the wait within one slice.
            for (qint64 waitNs = dueNs - clock(); waitNs > 0; waitNs = dueNs - clock()) {
                {
                    QMutexLocker lock(&state->mutex);
                    if (state->stopping)
                        return;
                }
                sleep(std::min(waitNs, sliceNs));
            }
        };

        // Returning false from the provider ends the connection mid-body. offset is relative to
        // the body, not to the file.
        response.set_content_provider(size_t(length), contentType(path),
                                      [state, file, start = range.first, faulty, faultKind, faultAt, stalledAlready,
                                       chunk, pace](size_t offset, size_t remaining, httplib::DataSink& sink) {
                                          qint64 want = std::min<qint64>(qint64(remaining), chunk);
                                          // Bytes up to faultAt are sent, with the last chunk
                                          // trimmed to end exactly there. The next call then finds
                                          // offset at faultAt and cuts.
                                          if (faulty && faultKind == DownloadFault::Kind::CutAfter) {
                                              if (qint64(offset) >= faultAt)
                                                  return false; // the connection is closed mid-body
                                              want = std::min<qint64>(want, faultAt - qint64(offset));
                                          }
                                          if (faulty && faultKind == DownloadFault::Kind::StallAfter &&
                                              !*stalledAlready) {
                                              // The call whose offset first reaches faultAt
                                              // stalls, and earlier chunks are trimmed to stop
                                              // there. With afterBytes 0 the stall comes before
                                              // any byte is sent.
                                              if (qint64(offset) >= faultAt) {
                                                  *stalledAlready = true;
                                                  if (!state->stall())
                                                      return false;
                                              } else {
                                                  want = std::min<qint64>(want, faultAt - qint64(offset));
                                              }
                                          }
                                          pace(offset);
                                          // Seeks on every call because offset is relative to the
                                          // range: for range 500..999 and offset 200, reading
                                          // starts at file byte 700.
                                          if (!file->seek(start + qint64(offset)))
                                              return false;
                                          const QByteArray bytes = file->read(want);
                                          // An empty read ends the download instead of returning
                                          // to the same offset again and again.
                                          if (bytes.isEmpty())
                                              return false;
                                          return sink.write(bytes.constData(), size_t(bytes.size()));
                                      });
    });
}
