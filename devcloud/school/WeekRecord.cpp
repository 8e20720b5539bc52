/*
 * Finds, guards, locks, reads and writes a small JSON file that holds the last week number.
 * defaultPath() picks the file under the user's state folder. begin() makes and checks its folder
 * and takes a lock file beside it. Only after that are lastWeek() and store() called.
 */
#include "WeekRecord.h"

#include "SchoolLog.h"
#include "SchoolSeed.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// {"lastWeek": <number>} is a few bytes; anything much larger is not one devcloud wrote.
constexpr qint64 kMaxRecordBytes = 4096;

// $HOME counts only when it is absolute; otherwise the effective user's passwd entry is used, and
// the result is empty when neither gives an absolute path.
QString homeFolder()
{
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/'))
        return QFile::decodeName(home);
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? QFile::decodeName(entry->pw_dir) : QString();
}

// The record's folder as it must be: a folder of this user's that only the user writes.
QString folderFault(const QString& folder)
{
    // lstat examines a link itself rather than its target, which is what lets the link test below
    // fire.
    struct stat status;
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0)
        return QStringLiteral("it cannot be looked at (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("it is not a folder");
    // The owner is compared with the effective user, the same one that homeFolder falls back to.
    if (status.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    // Only the group and other write bits matter: mode 0755 passes, while 0775 and 0757 are
    // refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("others may write into it");
    return QString();
}

} // namespace

QString WeekRecord::defaultPath()
{
    // A relative XDG_STATE_HOME such as "state" is ignored, and home/.local/state is used instead.
    QString state = QFile::decodeName(qgetenv("XDG_STATE_HOME"));
    if (!state.startsWith(QLatin1Char('/'))) {
        const QString home = homeFolder();
        if (home.isEmpty())
            return QString();
        state = QDir(home).filePath(QStringLiteral(".local/state"));
    }
    return QDir(state).filePath(QStringLiteral("tolvane-devcloud/devcloud-last-week.json"));
}

// The path is cleaned once so that absolutePath and completeBaseName below work on a normalised
// name.
WeekRecord::WeekRecord(const QString& filePath) : m_filePath(QDir::cleanPath(filePath)) {}

bool WeekRecord::begin(int waitMs, QString* error)
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    // Only the parents are made here, and its result is ignored; the record's own folder is made
    // by mkdir with mode 0700, so a new folder is private from the start.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    if (::mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make %1, the folder of the record of lesson ids (%2)")
                     .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The check runs even when the folder already existed, so a folder made earlier by someone
    // else is refused as well.
    const QString fault = folderFault(folder);
    if (!fault.isEmpty()) {
        *error = QStringLiteral("%1, the folder of the record of lesson ids, is refused: %2").arg(folder, fault);
        return false;
    }
    QString why;
    // The lock sits beside the record and drops only its last suffix, so devcloud-last-week.json
    // locks devcloud-last-week.lock.
    const QString lockPath = QDir(folder).filePath(QFileInfo(m_filePath).completeBaseName() + QStringLiteral(".lock"));
    if (!m_lock.lock(lockPath, waitMs, &why)) {
        *error = QStringLiteral("cannot lock %1 (%2)").arg(lockPath, why);
        return false;
    }
    return true;
}

int WeekRecord::lastWeek() const
{
    const NamedFileReader::Result file = NamedFileReader::read(m_filePath, kMaxRecordBytes);
    // A refusal has its line from the reader; the record is then written anew over what stands there.
    if (!file.isRead())
        return 0;
    // Broken JSON, a non-object or a missing key all give 0.0 here, which the range test then
    // rejects.
    const double week = QJsonDocument::fromJson(file.bytes).object().value(QStringLiteral("lastWeek")).toDouble();
    // The negated form also rejects NaN, and the int round-trip rejects fractions: 3.5 becomes 3,
    // which differs from 3.5.
    if (!(week >= 1 && week <= SchoolSeed::maxGeneration) || week != double(int(week))) {
        qCWarning(lcSchool).noquote() << "the record of lesson ids holds no week number:" << m_filePath;
        return 0;
    }
    return int(week);
}

bool WeekRecord::store(int week, QString* error) const
{
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("lastWeek"), week}}).toJson();
    QString why;
    // The record is written with owner-only access.
    if (NamedFileWriter::replace(m_filePath, bytes, NamedFileWriter::Access::OwnerOnly, &why))
        return true;
    *error = QStringLiteral("cannot write the record of lesson ids %1: %2").arg(m_filePath, why);
    return false;
}
