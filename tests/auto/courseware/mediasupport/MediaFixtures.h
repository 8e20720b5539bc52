#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <utility>

// Fixture files for the poster suites: media made with the ffmpeg command at test time, plain files,
// and save folders made unwritable in the ways a poster save can fail.

inline bool hasFfmpeg()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty();
}

// Runs ffmpeg quietly, overwriting its output; true when it ended well.
inline bool runFfmpeg(const QStringList& arguments)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(ffmpeg, QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The same, making the folders on the way first.
inline bool writeFileWithFolders(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeFile(path, bytes);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Read-only folders do not stop the superuser.
inline bool permissionsBind()
{
    return ::geteuid() != 0;
}

// Stops fileName being written into folder: "read-only" takes the folder's write permission, "folder"
// puts a folder in the file's place. unblockSave undoes either; a BlockedSaveGuard makes sure the
// folder is writable again (and so removable) however the test ends.
inline bool blockSave(const QString& folder, const QString& fileName, const QString& kind)
{
    if (kind == QLatin1String("read-only"))
        return QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    return QDir(folder).mkdir(fileName);
}

inline bool unblockSave(const QString& folder, const QString& fileName, const QString& kind)
{
    if (kind == QLatin1String("read-only"))
        return QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return QDir(folder).rmdir(fileName);
}

class BlockedSaveGuard
{
public:
    explicit BlockedSaveGuard(QString folder) : m_folder(std::move(folder)) {}
    ~BlockedSaveGuard() { QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
    BlockedSaveGuard(const BlockedSaveGuard&) = delete;
    BlockedSaveGuard& operator=(const BlockedSaveGuard&) = delete;

private:
    QString m_folder;
};
