/*
 * Defines the info-level log category for refusals of files at names, and words a non-regular
 * file's kind from its stat mode for those lines.
 */
#include "NamedFilesLog.h"

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcNamedFiles, "tolvane.namedfiles", QtInfoMsg)

namespace namedfiles {

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    // Reached for any mode that none of the tests above match.
    return QStringLiteral("not a regular file");
}

} // namespace namedfiles
