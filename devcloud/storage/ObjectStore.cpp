/*
 * Keeps objects and multipart uploads as files under m_root, mirrored in two maps that open()
 * rebuilds from disk. Bodies are received into tmp/ files named by newTempPath() and renamed into
 * place: whole objects go through commitObject, and parts go into an upload's folder. complete()
 * joins the listed parts into a new temp file and commits it as the object, then drops the upload.
 * Public calls take m_mutex, while putWhole hashes without it and locks only to commit.
 */
#include "ObjectStore.h"
#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <tuple>

namespace {

// Reads are done in 1 MiB chunks, both when joining parts and when hashing a whole file.
constexpr qint64 kCopyChunkBytes = 1 << 20;

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

bool writeSmallFile(const QString& path, const QByteArray& content)
{
    return NamedFileWriter::replace(path, content, NamedFileWriter::Access::Readable);
}

QByteArray readSmallFile(const QString& path)
{
    // A part's tag or an object's meta: far below this.
    return NamedFileReader::read(path, 64 * 1024).bytes;
}

// Id128 gives 32 hex digits with no braces or dashes, so the id works as a folder name and a file
// name alike.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

ObjectStore::ObjectStore(const QString& root) : m_root(root) {}

// Must run before the other calls, since both maps start empty until it loads them.
bool ObjectStore::open(QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QDir dir;
    for (const char* sub : {"objects", "uploads", "tmp"}) {
        if (!dir.mkpath(m_root + QLatin1Char('/') + QLatin1String(sub))) {
            *error = QStringLiteral("cannot create the storage folder %1").arg(m_root);
            return false;
        }
    }
    QDir tmp(m_root + QStringLiteral("/tmp"));
    // Only files are removed from tmp/, hidden ones included; these are bodies left over from an
    // earlier run.
    for (const QString& name : tmp.entryList(QDir::Files | QDir::Hidden)) {
        tmp.remove(name);
    }
    loadObjects();
    loadUploads();
    return true;
}

void ObjectStore::loadObjects()
{
    m_objects.clear();
    QDir dir(m_root + QStringLiteral("/objects"));
    // Each .meta is checked against the name derived from its own bucket and key. A meta whose
    // hash does not match its file name, or whose .data is missing, is skipped.
    for (const QString& name : dir.entryList({QStringLiteral("*.meta")}, QDir::Files)) {
        const QJsonObject meta = QJsonDocument::fromJson(readSmallFile(dir.filePath(name))).object();
        const std::string bucket = meta.value(QLatin1String("bucket")).toString().toStdString();
        const std::string key = meta.value(QLatin1String("key")).toString().toStdString();
        const QString base = objectBase(bucket, key);
        if (bucket.empty() || key.empty() ||
            QFileInfo(base + QStringLiteral(".meta")) != QFileInfo(dir.filePath(name)) ||
            !QFileInfo::exists(base + QStringLiteral(".data"))) {
            continue;
        }
        Object object;
        // The size comes from the data file, not from the meta.
        object.sizeBytes = QFileInfo(base + QStringLiteral(".data")).size();
        object.eTag = meta.value(QLatin1String("etag")).toString().toLatin1();
        object.contentMd5 = meta.value(QLatin1String("md5")).toString().toLatin1();
        m_objects[{bucket, key}] = object;
    }
}

void ObjectStore::loadUploads()
{
    m_uploads.clear();
    QDir dir(m_root + QStringLiteral("/uploads"));
    // Each subfolder is one upload whose id is the folder name; an upload without bucket or key is
    // skipped, and its folder stays on disk.
    for (const QString& id : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = dir.filePath(id);
        const QJsonObject meta =
            QJsonDocument::fromJson(readSmallFile(folder + QStringLiteral("/upload.meta"))).object();
        Upload upload;
        upload.bucket = meta.value(QLatin1String("bucket")).toString().toStdString();
        upload.key = meta.value(QLatin1String("key")).toString().toStdString();
        upload.initiatedSecs = static_cast<qint64>(meta.value(QLatin1String("initiated")).toDouble());
        if (upload.bucket.empty() || upload.key.empty()) {
            continue;
        }
        QDir parts(folder);
        for (const QString& name : parts.entryList({QStringLiteral("part-*.etag")}, QDir::Files)) {
            bool ok = false;
            // "part-" and ".etag" are five characters each, so "part-12.etag" (12 characters)
            // gives mid(5, 2) = "12".
            const int number = name.mid(5, name.size() - 10).toInt(&ok);
            // The data name is rebuilt from the parsed number, so "part-007.etag" looks for
            // part-7.data.
            const QString data = parts.filePath(QStringLiteral("part-%1.data").arg(number));
            if (!ok || !QFileInfo::exists(data)) {
                continue;
            }
            upload.parts[number] = PartInfo{number, QFileInfo(data).size(), readSmallFile(parts.filePath(name))};
        }
        m_uploads[id] = upload;
    }
}

QString ObjectStore::objectBase(const std::string& bucket, const std::string& key) const
{
    // SHA-256 of bucket, newline and key, in hex, gives a 64-character file name whatever
    // characters the key holds.
    const QByteArray name = QByteArray::fromStdString(bucket + '\n' + key);
    return m_root + QStringLiteral("/objects/") +
           QString::fromLatin1(QCryptographicHash::hash(name, QCryptographicHash::Sha256).toHex());
}

QString ObjectStore::uploadDir(const QString& uploadId) const
{
    return m_root + QStringLiteral("/uploads/") + uploadId;
}

QByteArray ObjectStore::eTagOf(const QByteArray& md5)
{
    return md5.toHex();
}

std::optional<ObjectStore::Object> ObjectStore::stat(const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_objects.find({bucket, key});
    if (found == m_objects.end()) {
        return std::nullopt;
    }
    return found->second;
}

QString ObjectStore::contentPath(const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the map is consulted; the path is built only for a known object.
    if (m_objects.count({bucket, key}) == 0) {
        return QString();
    }
    return objectBase(bucket, key) + QStringLiteral(".data");
}

bool ObjectStore::remove(const std::string& bucket, const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map entry goes first, and the results of the file removals are ignored.
    if (m_objects.erase({bucket, key}) == 0) {
        return false;
    }
    const QString base = objectBase(bucket, key);
    QFile::remove(base + QStringLiteral(".meta"));
    QFile::remove(base + QStringLiteral(".data"));
    return true;
}

QString ObjectStore::newTempPath() const
{
    return m_root + QStringLiteral("/tmp/") + newId();
}

bool ObjectStore::commitObject(const std::string& bucket, const std::string& key, const QString& file, qint64 sizeBytes,
                               const QByteArray& eTag, const QByteArray& contentMd5)
{
    // Called under the lock. The data file is replaced first so that an old .meta never names new data
    // of another size for long; loading checks the size from the data file anyway.
    const QString base = objectBase(bucket, key);
    const QString data = base + QStringLiteral(".data");
    // QFile::rename does not replace an existing file, so the old data is removed first; if the
    // rename still fails, the received file is deleted.
    QFile::remove(data);
    if (!QFile::rename(file, data)) {
        QFile::remove(file);
        return false;
    }
    const QJsonObject meta{{QStringLiteral("bucket"), text(bucket)},
                           {QStringLiteral("key"), text(key)},
                           {QStringLiteral("etag"), QString::fromLatin1(eTag)},
                           {QStringLiteral("md5"), QString::fromLatin1(contentMd5)}};
    // A failed meta write returns before the map is touched, so the map changes only after both
    // files are in place.
    if (!writeSmallFile(base + QStringLiteral(".meta"), QJsonDocument(meta).toJson(QJsonDocument::Compact))) {
        return false;
    }
    m_objects[{bucket, key}] = Object{sizeBytes, eTag, contentMd5};
    return true;
}

bool ObjectStore::putObject(const std::string& bucket, const std::string& key, const QString& tempPath,
                            qint64 sizeBytes, const QByteArray& eTag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A whole body's ETag is its MD5.
    return commitObject(bucket, key, tempPath, sizeBytes, eTag, eTag);
}

bool ObjectStore::joinFiles(const QStringList& files, const QString& target, QCryptographicHash* md5) const
{
    QFile out;
    // Any failure below returns with a partial target; complete() removes it.
    if (!NamedFileWriter::openForWrite(&out, target, NamedFileWriter::Access::Readable)) {
        return false;
    }
    // One buffer for every part. An upload may have thousands of small parts, and a buffer of 1 MB made
    // for each of them cost far more than their bytes: 5 ms a part under AddressSanitizer, so that the
    // completion of 1003 parts of 100 bytes outlasted the client's 60 s wait on a loaded machine.
    QByteArray chunk(static_cast<int>(kCopyChunkBytes), Qt::Uninitialized);
    // Parts are copied in list order, and every byte is fed to md5 as it is written.
    for (const QString& path : files) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            return false;
        }
        for (;;) {
            const qint64 got = in.read(chunk.data(), kCopyChunkBytes);
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                break;
            }
            md5->addData(chunk.constData(), static_cast<int>(got));
            if (out.write(chunk.constData(), got) != got) {
                return false;
            }
        }
    }
    return out.flush();
}

bool ObjectStore::putWhole(const std::string& bucket, const std::string& key, const QString& path, qint64 sizeBytes,
                           QByteArray* eTag, QCryptographicHash* md5, qint64 hashedBytes)
{
    // Without a caller's hash, a local one starts from byte 0.
    QCryptographicHash fresh(QCryptographicHash::Md5);
    if (md5 == nullptr) {
        md5 = &fresh;
        hashedBytes = 0;
    }
    QFile in(path);
    // With 8 MB already hashed out of a 10 MB file, the seek skips to 8 MB and only the last 2 MB
    // are read and hashed.
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || in.size() != sizeBytes || !in.seek(hashedBytes)) {
        return false;
    }
    QByteArray chunk(static_cast<int>(kCopyChunkBytes), Qt::Uninitialized);
    qint64 total = hashedBytes;
    for (;;) {
        const qint64 got = in.read(chunk.data(), kCopyChunkBytes);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        md5->addData(chunk.constData(), static_cast<int>(got));
        total += got;
    }
    in.close();
    // The byte count read is checked again, in case the file changed after its size was taken.
    if (total != sizeBytes) {
        return false;
    }
    *eTag = eTagOf(md5->result());
    // The lock is taken only for the commit, so hashing a large file does not block other calls.
    std::lock_guard<std::mutex> lock(m_mutex);
    return commitObject(bucket, key, path, sizeBytes, *eTag, *eTag);
}

QString ObjectStore::initiate(const std::string& bucket, const std::string& key, qint64 nowSecs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString id = newId();
    const QString folder = uploadDir(id);
    const QJsonObject meta{{QStringLiteral("bucket"), text(bucket)},
                           {QStringLiteral("key"), text(key)},
                           {QStringLiteral("initiated"), static_cast<double>(nowSecs)}};
    // On failure the half-made folder is removed and an empty id is returned.
    if (!QDir().mkpath(folder) ||
        !writeSmallFile(folder + QStringLiteral("/upload.meta"), QJsonDocument(meta).toJson(QJsonDocument::Compact))) {
        QDir(folder).removeRecursively();
        return QString();
    }
    m_uploads[id] = Upload{bucket, key, nowSecs, {}};
    return id;
}

bool ObjectStore::hasUpload(const QString& uploadId, const std::string& bucket, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(uploadId);
    // The id must exist and also belong to this bucket and key.
    return found != m_uploads.end() && found->second.bucket == bucket && found->second.key == key;
}

bool ObjectStore::putPart(const QString& uploadId, int number, const QString& tempPath, qint64 sizeBytes,
                          const QByteArray& eTag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(uploadId);
    if (found == m_uploads.end()) {
        QFile::remove(tempPath);
        return false;
    }
    const QString folder = uploadDir(uploadId);
    const QString data = folder + QStringLiteral("/part-%1.data").arg(number);
    // Sending a part number again replaces the earlier part, because rename does not overwrite.
    QFile::remove(data);
    if (!QFile::rename(tempPath, data) || !writeSmallFile(folder + QStringLiteral("/part-%1.etag").arg(number), eTag)) {
        QFile::remove(tempPath);
        return false;
    }
    // The size and ETag recorded are the caller's.
    found->second.parts[number] = PartInfo{number, sizeBytes, eTag};
    return true;
}

std::vector<ObjectStore::PartInfo> ObjectStore::parts(const QString& uploadId, int marker, int max,
                                                      bool* truncated) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PartInfo> page;
    *truncated = false;
    const auto found = m_uploads.find(uploadId);
    if (found == m_uploads.end()) {
        return page;
    }
    // upper_bound starts strictly after marker: with parts 1, 2 and 3, marker 1 and max 1, the
    // page is [2] and truncated is set.
    for (auto it = found->second.parts.upper_bound(marker); it != found->second.parts.end(); ++it) {
        if (static_cast<int>(page.size()) == max) {
            *truncated = true;
            break;
        }
        page.push_back(it->second);
    }
    return page;
}

std::vector<ObjectStore::UploadInfo> ObjectStore::uploads(const std::string& bucket, const std::string& prefix,
                                                          const std::string& keyMarker, const QString& uploadIdMarker,
                                                          int max, bool* truncated) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<UploadInfo> all;
    for (const auto& entry : m_uploads) {
        const Upload& upload = entry.second;
        // A key is kept when it begins with prefix; an empty prefix keeps every upload of the
        // bucket.
        if (upload.bucket == bucket && upload.key.compare(0, prefix.size(), prefix) == 0) {
            all.push_back(UploadInfo{entry.first, upload.key, upload.initiatedSecs});
        }
    }
    const auto order = [](const UploadInfo& a, const UploadInfo& b) {
        return std::tie(a.key, a.initiatedSecs, a.uploadId) < std::tie(b.key, b.initiatedSecs, b.uploadId);
    };
    std::sort(all.begin(), all.end(), order);

    auto from = all.begin();
    if (!keyMarker.empty()) {
        // With an id, paging resumes just after that exact upload. Without an id, or when it is
        // not found, paging resumes at the first key greater than keyMarker, so keys a, b, b, c
        // with marker "b" resume at c.
        const auto marked =
            uploadIdMarker.isEmpty() ? all.end() : std::find_if(all.begin(), all.end(), [&](const UploadInfo& u) {
                return u.key == keyMarker && u.uploadId == uploadIdMarker;
            });
        from = marked != all.end()
                   ? marked + 1
                   : std::find_if(all.begin(), all.end(), [&](const UploadInfo& u) { return u.key > keyMarker; });
    }
    std::vector<UploadInfo> page;
    *truncated = false;
    for (auto it = from; it != all.end(); ++it) {
        if (static_cast<int>(page.size()) == max) {
            *truncated = true;
            break;
        }
        page.push_back(*it);
    }
    return page;
}

ObjectStore::CompleteResult ObjectStore::complete(const QString& uploadId, const std::string& bucket,
                                                  const std::string& key,
                                                  const std::vector<std::pair<int, QByteArray>>& parts,
                                                  QByteArray* eTag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(uploadId);
    if (found == m_uploads.end() || found->second.bucket != bucket || found->second.key != key) {
        return CompleteResult::NoSuchUpload;
    }
    QStringList files;
    QByteArray joinedMd5s;
    // Starting at 0 makes part numbers below 1, repeats and descending numbers all fail as
    // InvalidPartOrder.
    int previous = 0;
    for (const auto& part : parts) {
        if (part.first <= previous) {
            return CompleteResult::InvalidPartOrder;
        }
        previous = part.first;
        const auto stored = found->second.parts.find(part.first);
        // The listed ETag must equal the stored one byte for byte.
        if (stored == found->second.parts.end() || stored->second.eTag != part.second) {
            return CompleteResult::InvalidPart;
        }
        files << uploadDir(uploadId) + QStringLiteral("/part-%1.data").arg(part.first);
        // Each part's hex ETag is decoded back to its raw 16-byte digest before joining.
        joinedMd5s += QByteArray::fromHex(stored->second.eTag);
    }
    const QString temp = newTempPath();
    QCryptographicHash md5(QCryptographicHash::Md5);
    if (!joinFiles(files, temp, &md5)) {
        QFile::remove(temp);
        return CompleteResult::IoError;
    }
    // Like a multipart object elsewhere: the digest of the parts' digests and the part count.
    *eTag = QCryptographicHash::hash(joinedMd5s, QCryptographicHash::Md5).toHex() + '-' +
            QByteArray::number(static_cast<int>(parts.size()));
    // The size is taken from the joined file, and the content MD5 is kept apart from the ETag.
    if (!commitObject(bucket, key, temp, QFileInfo(temp).size(), *eTag, md5.result().toHex())) {
        return CompleteResult::IoError;
    }
    // The upload folder and entry go only after the commit succeeded; an IoError leaves the upload
    // in place for another try.
    QDir(uploadDir(uploadId)).removeRecursively();
    m_uploads.erase(found);
    return CompleteResult::Done;
}

bool ObjectStore::abort(const QString& uploadId, const std::string& bucket, const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_uploads.find(uploadId);
    // Abort also requires the upload to belong to this bucket and key.
    if (found == m_uploads.end() || found->second.bucket != bucket || found->second.key != key) {
        return false;
    }
    QDir(uploadDir(uploadId)).removeRecursively();
    m_uploads.erase(found);
    return true;
}
