#include "KLRecordingRecovery.h"

#include "KLRecordingFile.h"
#include "KLWriterLock.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <sys/stat.h>

namespace {

// The hidden files below folder that have a recording's hidden name.
QStringList hiddenRecordings(const QString& root)
{
    QStringList folders{root};
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(it.next());
    QStringList found;
    for (const QString& folder : qAsConst(folders)) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo& file : files) {
            if (!KLRecordingFile::finalFileOf(file.absoluteFilePath()).isEmpty())
                found.append(file.absoluteFilePath());
        }
    }
    return found;
}

// The file's identity for the log's memory: a file written anew under the same name is told again.
QString identityOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return path;
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(path)
        .arg(qulonglong(st.st_dev))
        .arg(qulonglong(st.st_ino))
        .arg(qlonglong(st.st_size))
        .arg(qlonglong(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
}

struct InputCloser
{
    AVFormatContext* context = nullptr;
    ~InputCloser() { avformat_close_input(&context); }
};

} // namespace

bool KLRecordingRecovery::isWhole(const QString& path)
{
    const QFileInfo file(path);
    const qint64 sizeBytes = file.size();
    if (!file.isFile() || sizeBytes <= 0)
        return false;

    // The MP4 reader only, on this file only: nothing the file names is opened.
    const AVInputFormat* mp4 = av_find_input_format("mp4");
    if (mp4 == nullptr)
        return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    InputCloser input;
    const QByteArray url = "file:" + QFile::encodeName(file.absoluteFilePath());
    const int opened = avformat_open_input(&input.context, url.constData(), mp4, &options);
    av_dict_free(&options);
    if (opened < 0 || input.context == nullptr || input.context->nb_streams == 0)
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

KLRecordingRecovery::Result KLRecordingRecovery::recover(const QString& root)
{
    Result result;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return result;
    for (const QString& part : hiddenRecordings(root)) {
        // Held while it is judged and moved, so two pages (of two copies) never both take it and no
        // writer can be at it meanwhile; a writer's own lock makes this fail and leaves it alone.
        KLWriterLock lock;
        if (!lock.tryLock(part, KLWriterLock::IfMissing::Fail)) {
            if (QFileInfo::exists(part))
                result.written.append(part);
            continue;
        }
        // Nobody writes it, so a file judged once stays as it was judged while it keeps its identity.
        const QString identity = identityOf(part);
        if (m_reported.contains(identity) || !isWhole(part)) {
            result.unwhole.append(part);
            if (!m_reported.contains(identity)) {
                m_reported.insert(identity);
                qWarning().noquote() << QStringLiteral("recording left unfinished by its recorder, kept : ") + part;
            }
            continue;
        }
        const QString placed = KLRecordingFile::moveIntoPlace(part, KLRecordingFile::finalFileOf(part));
        if (placed.isEmpty())
            continue;
        qInfo().noquote() << QStringLiteral("recording left by its recorder, now listed : ") + placed;
        result.placed.append(placed);
    }
    return result;
}
