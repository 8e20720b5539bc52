#include "KLRecordingRecovery.h"

#include "KLRecordingFile.h"
#include "KLWriterLock.h"
#include "MediaJudge.h"
#include "MediaSampleTables.h"
#include "NamedFileOpen.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How many top-level boxes the reason of an unreadable file is looked for in, at most.
constexpr int kBoxesLookedAt = 4096;

bool isFinalName(const QString& name)
{
    return !name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive);
}

QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("not a plain file: a link");
    if (S_ISFIFO(mode))
        return QStringLiteral("not a plain file: a named pipe");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("not a plain file: a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("not a plain file: a socket");
    return QStringLiteral("not a plain file");
}

qint64 readAt(int fd, unsigned char* buffer, qint64 bytes, qint64 offset)
{
    qint64 done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(fd, buffer + done, size_t(bytes - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

bool isBoxType(const unsigned char* type)
{
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = type[i];
        if (!(std::isalnum(c) || c == ' ' || c == 0xa9))
            return false;
    }
    return true;
}

QString typeText(const unsigned char* type)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(type), 4);
}

// Why a file is no readable MP4, told from its top-level boxes alone: cut short (a box runs past the
// end, or no index), no MP4 at all, or nothing wrong at this level (an empty text).
QString boxReason(int fd, qint64 sizeBytes)
{
    qint64 at = 0;
    bool header = false;
    bool index = false;
    bool samples = false;
    for (int boxes = 0; at < sizeBytes && boxes < kBoxesLookedAt; ++boxes) {
        unsigned char head[16];
        const qint64 got = readAt(fd, head, qMin<qint64>(16, sizeBytes - at), at);
        if (got < 8) {
            return boxes == 0 ? QStringLiteral("not an MP4: %1 bytes, too few for a box").arg(sizeBytes)
                              : QStringLiteral("cut short: a box begins %1 bytes before the end").arg(sizeBytes - at);
        }
        if (!isBoxType(head + 4)) {
            return boxes == 0 ? QStringLiteral("not an MP4: it does not begin with a box")
                              : QStringLiteral("damaged: no box at byte %1 of %2").arg(at).arg(sizeBytes);
        }
        const QString type = typeText(head + 4);
        static const QStringList firstBoxes{QStringLiteral("ftyp"), QStringLiteral("styp"), QStringLiteral("moov"),
                                            QStringLiteral("mdat"), QStringLiteral("free"), QStringLiteral("skip"),
                                            QStringLiteral("wide"), QStringLiteral("pdin"), QStringLiteral("uuid")};
        if (boxes == 0 && !firstBoxes.contains(type))
            return QStringLiteral("not an MP4: it begins with no MP4 box");
        quint64 size = (quint64(head[0]) << 24) | (quint64(head[1]) << 16) | (quint64(head[2]) << 8) | head[3];
        qint64 headerBytes = 8;
        if (size == 1) {
            if (got < 16)
                return QStringLiteral("cut short: the '%1' box at byte %2 ends in its header").arg(type).arg(at);
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | head[i];
            headerBytes = 16;
        } else if (size == 0) {
            size = quint64(sizeBytes - at);
        }
        if (size < quint64(headerBytes))
            return QStringLiteral("damaged: the '%1' box at byte %2 is smaller than its header").arg(type).arg(at);
        if (size > quint64(sizeBytes - at)) {
            return QStringLiteral("cut short: its '%1' box at byte %2 needs %3 bytes, the file ends at %4")
                .arg(type)
                .arg(at)
                .arg(size)
                .arg(sizeBytes);
        }
        header = header || type == QLatin1String("ftyp");
        index = index || type == QLatin1String("moov");
        samples = samples || type == QLatin1String("mdat");
        at += qint64(size);
    }
    if (!index) {
        return header || samples ? QStringLiteral("cut short: no index ('moov' box) in its %1 bytes").arg(sizeBytes)
                                 : QStringLiteral("not an MP4: neither an 'ftyp' nor a 'moov' box");
    }
    return QString();
}

// Characters that end a line, turn text around or hide it in a terminal or a log viewer.
bool escapedInLog(uint codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escapeForLog(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        uint codePoint = c.unicode();
        int units = 1;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(c, text.at(i + 1));
            units = 2;
        }
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('"'))
            out += QLatin1String("\\\"");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (codePoint < 0x20 || codePoint == 0x7f)
            out += QStringLiteral("\\x%1").arg(codePoint, 2, 16, QLatin1Char('0'));
        else if (escapedInLog(codePoint))
            out += QStringLiteral("\\u{%1}").arg(codePoint, 0, 16);
        else
            out += text.midRef(i, units);
        i += units - 1;
    }
    return out;
}

// Every entry of folder, of any kind (files, folders, links, dangling ones too): the names taken there.
// Cut short (and then not to be used) once stop is set: a folder may hold any number of names.
QSet<QString> entriesOf(const QString& folder, const std::atomic_bool& stop)
{
    QSet<QString> names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return names;
    int sinceLook = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (++sinceLook == 1024) {
            sinceLook = 0;
            if (stop)
                break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.insert(QFile::decodeName(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

bool isPlainFile(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void stampFrom(const struct stat& st, quint64* device, quint64* inode, qint64* sizeBytes, qint64* modifiedNs,
               qint64* changedNs)
{
    *device = quint64(st.st_dev);
    *inode = quint64(st.st_ino);
    *sizeBytes = qint64(st.st_size);
    *modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    *changedNs = qint64(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

} // namespace

KLRecordingRecovery::KLRecordingRecovery() = default;

KLRecordingRecovery::~KLRecordingRecovery() = default;

void KLRecordingRecovery::setHook(Hook hook)
{
    m_hook = std::move(hook);
}

void KLRecordingRecovery::setJudge(Judge judge)
{
    m_judge = std::move(judge);
}

void KLRecordingRecovery::requestStop()
{
    m_stop = true;
}

KLRecordingRecovery::Counts KLRecordingRecovery::counts() const
{
    Counts counts;
    counts.judged = m_judgedCount;
    counts.renames = m_renameCount;
    counts.checked = m_checkedCount;
    return counts;
}

void KLRecordingRecovery::runHook(Stage stage, const QString& path)
{
    if (m_hook)
        m_hook(stage, path, m_stop);
}

KLRecordingRecovery::Stamp KLRecordingRecovery::stampOf(const QString& path)
{
    Stamp stamp;
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stampFrom(st, &stamp.device, &stamp.inode, &stamp.sizeBytes, &stamp.modifiedNs, &stamp.changedNs);
    return stamp;
}

KLRecordingRecovery::Stamp KLRecordingRecovery::stampOf(int fd)
{
    Stamp stamp;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return stamp;
    stampFrom(st, &stamp.device, &stamp.inode, &stamp.sizeBytes, &stamp.modifiedNs, &stamp.changedNs);
    return stamp;
}

bool KLRecordingRecovery::isWhole(const QString& path)
{
    // Anything but a regular file at the name is no recording, and is never opened.
    const namedfiles::RegularFile file = namedfiles::openRegular(QFile::encodeName(path), O_RDONLY);
    if (!file.isOpen())
        return false;
    const bool whole = isWholeFile(file.fd);
    ::close(file.fd);
    return whole;
}

bool KLRecordingRecovery::isWholeFile(int fd, const std::function<bool()>& stopNow)
{
    return checkFile(fd, stopNow).whole;
}

KLRecordingRecovery::Check KLRecordingRecovery::checkFile(int fd, const std::function<bool()>& stopNow)
{
    return checkJudged(fd, stopNow, nullptr);
}

bool KLRecordingRecovery::passesFastChecks(int fd, const struct stat& st, Check* refused)
{
    if (!S_ISREG(st.st_mode)) {
        refused->reason = kindOf(st.st_mode);
        return false;
    }
    if (st.st_size <= 0) {
        refused->reason = QStringLiteral("empty");
        return false;
    }
    const qint64 sizeBytes = qint64(st.st_size);
    const char* overfull = nullptr;
    // The file as looked up here is what the tables are checked against and what the judge keeps it as.
    if (!MediaSampleTables::fitFile(fd, sizeBytes, &overfull)) {
        refused->reason = QStringLiteral("its sample tables name more than its %1 bytes hold").arg(sizeBytes);
        if (overfull != nullptr)
            refused->reason += QStringLiteral(": ") + QString::fromUtf8(overfull);
        return false;
    }
    return true;
}

KLRecordingRecovery::Check KLRecordingRecovery::checkOf(bool allowed, bool stopped, bool overLimit, bool childEnded,
                                                        const std::string& reason, int fd, qint64 sizeBytes,
                                                        const std::function<bool()>& stopNow)
{
    Check check;
    if (stopped || (stopNow && stopNow())) {
        check.stopped = true;
        check.reason = QStringLiteral("not judged: stopped");
        return check;
    }
    if (allowed) {
        check.whole = true;
        return check;
    }
    check.again = childEnded;
    if (overLimit) {
        check.reason = QStringLiteral("reading it costs more than a recording may: ") + QString::fromStdString(reason);
        return check;
    }
    // The boxes tell a file cut short or no MP4 at all better than the reader's last words.
    const QString boxes = boxReason(fd, sizeBytes);
    check.reason = boxes.isEmpty() ? QString::fromStdString(reason) : boxes;
    return check;
}

KLRecordingRecovery::Check KLRecordingRecovery::checkJudged(int fd, const std::function<bool()>& stopNow, Stamp* after)
{
    Check check;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        check.reason = QStringLiteral("cannot be looked at: ") + QString::fromLocal8Bit(::strerror(errno));
        return check;
    }
    if (!passesFastChecks(fd, st, &check))
        return check;

    // FFmpeg reads the file in the media judge, a child process held to limits: the MP4 reader only, on
    // this file only, nothing the file names opened. What it costs there is all it may cost. The judges
    // are the process's shared ones: thousands of recordings, and every pass, cost no child's start.
    struct stat ended;
    const MediaJudge::Verdict verdict =
        MediaJudge::judgeShared(fd, st, MediaJudge::Kind::Recording, "mp4", stopNow, &ended);
    if (after != nullptr && ended.st_mode != 0)
        stampFrom(ended, &after->device, &after->inode, &after->sizeBytes, &after->modifiedNs, &after->changedNs);
    return checkOf(verdict.allowed, verdict.stopped, verdict.overLimit, verdict.childEnded, verdict.reason, fd,
                   qint64(st.st_size), stopNow);
}

QString KLRecordingRecovery::nameForLog(const QString& path)
{
    const QLatin1Char quote('"');
    if (path.size() <= kLogNameChars)
        return quote + escapeForLog(path) + quote;
    // The end names the file, the start the folder: the middle goes, never half a character.
    int headChars = kLogNameChars / 3;
    int tailChars = kLogNameChars - headChars;
    if (path.at(headChars - 1).isHighSurrogate())
        --headChars;
    if (path.at(path.size() - tailChars).isLowSurrogate())
        --tailChars;
    return quote + escapeForLog(path.left(headChars)) + quote +
           QStringLiteral("...(%1 characters)...").arg(path.size() - headChars - tailChars) + quote +
           escapeForLog(path.right(tailChars)) + quote;
}

void KLRecordingRecovery::tellUnreadable(Judgement& judgement, const QString& path)
{
    if (judgement.told)
        return;
    judgement.told = true;
    // The page lists every plain file of a recording's name that is not empty.
    const bool listed = judgement.reason != QLatin1String("empty") &&
                        !judgement.reason.startsWith(QLatin1String("not a plain file"));
    qWarning().noquote() << QStringLiteral("recording cannot be read, %1 (%2) : %3")
                                .arg(listed ? QStringLiteral("listed as it is") : QStringLiteral("not listed"),
                                     judgement.reason.isEmpty() ? QStringLiteral("not whole") : judgement.reason,
                                     nameForLog(path));
}

void KLRecordingRecovery::checkFinalNames(const QString& folder, const QSet<QString>& names, Result& result,
                                          QSet<QString>& seen)
{
    QStringList finals;
    for (const QString& name : names) {
        if (isFinalName(name))
            finals.append(name);
    }
    std::sort(finals.begin(), finals.end());

    for (const QString& name : qAsConst(finals)) {
        if (m_stop) {
            result.stopped = true;
            return;
        }
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        // Gone, or a folder of that name, which the walk enters.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        Stamp stamp;
        stampFrom(st, &stamp.device, &stamp.inode, &stamp.sizeBytes, &stamp.modifiedNs, &stamp.changedNs);
        auto known = m_judged.find(path);
        if (known != m_judged.end() && known->stamp == stamp) {
            // Unchanged since it was looked at: nothing is opened, nothing said again.
            seen.insert(path);
            if (known->verdict == Verdict::Unwhole)
                result.unreadable.append(path);
            continue;
        }
        // An empty file is the page's own to remove (or keep, while a writer holds it).
        if (S_ISREG(st.st_mode) && st.st_size == 0)
            continue;
        Judgement judgement;
        if (!S_ISREG(st.st_mode)) {
            // Never opened: a named pipe would wait for a writer, a device never end, a link lead elsewhere.
            judgement.stamp = stamp;
            judgement.reason = kindOf(st.st_mode);
        } else {
            KLWriterLock lock;
            const KLWriterLock::Attempt attempt = lock.attempt(path, KLWriterLock::IfMissing::Fail);
            if (attempt == KLWriterLock::Attempt::Held)
                continue; // still written: left alone, said nothing of
            if (attempt == KLWriterLock::Attempt::Unknown) {
                if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                    continue;
                judgement.stamp = stampOf(path);
                judgement.reason = QStringLiteral("cannot be opened to be read");
            } else {
                judgement.stamp = stampOf(lock.descriptor());
                ++m_checkedCount;
                Stamp judged;
                const Check check = checkJudged(lock.descriptor(), [this] { return m_stop.load(); }, &judged);
                if (check.stopped || m_stop) {
                    // A check cut short says nothing; the file is looked at at a later pass.
                    result.stopped = true;
                    return;
                }
                // The file as the judge left it (looked up once it had judged it), and its name now.
                if (judged.sizeBytes < 0)
                    judged = stampOf(lock.descriptor());
                if (judged != judgement.stamp || stampOf(path) != judgement.stamp) {
                    m_judged.remove(path);
                    result.changed.append(path);
                    continue;
                }
                judgement.verdict = check.whole ? Verdict::Whole : Verdict::Unwhole;
                judgement.reason = check.reason;
            }
        }
        seen.insert(path);
        known = m_judged.insert(path, judgement);
        if (known->verdict == Verdict::Unwhole) {
            result.unreadable.append(path);
            tellUnreadable(*known, path);
        }
    }
}

KLRecordingRecovery::Result KLRecordingRecovery::recover(const QString& root,
                                                         const std::function<void(const QString& path)>& placed)
{
    Result result;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return result;
    QSet<QString> seen;
    // The folders the page lists: root and its folders at any depth, neither hidden nor reached through a
    // link. Walked as they are found, the stop looked at before each: a tree may hold any number of them.
    recoverFolder(root, result, seen, placed);
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (!result.stopped && it.hasNext())
        recoverFolder(it.next(), result, seen, placed);
    // The judge of the pass goes back to the shared ones; one still holding files (a pass stopped) ends.
    MediaJudge::giveBackShared(std::move(m_judgeInUse));
    if (result.stopped)
        return result;
    // What is no longer there (moved, removed, or under a folder gone) is forgotten.
    for (auto it = m_judged.begin(); it != m_judged.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_judged.erase(it);
    }
    return result;
}

struct KLRecordingRecovery::Held
{
    QString part;
    std::unique_ptr<KLWriterLock> lock;
    Stamp stamp;           // the locked file as taken
    bool judging = false;  // judged at this pass, not remembered
    bool atJudge = false;  // sent to the media judge: its verdict is the judge's to give
    uint64_t tag = 0;      // what it was sent with
    qint64 sizeBytes = 0;
    Check check;           // its verdict, when not at the judge
};

void KLRecordingRecovery::recoverFolder(const QString& folder, Result& result, QSet<QString>& seen,
                                        const std::function<void(const QString& path)>& placed)
{
    if (m_stop) {
        result.stopped = true;
        return;
    }
    QSet<QString> names = entriesOf(folder, m_stop);
    if (m_stop) {
        result.stopped = true;
        return;
    }
    // First what is in place already, so that what this pass moves into place is not read twice.
    checkFinalNames(folder, names, result, seen);
    if (result.stopped)
        return;
    QStringList parts;
    for (const QString& name : qAsConst(names)) {
        if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".part")))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        if (!KLRecordingFile::finalFileOf(path).isEmpty() && isPlainFile(path))
            parts.append(path);
    }
    std::sort(parts.begin(), parts.end());

    // A few files on their way at once, each locked, so that the judge reads one while this thread takes
    // the next and moves the one before; they are moved in their order all the same. A judge set for
    // tests judges each file in its turn, as before.
    std::deque<Held> held;
    const size_t ahead = m_judge ? 1 : MediaJudge::kInFlight;
    int next = 0;
    for (;;) {
        while (held.size() < ahead && next < parts.size()) {
            if (m_stop) {
                result.stopped = true;
                return;
            }
            take(parts.at(next++), result, seen, held);
            if (result.stopped)
                return;
        }
        if (held.empty())
            return;
        Held file = std::move(held.front());
        held.pop_front();
        finish(file, names, result, seen, placed);
        if (result.stopped)
            return;
    }
}

void KLRecordingRecovery::take(const QString& part, Result& result, QSet<QString>& seen, std::deque<Held>& held)
{
    // Held while it is judged and moved, so two pages (of two copies) never both take it and no
    // writer can be at it meanwhile; a writer's own lock makes this fail and leaves it alone.
    Held file;
    file.part = part;
    file.lock = std::make_unique<KLWriterLock>();
    if (!file.lock->tryLock(part, KLWriterLock::IfMissing::Fail)) {
        if (QFileInfo::exists(part))
            result.written.append(part);
        return;
    }
    seen.insert(part);
    const int fd = file.lock->descriptor();
    // The locked file, which its name led to as it was locked (the lock makes sure). A writer that keeps
    // to the lock leaves it alone, and a file judged once is taken as judged while it keeps its stamp. One
    // that ignores the lock can still change it unseen (through a shared mapping, say, which may leave the
    // times as they were), as it can change the file at its final name: the verdict says what the file was
    // when judged, not what it is later. Its name is looked up again before anything is done by it.
    struct stat st;
    int statusError = 0;
    if (::fstat(fd, &st) == 0) {
        stampFrom(st, &file.stamp.device, &file.stamp.inode, &file.stamp.sizeBytes, &file.stamp.modifiedNs,
                  &file.stamp.changedNs);
    } else {
        statusError = errno;
        st.st_mode = 0;
    }
    const auto known = m_judged.find(part);
    if (known != m_judged.end() && known->stamp == file.stamp && !known->again) {
        held.push_back(std::move(file));
        return;
    }
    runHook(Stage::Judge, part);
    if (m_stop) {
        result.stopped = true;
        return;
    }
    ++m_judgedCount;
    file.judging = true;
    if (m_judge) {
        file.check.whole = m_judge(part);
        file.check.reason = file.check.whole ? QString() : QStringLiteral("not whole");
    } else if (st.st_mode == 0) {
        file.check.reason = QStringLiteral("cannot be looked at: ") + QString::fromLocal8Bit(::strerror(statusError));
    } else if (passesFastChecks(fd, st, &file.check)) {
        // The locked file is what is judged, whatever its name leads to by now.
        if (!m_judgeInUse)
            m_judgeInUse = MediaJudge::borrowShared();
        file.atJudge = true;
        file.tag = ++m_sent;
        file.sizeBytes = qint64(st.st_size);
        m_judgeInUse->send(fd, MediaJudge::Kind::Recording, "mp4", file.tag, [this] { return m_stop.load(); });
    }
    held.push_back(std::move(file));
}

void KLRecordingRecovery::finish(Held& file, QSet<QString>& names, Result& result, QSet<QString>& seen,
                                 const std::function<void(const QString& path)>& placed)
{
    const QString& part = file.part;
    const int fd = file.lock->descriptor();
    auto known = m_judged.find(part);
    if (file.judging) {
        Check check = file.check;
        Stamp judged;
        if (file.atJudge) {
            const std::function<bool()> stopNow = [this, &part] {
                runHook(Stage::Read, part);
                return m_stop.load();
            };
            uint64_t tag = 0;
            const MediaJudge::Verdict verdict = m_judgeInUse->next(&tag, stopNow);
            if (tag != file.tag) {
                // Never so: the judge gives each verdict with the file it was sent with.
                check = Check();
                check.reason = QStringLiteral("no verdict of its own");
            } else {
                check = checkOf(verdict.allowed, verdict.stopped, verdict.overLimit, verdict.childEnded,
                                verdict.reason, fd, file.sizeBytes, stopNow);
            }
        }
        if (m_stop || check.stopped) {
            // A judgement cut short says nothing; the file is judged at a later pass.
            result.stopped = true;
            return;
        }
        // The locked file as the judge left it, and, unless its move looks again just before it
        // renames it, its name now.
        judged = stampOf(fd);
        if (judged != file.stamp || (!check.whole && stampOf(part) != file.stamp)) {
            m_judged.remove(part);
            result.changed.append(part);
            return;
        }
        // A refusal by an ended judge is judged once more at the next pass, so that a file whose judge
        // was ended from outside is not kept hidden for the program's life; refused so again, it stays.
        const bool secondLook = known != m_judged.end() && known->again && known->stamp == file.stamp;
        Judgement judgement;
        judgement.stamp = file.stamp;
        judgement.verdict = check.whole ? Verdict::Whole : Verdict::Unwhole;
        judgement.again = check.again && !secondLook;
        judgement.told = secondLook && known->told;
        judgement.reason = check.reason;
        known = m_judged.insert(part, judgement);
    }
    if (known == m_judged.end())
        return; // never so: a file taken by its remembered verdict keeps it until it is moved
    if (known->verdict == Verdict::Unwhole) {
        result.unwhole.append(part);
        if (!known->told) {
            known->told = true;
            qWarning().noquote() << QStringLiteral("recording left unfinished by its recorder, kept (%1) : %2")
                                        .arg(known->reason, nameForLog(part));
        }
        return;
    }

    QString placedPath;
    QString error;
    Stamp placedStamp;
    Move move = place(part, file.stamp, names, &placedPath, &placedStamp, &error);
    // A move that found no free name did not look at the name again: it is looked at here.
    if (move == Move::NoFreeName && file.judging && stampOf(part) != file.stamp)
        move = Move::Changed;
    switch (move) {
    case Move::Placed: {
        m_judged.remove(part);
        seen.remove(part);
        // Judged whole as it is now: in place, it is not read again while it stays unchanged.
        Judgement judgement;
        judgement.stamp = placedStamp;
        judgement.verdict = Verdict::Whole;
        if (judgement.stamp.sameButRenamed(file.stamp)) {
            m_judged.insert(placedPath, judgement);
            seen.insert(placedPath);
        }
        qInfo().noquote() << QStringLiteral("recording left by its recorder, now listed : ") + nameForLog(placedPath);
        result.placed.append(placedPath);
        if (placed)
            placed(placedPath);
        break;
    }
    case Move::Changed:
        m_judged.remove(part);
        result.changed.append(part);
        break;
    case Move::NoFreeName:
    case Move::Failed:
        // It stays as it is; a later pass moves it once one of its names is free, unjudged.
        result.unplaced.append(part);
        known = m_judged.find(part);
        if (known != m_judged.end() && !known->told) {
            known->told = true;
            qWarning().noquote()
                << (error.isEmpty() ? QStringLiteral("recording left by its recorder kept under its hidden name, "
                                                     "every name it may take is taken : ") +
                                          nameForLog(part)
                                    : QStringLiteral("recording left by its recorder not moved into place (") +
                                          error + QStringLiteral(") : ") + nameForLog(part));
        }
        break;
    }
}

KLRecordingRecovery::Move KLRecordingRecovery::place(const QString& part, const Stamp& judged, QSet<QString>& names,
                                                     QString* placedPath, Stamp* placedStamp, QString* error)
{
    const QString partName = QFileInfo(part).fileName();
    const QString finalPath = KLRecordingFile::finalFileOf(part);
    for (int seconds = 0; seconds < kNamesTried; ++seconds) {
        const QString to = seconds == 0 ? finalPath : KLRecordingFile::laterFile(finalPath, seconds);
        if (to.isEmpty())
            break;
        const QString name = to.mid(to.lastIndexOf(QLatin1Char('/')) + 1);
        if (names.contains(name))
            continue;
        runHook(Stage::Move, part);
        if (stampOf(part) != judged)
            return Move::Changed;
        ++m_renameCount;
        const int renameError = KLRecordingFile::renameWithoutReplacing(part, to);
        if (renameError == EEXIST) {
            // Taken since the folder was listed.
            names.insert(name);
            continue;
        }
        if (renameError != 0) {
            *error = QString::fromLocal8Bit(::strerror(renameError));
            return Move::Failed;
        }
        names.remove(partName);
        names.insert(name);
        *placedStamp = stampOf(to);
        if (!placedStamp->sameButRenamed(judged)) {
            // Changed in the instant before the rename by someone who ignores the writer's lock: back under
            // its hidden name, to be judged again. (The rename itself moves the status change time on.)
            if (KLRecordingFile::renameWithoutReplacing(to, part) == 0) {
                names.remove(name);
                names.insert(partName);
            } else {
                qWarning().noquote() << QStringLiteral("recording changed as it was moved into place : ") + nameForLog(to);
            }
            return Move::Changed;
        }
        *placedPath = to;
        return Move::Placed;
    }
    return Move::NoFreeName;
}
