#include "KLPageMediaGate.h"

#include "KLLogText.h"
#include "KLMediaInput.h"
#include "KLPageMediaCheck.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUrl>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The bytes of a file's start that tell its kind: FFmpeg's own first probe reads as many.
constexpr int kHeadBytes = 2048;
// Refused media logged, each once: a hostile page may name many.
constexpr int kMaxRefusalsLogged = 64;
constexpr int kMaxLoggedChars = 120;

// The names under which the allowed demuxers' files come (MediaInputLimits' allow-list).
bool hasMediaExtension(const QString& path)
{
    static const QSet<QString> extensions = {
        // mov
        "mov", "qt", "mp4", "m4a", "m4v", "m4b", "m4p", "3gp", "3g2", "mj2", "f4v", "f4a", "f4p", "f4b", "ismv", "isma",
        // matroska
        "mkv", "mka", "mks", "mk3d", "webm",
        // mpegts, mpeg
        "ts", "m2ts", "mts", "m2t", "tsv", "tsa", "mpg", "mpeg", "mpe", "m1v", "m2v", "m2p", "vob", "vro", "mp2", "mpa",
        // avi, flv, mp3, aac, wav, ogg, flac, nut
        "avi", "divx", "flv", "mp3", "aac", "adts", "wav", "wave", "ogg", "oga", "ogv", "ogx", "ogm", "opus", "spx",
        "flac", "nut"};
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

bool isInside(const QString& path, const QString& root)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

QString printable(const QString& text)
{
    return klPrintableForLog(text, kMaxLoggedChars);
}

} // namespace

bool KLPageMediaGate::Identity::operator==(const Identity& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs;
}

KLPageMediaGate::Identity KLPageMediaGate::identityOf(const struct stat& status)
{
    Identity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

KLPageMediaGate::KLPageMediaGate(QObject* parent) : QObject(parent) {}

KLPageMediaGate::~KLPageMediaGate()
{
    // Each check's delete sets its stop flag: its judge's child ends at once, and nothing is waited for.
    running.clear();
}

void KLPageMediaGate::setPackageFolder(const QString& folder)
{
    QString canonical;
    if (!folder.isEmpty()) {
        const QFileInfo info(folder);
        if (info.isDir())
            canonical = info.canonicalFilePath();
    }
    {
        QMutexLocker lock(&mutex);
        if (folder == packageGiven && canonical == packageCanonical)
            return; // the same package again (a reload): what was judged still holds
        packageGiven = folder;
        packageCanonical = canonical;
        ++generation;
        verdicts.clear();
        overflowLogged = false;
    }
    running.clear();
    checks = KLPageMediaCheck::makeOwner();
    loggedRefusals.clear();
}

bool KLPageMediaGate::mayLoad(const QUrl& url, Request request)
{
    if (!url.isLocalFile())
        return true;
    const QString path = url.path(QUrl::FullyDecoded);
    QString given;
    QString canonical;
    quint64 asked = 0;
    {
        QMutexLocker lock(&mutex);
        given = packageGiven;
        canonical = packageCanonical;
        asked = generation;
    }
    if (canonical.isEmpty() || path.isEmpty())
        return true;
    // Not a package file (or no file at all): the request rules' to judge.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (!isInside(real, canonical))
        return true;
    if (request == Request::Other && !isMediaKind(path))
        return true;

    // The medium's name in its package, opened there without following a link.
    QString folder = canonical;
    QString name = real.mid(canonical.size());
    if (isInside(path, given)) {
        folder = given;
        name = path.mid(given.size());
    } else if (isInside(path, canonical)) {
        name = path.mid(canonical.size());
    }

    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    const Identity now = identityOf(status);
    {
        QMutexLocker lock(&mutex);
        if (asked != generation)
            return false; // another package meanwhile
        const auto found = verdicts.find(path);
        if (found != verdicts.end()) {
            if (found->state == State::Allowed && found->identity == now)
                return true;
            if (found->state != State::Allowed)
                return false;              // refused, or still being judged
            found->state = State::Pending; // allowed, but the file changed since
        } else {
            if (verdicts.size() >= kMaxMedia) {
                const bool first = !overflowLogged;
                overflowLogged = true;
                lock.unlock();
                if (first)
                    qWarning().noquote() << "courseware page: more media than are judged, refused unjudged from"
                                         << printable(name);
                return false;
            }
            verdicts.insert(path, Verdict());
        }
    }
    // Never judged here: the engine may ask on the GUI thread, which must not wait for the judge.
    QMetaObject::invokeMethod(
        this, [this, path, folder, name, asked] { judge(path, folder, name, asked); }, Qt::QueuedConnection);
    return false;
}

void KLPageMediaGate::judge(const QString& path, const QString& folder, const QString& name, quint64 forGeneration)
{
    {
        QMutexLocker lock(&mutex);
        if (forGeneration != generation)
            return;
    }
    auto check = std::make_unique<KLPageMediaCheck>(folder, QStringList{name}, nullptr, checks);
    connect(check.get(), &KLPageMediaCheck::finished, this,
            [this, path, name, forGeneration] { finish(path, name, forGeneration); });
    running[path] = std::move(check);
}

void KLPageMediaGate::finish(const QString& path, const QString& name, quint64 forGeneration)
{
    const auto found = running.find(path);
    if (found == running.end())
        return;
    const QVector<KLPageMediaCheck::Answer> answers = found->second->answers();
    // Inside its own signal: deleted once that has returned.
    found->second.release()->deleteLater();
    running.erase(found);
    if (answers.isEmpty())
        return;
    const KLPageMediaCheck::Answer& answer = answers.first();

    Verdict verdict;
    struct stat status;
    if (answer.medium == KLMediaInput::Medium::Allowed && answer.file != nullptr &&
        ::fstat(answer.file->handle(), &status) == 0) {
        // What holds is the file judged, as opened by the check; the engine reads it by name later.
        verdict.state = State::Allowed;
        verdict.identity = identityOf(status);
    } else {
        verdict.state = State::Refused;
    }
    {
        QMutexLocker lock(&mutex);
        if (forGeneration != generation)
            return;
        if (answer.medium == KLMediaInput::Medium::Missing) {
            // Gone meanwhile: a later request judges what is there then.
            verdicts.remove(path);
        } else {
            verdicts.insert(path, verdict);
        }
    }
    const bool ok = verdict.state == State::Allowed;
    if (!ok && answer.medium != KLMediaInput::Medium::Missing)
        logRefusal(name, answer.reason);
    emit judged(path, ok);
    if (ok)
        emit allowed(path);
}

void KLPageMediaGate::logRefusal(const QString& name, const QString& reason)
{
    if (loggedRefusals.contains(name) || loggedRefusals.size() >= kMaxRefusalsLogged)
        return;
    loggedRefusals.insert(name);
    qWarning().noquote() << "courseware page: page medium refused (" + printable(reason) + ") : \"" + printable(name) +
                                "\"";
}

bool KLPageMediaGate::isMediaKind(const QString& path)
{
    if (hasMediaExtension(path))
        return true;
    // Without waiting (a pipe is not read) and only a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat status;
    unsigned char head[kHeadBytes + AVPROBE_PADDING_SIZE];
    std::memset(head, 0, sizeof head);
    ssize_t got = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        got = ::pread(fd, head, kHeadBytes, 0);
    ::close(fd);
    if (got <= 0)
        return false;
    // An ID3v2 tag stands only in front of sound, however long it is.
    if (got >= 3 && std::memcmp(head, "ID3", 3) == 0)
        return true;
    AVProbeData probe = {};
    probe.filename = "";
    probe.buf = head;
    probe.buf_size = int(got);
    // As sure as FFmpeg must be before it stops probing further.
    int score = AVPROBE_SCORE_RETRY;
    const AVInputFormat* format = av_probe_input_format2(&probe, 1, &score);
    return format != nullptr && KLMediaInput::isAllowedFormat(format->name);
}
