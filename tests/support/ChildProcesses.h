#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <unistd.h>

// A process this process started, as /proc tells of it now.
struct ChildEntry
{
    pid_t pid = 0;
    QByteArray name;             // the kernel's name for it (at most 15 characters)
    char state = 0;              // 'Z' for one that ended and was not reaped yet
    QList<QByteArray> arguments; // its command line (a script run by its interpreter: the interpreter's)
};

// The processes whose parent is this process, zombies too.
inline QList<ChildEntry> childrenOfThisProcess()
{
    QList<ChildEntry> found;
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after its last ')'.
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != parent || fields.at(0).isEmpty())
            continue;
        ChildEntry child;
        child.pid = pid;
        child.name = text.mid(open + 1, close - open - 1);
        child.state = fields.at(0).at(0);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (command.open(QIODevice::ReadOnly))
            child.arguments = command.readAll().split('\0');
        found << child;
    }
    return found;
}
