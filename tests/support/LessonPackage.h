#pragma once

#include "KLUnzipThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QStringList>

// A lesson package made ready in a multi-process test's client as the program's preparation makes it.
// Main thread.
namespace LessonPackage {

// The package unpacked with the program's unpacker, on its worker thread, waited for here.
inline bool unpack(const QString& zipPath, const QString& folder)
{
    auto* worker = new KLUnzipThread; // deletes itself once its thread has finished
    worker->setFilePathName(zipPath);
    worker->setSavePath(folder + '/');
    QEventLoop loop;
    bool ok = false;
    QObject::connect(worker, &KLUnzipThread::unZipFileSuccess, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(worker, &KLUnzipThread::unZipFileFailed, &loop, [&] { loop.quit(); });
    worker->start();
    loop.exec();
    return ok;
}

// As preparation does: the program's runtime files over the unpacked package, replacing its own.
inline bool copyRuntimeOver(const QString& folder)
{
    const QDir html(QCoreApplication::applicationDirPath() + QStringLiteral("/html"));
    const QStringList names = html.entryList(QDir::Files);
    if (names.isEmpty())
        return false;
    for (const QString& name : names) {
        const QString target = QDir(folder).filePath(name);
        QFile::remove(target);
        if (!QFile::copy(html.filePath(name), target))
            return false;
    }
    return true;
}

} // namespace LessonPackage
