/*
 * Reads the version that follows the last "_" of an announced name and compares it with
 * CurrentVersion, and takes the application id from a signalling token.
 */
#include "KLVersionCheck.h"

#include <QStringList>
#include <QVersionNumber>

bool KLVersionCheck::isNewer(const QString& versionName)
{
    // A name with no "_" is read whole; "x_3.5.0" is newer than 3.4.3, while "x_3.4.3" is not.
    const QString last = versionName.split(QLatin1Char('_'), Qt::KeepEmptyParts).last();
    const QVersionNumber announced = QVersionNumber::fromString(last);
    return QVersionNumber::compare(announced, QVersionNumber::fromString(QLatin1String(CurrentVersion))) > 0;
}

bool KLVersionCheck::applicationId(const QString& token, QString* appId)
{
    // "a:b:c" gives "b"; "a" or "a::c" gives false.
    const QStringList fields = token.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (fields.size() < 2 || fields.at(1).isEmpty())
        return false;
    *appId = fields.at(1);
    return true;
}
