#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Objects and unfinished multipart uploads kept under one folder, surviving a restart:
//   objects/<hash>.data and .meta   one object (the hash of bucket and key names the files, so any key
//                                   is a plain file name and "a" and "a/b" can both exist)
//   uploads/<upload id>/            upload.meta, and part-<n>.data with part-<n>.etag for each part
//   tmp/                            bodies being received, emptied at start
// Bucket and key are checked by the caller. Thread-safe; every call takes one lock.
class ObjectStore
{
public:
    explicit ObjectStore(const QString& root);

    // Creates the folders and reads what is stored. False with *error when the folder cannot be used.
    bool open(QString* error);

    struct Object
    {
        qint64 sizeBytes = 0;
        QByteArray eTag;
        // MD5 of the whole content in hexadecimal, whatever way the object was stored (a joined object's ETag
        // is no digest of its content); empty for objects stored before it was kept.
        QByteArray contentMd5;
    };
    struct PartInfo
    {
        int number = 0;
        qint64 sizeBytes = 0;
        QByteArray eTag;
    };
    struct UploadInfo
    {
        QString uploadId;
        std::string key;
        qint64 initiatedSecs = 0;
    };
    enum class CompleteResult
    {
        Done,
        NoSuchUpload,
        InvalidPart,      // a listed part is not stored, or its ETag differs
        InvalidPartOrder, // not ascending, or a number twice
        IoError
    };

    std::optional<Object> stat(const std::string& bucket, const std::string& key) const;
    // The file holding the object's bytes; empty when there is no object.
    QString contentPath(const std::string& bucket, const std::string& key) const;
    bool remove(const std::string& bucket, const std::string& key);

    // A new file name under tmp/ for a body being received.
    QString newTempPath() const;
    // Moves the received file in as the object, replacing an older one.
    bool putObject(const std::string& bucket, const std::string& key, const QString& tempPath, qint64 sizeBytes,
                   const QByteArray& eTag);
    // Moves the file in as the object when it holds sizeBytes, its ETag (*eTag) read from it on the way:
    // a file whose parts were written into it at their places. md5, when given, has been fed the file's
    // first hashedBytes as they were written; only the rest is read. False leaves the file where it is.
    bool putWhole(const std::string& bucket, const std::string& key, const QString& path, qint64 sizeBytes,
                  QByteArray* eTag, QCryptographicHash* md5 = nullptr, qint64 hashedBytes = 0);

    QString initiate(const std::string& bucket, const std::string& key, qint64 nowSecs);
    bool hasUpload(const QString& uploadId, const std::string& bucket, const std::string& key) const;
    // False when there is no such upload.
    bool putPart(const QString& uploadId, int number, const QString& tempPath, qint64 sizeBytes,
                 const QByteArray& eTag);
    // Parts numbered above marker, at most max of them; *truncated when more follow.
    std::vector<PartInfo> parts(const QString& uploadId, int marker, int max, bool* truncated) const;
    // Unfinished uploads of keys starting with prefix, by key, then start time, then id; starting after
    // the upload (keyMarker, uploadIdMarker), or after every upload of keyMarker when no id is given.
    std::vector<UploadInfo> uploads(const std::string& bucket, const std::string& prefix, const std::string& keyMarker,
                                    const QString& uploadIdMarker, int max, bool* truncated) const;
    CompleteResult complete(const QString& uploadId, const std::string& bucket, const std::string& key,
                            const std::vector<std::pair<int, QByteArray>>& parts, QByteArray* eTag);
    bool abort(const QString& uploadId, const std::string& bucket, const std::string& key);

    // The ETag of a whole body: its MD5 in hexadecimal.
    static QByteArray eTagOf(const QByteArray& md5);

private:
    struct Upload
    {
        std::string bucket;
        std::string key;
        qint64 initiatedSecs = 0;
        std::map<int, PartInfo> parts;
    };

    QString objectBase(const std::string& bucket, const std::string& key) const;
    QString uploadDir(const QString& uploadId) const;
    // Joins the files into target, adding their bytes to *md5 on the way.
    bool joinFiles(const QStringList& files, const QString& target, QCryptographicHash* md5) const;
    bool commitObject(const std::string& bucket, const std::string& key, const QString& file, qint64 sizeBytes,
                      const QByteArray& eTag, const QByteArray& contentMd5);
    void loadObjects();
    void loadUploads();

    QString m_root;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Object> m_objects;
    std::map<QString, Upload> m_uploads;
};
