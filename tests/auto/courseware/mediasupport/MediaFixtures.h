#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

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

// Lists that pose as a package's video (a playlist of the HLS kind, an ffconcat list) and name a real
// clip elsewhere: a reader that follows them decodes a file the package does not hold. The one table of
// them every reader of package media is tried with; column "list".
inline void addDisguisedListRows()
{
    QTest::addColumn<QString>("list");
    QTest::newRow("hls playlist, absolute path") << QStringLiteral("hls absolute");
    QTest::newRow("hls playlist, relative path") << QStringLiteral("hls relative");
    QTest::newRow("ffconcat list, absolute path") << QStringLiteral("ffconcat absolute");
    QTest::newRow("ffconcat list, relative path") << QStringLiteral("ffconcat relative");
}

// Writes at decoy a list of that kind naming a copy of clip (an MPEG-TS file, which every list kind
// plays), placed outside decoy's folder in outside, or, for the relative ffconcat list, which FFmpeg
// follows only downwards, in a folder beside the decoy. Returns the copy's path, empty on failure.
inline QString writeDisguisedList(const QString& decoy, const QString& list, const QString& clip,
                                  const QString& outside)
{
    const QDir here = QFileInfo(decoy).absoluteDir();
    const bool relative = list.endsWith(QLatin1String("relative"));
    const QString folder =
        list == QLatin1String("ffconcat relative") ? here.filePath(QStringLiteral("elsewhere")) : outside;
    const QString target = folder + QStringLiteral("/private.ts");
    QDir().mkpath(folder);
    QFile::remove(target);
    if (!QFile::copy(clip, target))
        return QString();
    const QString named = relative ? here.relativeFilePath(target) : target;
    QByteArray text;
    if (list.startsWith(QLatin1String("hls")))
        text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + named.toUtf8() + "\n#EXT-X-ENDLIST\n";
    else
        text = "ffconcat version 1.0\nfile '" + named.toUtf8() + "'\n";
    return writeFile(decoy, text) ? target : QString();
}
