#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// What may stand at the name of a small file that a program reads and writes by name, where it must
// neither wait (a FIFO), nor read without end (a device, through a link), nor write through a link: the
// device nodes are made in the test's own folder (mknod, root only), never the machine's.
struct NamedFileAdversary
{
    QString kind;
    QString path;
    QString target;        // what a link leads to; empty for a FIFO
    dev_t device = 0;      // a device target's number
    QByteArray targetText; // a file target's bytes
    mode_t targetMode = 0;

    static QStringList kinds()
    {
        return {QStringLiteral("FIFO"), QStringLiteral("link to a zero device"),
                QStringLiteral("link to a random device"), QStringLiteral("link to a file elsewhere")};
    }

    // Places kind at path, with link targets in elsewhere (an existing folder). Empty when done, else why
    // not ("only root ..." when a device cannot be made).
    static QString place(const QString& kind, const QString& path, const QString& elsewhere, NamedFileAdversary* placed)
    {
        placed->kind = kind;
        placed->path = path;
        const QByteArray name = QFile::encodeName(path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (kind == QLatin1String("FIFO"))
            return ::mkfifo(name.constData(), 0600) == 0 ? QString() : QStringLiteral("cannot make a FIFO at ") + path;
        if (kind == QLatin1String("link to a zero device") || kind == QLatin1String("link to a random device")) {
            const bool zero = kind == QLatin1String("link to a zero device");
            placed->target = QDir(elsewhere).filePath(zero ? QStringLiteral("zero") : QStringLiteral("random"));
            placed->device = zero ? makedev(1, 5) : makedev(1, 8);
            if (::mknod(QFile::encodeName(placed->target).constData(), S_IFCHR | 0644, placed->device) != 0)
                return QStringLiteral("only root can make a device node");
        } else if (kind == QLatin1String("link to a file elsewhere")) {
            placed->target = QDir(elsewhere).filePath(QStringLiteral("elsewhere.txt"));
            placed->targetText = QByteArrayLiteral("a file of someone else's, not devcloud's\n");
            QFile file(placed->target);
            if (!file.open(QIODevice::WriteOnly) || file.write(placed->targetText) != placed->targetText.size())
                return QStringLiteral("cannot write ") + placed->target;
            file.close();
            if (::chmod(QFile::encodeName(placed->target).constData(), 0644) != 0)
                return QStringLiteral("cannot set the mode of ") + placed->target;
        } else {
            return QStringLiteral("no such kind: ") + kind;
        }
        struct stat status;
        if (::stat(QFile::encodeName(placed->target).constData(), &status) != 0)
            return QStringLiteral("cannot look at ") + placed->target;
        placed->targetMode = status.st_mode;
        if (::symlink(QFile::encodeName(placed->target).constData(), name.constData()) != 0)
            return QStringLiteral("cannot link ") + path;
        return QString();
    }

    // The rows of a test of a name written by name: a column "planted" with each kind placeAtWrittenName
    // places.
    static void addWrittenNameRows()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("link to a file") << QStringLiteral("link");
        QTest::newRow("dangling link") << QStringLiteral("dangling link");
        QTest::newRow("fifo") << QStringLiteral("fifo");
    }

    // What a program that writes a file by name may find at that name: "link" (to the file outside,
    // holding outsideBytes), "dangling link" (to outside, which is not there) or "fifo". Empty when
    // placed, else why not.
    static QString placeAtWrittenName(const QString& planted, const QString& name, const QString& outside,
                                      const QByteArray& outsideBytes)
    {
        if (planted == QLatin1String("link")) {
            QFile file(outside);
            if (!file.open(QIODevice::WriteOnly) || file.write(outsideBytes) != outsideBytes.size())
                return QStringLiteral("cannot write ") + outside;
        }
        if (planted == QLatin1String("fifo"))
            return ::mkfifo(QFile::encodeName(name).constData(), 0600) == 0
                       ? QString()
                       : QStringLiteral("cannot make a FIFO at ") + name;
        return QFile::link(outside, name) ? QString() : QStringLiteral("cannot link ") + name;
    }

    // Empty when what the link led to is as it was placed (the same device node, or the same text and
    // mode), else what changed.
    QString targetChange() const
    {
        if (target.isEmpty())
            return QString();
        struct stat status;
        if (::lstat(QFile::encodeName(target).constData(), &status) != 0)
            return target + QStringLiteral(" is gone");
        if (status.st_mode != targetMode)
            return QStringLiteral("%1 changed its mode from %2 to %3")
                .arg(target, QString::number(targetMode, 8), QString::number(status.st_mode, 8));
        if (device != 0)
            return S_ISCHR(status.st_mode) && status.st_rdev == device
                       ? QString()
                       : target + QStringLiteral(" is no longer the device");
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != targetText)
            return target + QStringLiteral(" holds other text");
        return QString();
    }
};
