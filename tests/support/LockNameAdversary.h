#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// Puts something of the kind named at path, a writer's lock name: "missing", "lock file nobody holds",
// "lock file held by another process" (a plain file; the holder is the caller's), "link to a file", "link
// to a lock file held" (a link to elsewhere/file; the holder is the caller's), "link to a folder", "dangling
// link", "link loop", "folder", "FIFO", "file of another user" (root only) or "file without read
// permission". What links lead to goes into elsewhere, an existing folder. Empty when done, else why not
// ("only root ..." for a kind that needs root).
inline QString placeAtLockName(const QString& kind, const QString& path, const QString& elsewhere)
{
    const QByteArray name = QFile::encodeName(path);
    auto linkTo = [&](const QString& target) {
        return ::symlink(QFile::encodeName(target).constData(), name.constData()) == 0;
    };
    auto makeFile = [](const QString& file) {
        QFile made(file);
        return made.open(QIODevice::WriteOnly);
    };
    bool placed = false;
    if (kind == "missing") {
        placed = true;
    } else if (kind == "lock file nobody holds" || kind == "lock file held by another process") {
        placed = makeFile(path);
    } else if (kind == "link to a file" || kind == "link to a lock file held") {
        placed = makeFile(elsewhere + "/file") && linkTo(elsewhere + "/file");
    } else if (kind == "link to a folder") {
        placed = QDir(elsewhere).mkpath(QStringLiteral("folder")) && linkTo(elsewhere + "/folder");
    } else if (kind == "dangling link") {
        placed = linkTo(elsewhere + "/nothing-there");
    } else if (kind == "link loop") {
        placed = linkTo(path);
    } else if (kind == "folder") {
        placed = QDir().mkdir(path);
    } else if (kind == "FIFO") {
        placed = ::mkfifo(name.constData(), 0600) == 0;
    } else if (kind == "file of another user") {
        if (::geteuid() != 0)
            return QStringLiteral("only root can give a file to another user");
        placed = makeFile(path) && ::chown(name.constData(), 65534, 65534) == 0;
    } else if (kind == "file without read permission") {
        placed = makeFile(path) && ::chmod(name.constData(), 0) == 0;
    }
    return placed ? QString() : QStringLiteral("cannot place ") + kind;
}
