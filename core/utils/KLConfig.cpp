#include "KLConfig.h"

#include "KLMountBoundDelete.h"
#include "NamedFileWriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

namespace {

QMutex& overrideMutex()
{
    static QMutex mutex;
    return mutex;
}

QString& appDataOverride()
{
    static QString path;
    return path;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QDir::Filters visibleEntries()
{
    // Hidden entries are left out on purpose: a folder holding only them counts as empty.
    return QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
}

} // namespace

void KLConfig::setAppDataPathOverride(const QString& path)
{
    QMutexLocker lock(&overrideMutex());
    appDataOverride() = withoutTrailingSlash(path);
}

QString KLConfig::appDataPath()
{
    QString path;
    {
        QMutexLocker lock(&overrideMutex());
        path = appDataOverride();
    }
    if (path.isEmpty())
        path = withoutTrailingSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    return mkdir(path);
}

QString KLConfig::orgDataPath()
{
    const QString app = appDataPath();
    QString org = app;
    // Only the last component is the application's own folder. Without an application name the platform
    // location already ends in the organisation, so nothing is dropped.
    bool hasAppFolder = !QCoreApplication::applicationName().isEmpty();
    {
        QMutexLocker lock(&overrideMutex());
        hasAppFolder = hasAppFolder || !appDataOverride().isEmpty();
    }
    const int slash = app.lastIndexOf(QLatin1Char('/'));
    if (hasAppFolder && slash > 0)
        org = app.left(slash);
    return mkdir(org);
}

QString KLConfig::materialBasePath()
{
    return mkdir(appDataPath() + QStringLiteral("/courseware"));
}
QString KLConfig::materialPath()
{
    return mkdir(appDataPath() + QStringLiteral("/courseware") + QStringLiteral("/material"));
}
QString KLConfig::materialTempPath()
{
    return mkdir(appDataPath() + QStringLiteral("/courseware") + QStringLiteral("/download"));
}
QString KLConfig::logPath()
{
    return mkdir(appDataPath() + QStringLiteral("/log"));
}
QString KLConfig::tempPath()
{
    return mkdir(appDataPath() + QStringLiteral("/temp"));
}
QString KLConfig::recordPath()
{
    return mkdir(orgDataPath() + QStringLiteral("/Record"));
}
QString KLConfig::videoCachePath()
{
    return mkdir(orgDataPath() + QStringLiteral("/Record-cache"));
}
QString KLConfig::downloadPath()
{
    return mkdir(orgDataPath() + QStringLiteral("/download"));
}
QString KLConfig::materialOldPath()
{
    return mkdir(orgDataPath() + QStringLiteral("/download") + QStringLiteral("/ppt"));
}

QString KLConfig::iniPath()
{
    return mkdir(orgDataPath() + QStringLiteral("/config")) + QStringLiteral("/config.ini");
}

QString KLConfig::dbPath()
{
    return mkdir(orgDataPath() + QStringLiteral("/config")) + QStringLiteral("/config.db");
}

QString KLConfig::mkdir(const QString& path)
{
    // mkpath creates the missing ancestors from the top down and ends for any input (relative or empty
    // paths included), which a hand-written recursion on "/" would not.
    if (!path.isEmpty() && !QFileInfo::exists(path))
        QDir().mkpath(path);
    return path;
}

namespace {

// The settings file as QSettings may open it: a FIFO, a device or a link at its name is cleared first.
QString safeIniPath()
{
    const QString path = KLConfig::iniPath();
    NamedFileWriter::clearOddName(path);
    return path;
}

} // namespace

void KLConfig::setIniValue(const QString& key, const QVariant& value)
{
    QSettings settings(safeIniPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant KLConfig::getIniValue(const QString& key)
{
    QSettings settings(safeIniPath(), QSettings::IniFormat);
    return settings.value(key);
}

void KLConfig::removeIniValue(const QString& key)
{
    QSettings settings(safeIniPath(), QSettings::IniFormat);
    settings.remove(key);
    settings.sync();
}

QString KLConfig::toMD5(QString text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool KLConfig::isDirEmpty(const QString& path)
{
    QDir dir(path);
    if (path.isEmpty() || !dir.exists())
        return true;
    return dir.entryList(visibleEntries()).isEmpty();
}

bool KLConfig::rmdir(const QString& path)
{
    // Hidden entries are not listed, so a folder that holds them stays; links are removed as links, and
    // nothing on another mount below the folder is entered.
    return KLMountBoundDelete(KLMountBoundDelete::HiddenEntries::Keep)
        .remove(path, KLMountBoundDelete::EmptyParents::Remove);
}

float KLConfig::devicePixelRatioF()
{
    return 1.0f;
}

void KLConfig::setDevicePixelF(float factor)
{
    if (factor > 1.0f)
        qputenv("QT_SCALE_FACTOR", QByteArray::number(double(factor), 'g', 6));
}
