#include "KLUnzipThread.h"

#include "KLDeployConfig.h"
#include "NamedFileWriter.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <quazip.h>
#include <unzip.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Entries are copied through a buffer of this size, never held whole.
const unsigned kChunkBytes = 256 * 1024;
// Longest entry name accepted; minizip would cut a longer one silently.
const int kMaxNameBytes = 4096;

// A folder of the target that receives files.
struct Folder
{
    QString path;         // absolute, cleaned
    bool existed = false; // was there before this unpack
    bool ready = false;   // created (or found) during this unpack
    bool listed = false;
    QSet<QString> present; // names inside it before this unpack, once listed
};

// One file entry of the archive, as its central directory record describes it.
struct FileEntry
{
    QString name;
    qint64 size = 0;  // uncompressed, as declared
    int record = 0;   // position among all records of the archive
    int folder = 0;   // index into the folder list
    QString baseName; // the target's name inside its folder
};

bool isInside(const QString& canonical, const QString& canonicalRoot)
{
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/'));
}

// The archive as the zip library reads it. The library walks the central directory and the entries' data
// in turn, jumping back and forth between the two; a buffered file drops its buffer at each jump and reads
// again, several times per entry. Two windows of the file stay cached instead, one for each region.
class ArchiveFile : public QIODevice
{
public:
    explicit ArchiveFile(const QString& path) : m_file(path) {}

    bool openForReading()
    {
        if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            return false;
        }
        m_size = m_file.size();
        return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    void close() override
    {
        QIODevice::close();
        m_file.close();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        qint64 done = 0;
        qint64 at = pos();
        while (done < maxSize && at < m_size) {
            const Window* window = windowAt(at);
            if (!window) {
                return done > 0 ? done : -1;
            }
            const qint64 offset = at - window->start;
            const qint64 count = qMin(maxSize - done, window->length - offset);
            if (count <= 0) {
                break; // the file is shorter than it was when opened
            }
            std::memcpy(data + done, window->bytes.data() + offset, size_t(count));
            done += count;
            at += count;
        }
        return done;
    }

    qint64 writeData(const char*, qint64) override { return -1; }

private:
    static constexpr qint64 kWindowBytes = 64 * 1024;

    struct Window
    {
        qint64 start = -1;
        qint64 length = 0;
        quint64 lastUse = 0;
        std::vector<char> bytes;
    };

    const Window* windowAt(qint64 at)
    {
        ++m_uses;
        for (Window& window : m_windows) {
            if (window.start >= 0 && at >= window.start && at < window.start + window.length) {
                window.lastUse = m_uses;
                return &window;
            }
        }
        Window& reused = m_windows[0].lastUse <= m_windows[1].lastUse ? m_windows[0] : m_windows[1];
        reused.bytes.resize(size_t(kWindowBytes));
        reused.start = at - at % kWindowBytes;
        reused.length = 0;
        if (!m_file.seek(reused.start)) {
            reused.start = -1;
            return nullptr;
        }
        const qint64 got = m_file.read(reused.bytes.data(), kWindowBytes);
        if (got <= at - reused.start) {
            reused.start = -1;
            return nullptr;
        }
        reused.length = got;
        reused.lastUse = m_uses;
        return &reused;
    }

    QFile m_file;
    qint64 m_size = 0;
    quint64 m_uses = 0;
    Window m_windows[2];
};

// The zip format's rule for names without the UTF-8 flag: IBM code page 437. Its lower half is ASCII;
// this is its upper half, 0x80 to 0xFF.
const ushort kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Each byte is one character, so distinct names stay distinct whatever the machine's locale; the
// locale's codec would turn every byte it cannot read into the same replacement character.
QString fromCp437(const QByteArray& raw)
{
    QString name(raw.size(), Qt::Uninitialized);
    for (int i = 0; i < raw.size(); ++i) {
        const uchar byte = uchar(raw.at(i));
        name[i] = QChar(byte < 0x80 ? ushort(byte) : kCp437High[byte - 0x80]);
    }
    return name;
}

// The record of the archive's current entry: its name and declared size. One read of the record.
bool readCurrentRecord(QuaZip& zip, QString* name, qint64* size, bool* nameTooLong)
{
    unz_file_info64 info;
    char buffer[kMaxNameBytes + 1];
    if (unzGetCurrentFileInfo64(zip.getUnzFile(), &info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    *nameTooLong = info.size_filename > uLong(kMaxNameBytes);
    const QByteArray raw = QByteArray::fromRawData(buffer, int(qMin<uLong>(info.size_filename, kMaxNameBytes)));
    *name = (info.flag & UNZ_ENCODING_UTF8) ? QString::fromUtf8(raw) : fromCp437(raw);
    *size = info.uncompressed_size > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                 : qint64(info.uncompressed_size);
    return true;
}

// Removes whatever non-folder thing sits at target (a file, a link, a hard link to a file elsewhere), so
// the write that follows creates a fresh file and never writes through a link.
bool clearTarget(const QString& target)
{
    const QFileInfo info(target);
    if (info.isDir() && !info.isSymLink()) {
        qWarning().noquote() << "unzip target is a folder :" << target;
        return false;
    }
    if (!QFile::remove(target)) {
        qWarning().noquote() << "cannot replace :" << target;
        return false;
    }
    return true;
}

// Copies the archive's current entry to target through chunk (kChunkBytes). Fails, leaving no file, when
// the entry cannot be read, its data is not the size its record declares, or its CRC does not match, or
// when carryOn, asked after each chunk with the bytes written so far, says to stop.
bool writeEntry(QuaZip& zip, const FileEntry& entry, const QString& target, char* chunk,
                const std::function<bool(qint64)>& carryOn)
{
    unzFile handle = zip.getUnzFile();
    const int openError = unzOpenCurrentFile(handle);
    if (openError != UNZ_OK) {
        qWarning().noquote() << "cannot open entry :" << entry.name << openError;
        return false;
    }
    // The name was cleared before; whatever was put there since (a link, a FIFO) is refused, never written
    // through.
    QFile out;
    QString why;
    if (!NamedFileWriter::openForWrite(&out, target, NamedFileWriter::Access::Readable, &why)) {
        unzCloseCurrentFile(handle);
        qWarning().noquote() << "cannot create :" << target << why;
        return false;
    }
    qint64 written = 0;
    int readError = UNZ_OK;
    bool writeOk = true;
    for (;;) {
        const int got = unzReadCurrentFile(handle, chunk, kChunkBytes);
        if (got <= 0) {
            readError = got;
            break;
        }
        written += got;
        // The library stops at the declared size already; this keeps a lying record from ever costing more.
        if (written > entry.size) {
            break;
        }
        if (out.write(chunk, got) != got) {
            writeOk = false;
            break;
        }
        if (!carryOn(written)) {
            unzCloseCurrentFile(handle);
            out.close();
            QFile::remove(target);
            qDebug().noquote() << "unzip stopped inside :" << entry.name;
            return false;
        }
    }
    const int closeError = unzCloseCurrentFile(handle); // checks the CRC once the whole entry was read
    out.close();
    if (readError != UNZ_OK || written != entry.size || closeError != UNZ_OK) {
        qWarning().noquote() << "cannot read entry :" << entry.name << readError << closeError << written << "of"
                             << entry.size << "bytes";
        QFile::remove(target);
        return false;
    }
    if (!writeOk || out.error() != QFileDevice::NoError) {
        qWarning().noquote() << "cannot write :" << target << out.errorString();
        QFile::remove(target);
        return false;
    }
    return true;
}

// QuaZip refuses to open an archive without entries; such an archive is nothing but its end record
// (signature, then zero entry counts, then an optional comment).
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(22);
    return head.size() == 22 && head.startsWith(QByteArray("PK\x05\x06", 4)) && head.mid(8, 4) == QByteArray(4, '\0');
}

} // namespace

KLUnzipThread::KLUnzipThread()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void KLUnzipThread::setFilePathName(const QString& zipFile)
{
    m_filePathName = zipFile;
}

void KLUnzipThread::setSavePath(const QString& prefix)
{
    m_savePath = prefix;
}

void KLUnzipThread::setMaterialID(int id)
{
    m_materialId = id;
}

int KLUnzipThread::getMaterialID() const
{
    return m_materialId;
}

void KLUnzipThread::cancel()
{
    requestInterruption();
    qDebug().noquote() << QStringLiteral("cancel unzip : %1 %2").arg(m_filePathName, m_savePath);
}

bool KLUnzipThread::isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) {
        return false;
    }
    // No file name can hold a NUL; the system would cut the name there.
    if (name.contains(QChar(0))) {
        return false;
    }
    // A drive letter makes the name absolute for archives made on Windows.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch()) {
        return false;
    }
    // Backslashes count as separators here: archives made on Windows use them.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = name.split(separators);
    return !parts.contains(QStringLiteral(".."));
}

void KLUnzipThread::run()
{
    qDebug().noquote() << QStringLiteral("unzip : %1 %2").arg(m_filePathName, m_savePath);
    const bool ok = unZipFile();
    qDebug().noquote() << QStringLiteral("finish unzip : %1 %2").arg(m_filePathName, m_savePath);
    if (ok) {
        emit unZipFileSuccess(m_materialId);
    } else {
        emit unZipFileFailed(m_materialId);
    }
}

bool KLUnzipThread::unZipFile()
{
    ArchiveFile archive(m_filePathName);
    QuaZip zip(&archive);
    if (!archive.openForReading() || !zip.open(QuaZip::mdUnzip)) {
        if (isEmptyArchive(m_filePathName)) {
            return true;
        }
        qWarning().noquote() << "cannot open archive :" << m_filePathName << zip.getZipError();
        return false;
    }
    const int entryCount = zip.getEntriesCount();
    if (entryCount == 0) {
        return true;
    }
    const qint64 maxEntryBytes = KLDeployConfig::current().unzipEntryMaxBytes();

    // The save path is a prefix: an entry "a/b" lands at prefix + "a/b". Its folder is the root every
    // entry must stay in.
    const QString prefix = QFileInfo(m_savePath + QStringLiteral("x")).absoluteFilePath().chopped(1);
    const int prefixSlash = prefix.lastIndexOf(QLatin1Char('/'));
    const QString root = QDir::cleanPath(prefix.left(prefixSlash + 1));
    const QString prefixTail = prefix.mid(prefixSlash + 1);

    // First walk: every record is checked before anything is created, so a hostile archive leaves no
    // trace. The walk itself is checked, not a name list the library builds: that list comes back empty
    // as soon as one name is empty.
    std::vector<FileEntry> files;
    std::vector<Folder> folders;
    QHash<QString, int> folderOfPart; // the name up to its last "/" -> index into folders
    QSet<QString> targets;
    int records = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++records) {
        FileEntry file;
        bool nameTooLong = false;
        if (!readCurrentRecord(zip, &file.name, &file.size, &nameTooLong)) {
            qWarning().noquote() << "cannot read an archive record :" << m_filePathName << records;
            return false;
        }
        if (nameTooLong || !isSafeEntryName(file.name)) {
            qWarning().noquote() << "archive entry outside the target refused :" << m_filePathName << file.name;
            return false;
        }
        if (file.size > maxEntryBytes) {
            qWarning().noquote() << "archive entry larger than allowed refused :" << m_filePathName << file.name
                                 << file.size << ">" << maxEntryBytes;
            return false;
        }
        if (file.name.endsWith(QLatin1Char('/'))) {
            continue; // folder records create nothing of their own
        }
        file.record = records;
        const int slash = file.name.lastIndexOf(QLatin1Char('/'));
        const QString part = file.name.left(slash + 1);
        file.baseName = slash < 0 ? prefixTail + file.name : file.name.mid(slash + 1);
        auto known = folderOfPart.constFind(part);
        if (known == folderOfPart.constEnd()) {
            Folder folder;
            folder.path = slash < 0 ? root : QDir::cleanPath(prefix + part);
            known = folderOfPart.insert(part, int(folders.size()));
            folders.push_back(std::move(folder));
        }
        file.folder = known.value();
        // Two entries for one file: one would silently replace the other, and which one the package
        // meant is unknown.
        const QString target = folders[size_t(file.folder)].path + QLatin1Char('/') + file.baseName;
        if (targets.contains(target)) {
            qWarning().noquote() << "two archive entries for one file refused :" << m_filePathName << file.name;
            return false;
        }
        targets.insert(target);
        files.push_back(std::move(file));
    }
    if (zip.getZipError() != UNZ_OK || records != entryCount) {
        qWarning().noquote() << "cannot walk archive :" << m_filePathName << zip.getZipError() << records << "of"
                             << entryCount << "entries";
        return false;
    }
    if (files.empty()) {
        return true;
    }

    // A folder of the target may already exist as a link leading out, or lie below one. Each folder's
    // deepest existing ancestor is resolved and checked before any folder is created, so nothing is ever
    // created through such a link.
    if (QFileInfo(root).isSymLink()) {
        // The folder itself replaced by a link: everything would land where the link leads.
        qWarning().noquote() << "unzip folder is a link, refused :" << root;
        return false;
    }
    if (!QDir().mkpath(root)) {
        qWarning().noquote() << "cannot create the unzip folder :" << root;
        return false;
    }
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty()) {
        qWarning().noquote() << "cannot resolve the unzip folder :" << root;
        return false;
    }
    QHash<QString, bool> checked{{root, true}}; // path known to stay inside -> whether it existed before
    for (Folder& folder : folders) {
        QStringList missing;
        QString path = folder.path;
        while (!checked.contains(path)) {
            const QFileInfo info(path);
            if (info.exists() || info.isSymLink()) {
                if (!isInside(info.canonicalFilePath(), canonicalRoot)) {
                    qWarning().noquote() << "archive entry leads out of the target through a link :" << path;
                    return false;
                }
                checked.insert(path, true);
                break;
            }
            missing << path;
            const int up = path.lastIndexOf(QLatin1Char('/'));
            if (up < root.size() || !path.startsWith(root)) {
                qWarning().noquote() << "archive folder outside the target refused :" << folder.path;
                return false;
            }
            path.truncate(up);
        }
        for (const QString& created : qAsConst(missing)) {
            checked.insert(created, false);
        }
        folder.existed = checked.value(folder.path);
    }

    // Second walk: the files, streamed to their targets in bounded chunks.
    const std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    size_t index = 0;
    int record = 0;
    for (bool more = zip.goToFirstFile(); more && index < files.size(); more = zip.goToNextFile(), ++record) {
        if (isInterruptionRequested()) {
            return false;
        }
        const FileEntry& file = files[index];
        if (file.record != record) {
            continue;
        }
        Folder& folder = folders[size_t(file.folder)];
        const QString target = folder.path + QLatin1Char('/') + file.baseName;
        if (!folder.ready) {
            if (!folder.existed && !QDir().mkpath(folder.path)) {
                qWarning().noquote() << "cannot create :" << folder.path;
                return false;
            }
            folder.ready = true;
        }
        // Only a folder that was there before can hold something at the target: it is listed once,
        // instead of a look at every target.
        if (folder.existed && !folder.listed) {
            QDirIterator it(folder.path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                it.next();
                folder.present.insert(it.fileName());
            }
            folder.listed = true;
        }
        if (folder.present.remove(file.baseName) && !clearTarget(target)) {
            return false;
        }
        const auto carryOn = [this, &file](qint64 writtenBytes) {
            chunkWritten(file.name, writtenBytes);
            return !isInterruptionRequested();
        };
        if (!writeEntry(zip, file, target, chunk.get(), carryOn)) {
            return false;
        }
        ++index;
        ++m_count;
        emit unzipFileNums(m_materialId, m_count);
    }
    if (zip.getZipError() != UNZ_OK || index != files.size()) {
        qWarning().noquote() << "cannot walk archive :" << m_filePathName << zip.getZipError();
        return false;
    }
    return true;
}
