#include "KLRecordingFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd-hh-mm-ss");
constexpr int kTimeChars = 19;

const QRegularExpression& partName()
{
    // ".<final name>.part" or ".<final name>.<n>.part", n from 2 without leading zeros, where the
    // final name is one the recorder gives: a time stamp, a hyphen, the lesson and ".mp4".
    static const QRegularExpression re(QStringLiteral(
        "^\\.(\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d-[^/]+\\.mp4)(?:\\.(?:[2-9]|[1-9][0-9]+))?\\.part$"));
    return re;
}

} // namespace

QString KLRecordingFile::partFile(const QString& finalPath, int n)
{
    const QFileInfo file(finalPath);
    const QString suffix = n > 1 ? QStringLiteral(".%1.part").arg(n) : QStringLiteral(".part");
    return file.path() + QStringLiteral("/.") + file.fileName() + suffix;
}

QString KLRecordingFile::finalFileOf(const QString& partPath)
{
    const QFileInfo file(partPath);
    const QRegularExpressionMatch match = partName().match(file.fileName());
    if (!match.hasMatch())
        return QString();
    return file.path() + QLatin1Char('/') + match.captured(1);
}

QString KLRecordingFile::laterFile(const QString& finalPath, int seconds)
{
    const QFileInfo file(finalPath);
    const QString name = file.fileName();
    const QDateTime time = QDateTime::fromString(name.left(kTimeChars), kTimeFormat);
    if (!time.isValid())
        return QString();
    // Counted in plain seconds of the clock the name was written in, so a change of the clock's
    // offset (summer time) neither skips nor repeats a name.
    QDateTime plain = time;
    plain.setTimeSpec(Qt::UTC);
    return file.path() + QLatin1Char('/') + plain.addSecs(seconds).toString(kTimeFormat) + name.mid(kTimeChars);
}

int KLRecordingFile::renameWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int renameError = errno;
    if (renameError != EINVAL && renameError != ENOSYS && renameError != EOPNOTSUPP)
        return renameError;
    // A file system without the exclusive rename: a hard link is made only where nothing is, then the
    // old name goes.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    if (::unlink(source.constData()) != 0) {
        const int unlinkError = errno;
        ::unlink(target.constData());
        return unlinkError;
    }
    return 0;
}

QString KLRecordingFile::moveIntoPlace(const QString& from, const QString& finalPath)
{
    for (int seconds = 0; seconds < kNamesTried; ++seconds) {
        const QString to = seconds == 0 ? finalPath : laterFile(finalPath, seconds);
        if (to.isEmpty())
            break;
        const int error = renameWithoutReplacing(from, to);
        if (error == 0)
            return to;
        if (error != EEXIST) {
            qWarning().noquote() << QStringLiteral("recording not moved into place : ") + from +
                                        QStringLiteral(" -> ") + to + QStringLiteral(" : ") +
                                        QString::fromLocal8Bit(::strerror(error));
            return QString();
        }
    }
    qWarning().noquote() << QStringLiteral("recording not moved into place, every name is taken : ") + finalPath;
    return QString();
}
