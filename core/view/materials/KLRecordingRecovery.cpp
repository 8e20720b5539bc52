#include "KLRecordingRecovery.h"

#include "KLRecordingFile.h"
#include "KLWriterLock.h"
#include "MediaInputLimits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folders below root that the page lists: root and its folders at any depth, neither hidden nor
// reached through a link.
QStringList foldersOf(const QString& root)
{
    QStringList folders{root};
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(it.next());
    return folders;
}

// Every entry of folder, of any kind (files, folders, links, dangling ones too): the names taken there.
QSet<QString> entriesOf(const QString& folder)
{
    QSet<QString> names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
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

struct InputCloser
{
    AVFormatContext* context = nullptr;
    ~InputCloser() { avformat_close_input(&context); }
};

int askStop(void* stopNow)
{
    return (*static_cast<const std::function<bool()>*>(stopNow))() ? 1 : 0;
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
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool whole = isWholeFile(fd);
    ::close(fd);
    return whole;
}

bool KLRecordingRecovery::isWholeFile(int fd, const std::function<bool()>& stopNow)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    const qint64 sizeBytes = qint64(st.st_size);

    // The MP4 reader only, on this file only: nothing the file names is opened, and tables that name
    // more samples than the file holds are refused before FFmpeg indexes them.
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    if (mp4 == nullptr)
        return false;
    AVIOInterruptCB interrupt{};
    if (stopNow) {
        interrupt.callback = &askStop;
        interrupt.opaque = const_cast<std::function<bool()>*>(&stopNow);
    }
    InputCloser input;
    const int opened = MediaInputLimits::openFile(&input.context, fd, mp4, stopNow ? &interrupt : nullptr);
    if (opened < 0 || input.context == nullptr || input.context->nb_streams == 0)
        return false;
    if (stopNow && stopNow())
        return false;

    double durationS = input.context->duration > 0 ? double(input.context->duration) / AV_TIME_BASE : 0.0;
    bool indexed = false;
    for (unsigned i = 0; i < input.context->nb_streams; ++i) {
        AVStream* stream = input.context->streams[i];
        if (stream->duration > 0 && stream->time_base.den > 0)
            durationS = qMax(durationS, double(stream->duration) * av_q2d(stream->time_base));
        const int entries = avformat_index_get_entries_count(stream);
        if (entries <= 0)
            continue;
        const AVIndexEntry* last = avformat_index_get_entry(stream, entries - 1);
        // The index of a file cut short names samples beyond its end.
        if (last == nullptr || last->pos < 0 || last->pos + last->size > sizeBytes)
            return false;
        indexed = true;
    }
    return indexed && durationS > 0.0;
}

KLRecordingRecovery::Result KLRecordingRecovery::recover(const QString& root,
                                                         const std::function<void(const QString& path)>& placed)
{
    Result result;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return result;
    QSet<QString> seen;
    for (const QString& folder : foldersOf(root)) {
        recoverFolder(folder, result, seen, placed);
        if (result.stopped)
            return result;
    }
    // What is no longer there (moved, removed, or under a folder gone) is forgotten.
    for (auto it = m_judged.begin(); it != m_judged.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_judged.erase(it);
    }
    return result;
}

void KLRecordingRecovery::recoverFolder(const QString& folder, Result& result, QSet<QString>& seen,
                                        const std::function<void(const QString& path)>& placed)
{
    QSet<QString> names = entriesOf(folder);
    QStringList parts;
    for (const QString& name : qAsConst(names)) {
        if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".part")))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        if (!KLRecordingFile::finalFileOf(path).isEmpty() && isPlainFile(path))
            parts.append(path);
    }
    std::sort(parts.begin(), parts.end());

    for (const QString& part : qAsConst(parts)) {
        if (m_stop) {
            result.stopped = true;
            return;
        }
        // Held while it is judged and moved, so two pages (of two copies) never both take it and no
        // writer can be at it meanwhile; a writer's own lock makes this fail and leaves it alone.
        KLWriterLock lock;
        if (!lock.tryLock(part, KLWriterLock::IfMissing::Fail)) {
            if (QFileInfo::exists(part))
                result.written.append(part);
            continue;
        }
        seen.insert(part);
        // Nobody writes it, so a file judged once stays as it was judged while it keeps its stamp.
        const Stamp stamp = stampOf(part);
        auto known = m_judged.find(part);
        if (known == m_judged.end() || known->stamp != stamp) {
            runHook(Stage::Judge, part);
            if (m_stop) {
                result.stopped = true;
                return;
            }
            ++m_judgedCount;
            // The locked file is what is judged, whatever its name leads to by now.
            const bool whole = m_judge ? m_judge(part) : isWholeFile(lock.descriptor(), [this, &part] {
                runHook(Stage::Read, part);
                return m_stop.load();
            });
            if (m_stop) {
                // A judgement cut short says nothing; the file is judged at a later pass.
                result.stopped = true;
                return;
            }
            if (stampOf(part) != stamp || stampOf(lock.descriptor()) != stamp) {
                m_judged.remove(part);
                result.changed.append(part);
                continue;
            }
            Judgement judgement;
            judgement.stamp = stamp;
            judgement.verdict = whole ? Verdict::Whole : Verdict::Unwhole;
            known = m_judged.insert(part, judgement);
        }
        if (known->verdict == Verdict::Unwhole) {
            result.unwhole.append(part);
            if (!known->told) {
                known->told = true;
                qWarning().noquote() << QStringLiteral("recording left unfinished by its recorder, kept : ") + part;
            }
            continue;
        }

        QString placedPath;
        QString error;
        switch (place(part, stamp, names, &placedPath, &error)) {
        case Move::Placed:
            m_judged.remove(part);
            seen.remove(part);
            qInfo().noquote() << QStringLiteral("recording left by its recorder, now listed : ") + placedPath;
            result.placed.append(placedPath);
            if (placed)
                placed(placedPath);
            break;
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
                                              part
                                        : QStringLiteral("recording left by its recorder not moved into place : ") +
                                              part + QStringLiteral(" : ") + error);
            }
            break;
        }
    }
}

KLRecordingRecovery::Move KLRecordingRecovery::place(const QString& part, const Stamp& judged, QSet<QString>& names,
                                                     QString* placedPath, QString* error)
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
        if (!stampOf(to).sameButRenamed(judged)) {
            // Changed in the instant before the rename by someone who ignores the writer's lock: back under
            // its hidden name, to be judged again. (The rename itself moves the status change time on.)
            if (KLRecordingFile::renameWithoutReplacing(to, part) == 0) {
                names.remove(name);
                names.insert(partName);
            } else {
                qWarning().noquote() << QStringLiteral("recording changed as it was moved into place : ") + to;
            }
            return Move::Changed;
        }
        *placedPath = to;
        return Move::Placed;
    }
    return Move::NoFreeName;
}
