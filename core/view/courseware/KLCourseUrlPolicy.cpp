#include "KLCourseUrlPolicy.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUrl>

namespace {
QString& htmlFolderOverride()
{
    static QString folder;
    return folder;
}

// A canonical path lies in a canonical folder when it is the folder itself or starts with the folder
// and a separator (so "/pkg2" is not inside "/pkg").
bool isInside(const QString& path, const QString& root)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    if (path == root)
        return true;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}
} // namespace

KLCourseUrlPolicy::KLCourseUrlPolicy()
{
    setHtmlFolder(defaultHtmlFolder());
}

QString KLCourseUrlPolicy::canonicalFolder(const QString& folder)
{
    if (folder.isEmpty())
        return QString();
    const QFileInfo info(folder);
    if (!info.isDir())
        return QString();
    // The root folder holds every file of the machine: it is never a page's folder.
    const QString canonical = info.canonicalFilePath();
    if (QDir(canonical).isRoot())
        return QString();
    return canonical;
}

void KLCourseUrlPolicy::setPackageFolder(const QString& folder)
{
    const QString root = canonicalFolder(folder);
    QMutexLocker lock(&mutex);
    packageGiven = folder;
    packageRoot = root;
}

void KLCourseUrlPolicy::setHtmlFolder(const QString& folder)
{
    const QString root = canonicalFolder(folder);
    QMutexLocker lock(&mutex);
    htmlGiven = folder;
    htmlRoot = root;
}

QString KLCourseUrlPolicy::packageFolder() const
{
    QMutexLocker lock(&mutex);
    return packageGiven;
}

QString KLCourseUrlPolicy::htmlFolder() const
{
    QMutexLocker lock(&mutex);
    return htmlGiven;
}

bool KLCourseUrlPolicy::isAllowed(const QUrl& url) const
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    // The web channel's client script comes from the program's resources; data and blob addresses
    // are made by the page itself and reach no file or host.
    if (scheme == QLatin1String("qrc") || scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return true;
    if (scheme == QLatin1String("file"))
        return isAllowedFile(url);
    return false;
}

bool KLCourseUrlPolicy::isAllowedFile(const QUrl& url) const
{
    // A host names a share on another machine.
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return false;
    // Not toLocalFile: it keeps a "localhost" host as a share name.
    const QString local = url.path(QUrl::FullyDecoded);
    if (local.isEmpty())
        return false;
    // Resolves "..", "." and every symbolic link; empty when the file does not exist.
    const QString path = QFileInfo(local).canonicalFilePath();
    if (path.isEmpty())
        return false;
    QMutexLocker lock(&mutex);
    return isInside(path, packageRoot) || isInside(path, htmlRoot);
}

bool KLCourseUrlPolicy::check(const QUrl& url)
{
    if (isAllowed(url))
        return true;
    const QString text = url.toString();
    bool first = false;
    {
        QMutexLocker lock(&mutex);
        // Bounded, so a page that makes up endless addresses cannot grow it without end.
        if (loggedRefusals.size() < kMaxLoggedRefusals && !loggedRefusals.contains(text)) {
            loggedRefusals.insert(text);
            first = true;
        }
    }
    if (first)
        qWarning().noquote() << "courseware page: refused to load" << text.left(300);
    return false;
}

QString KLCourseUrlPolicy::defaultHtmlFolder()
{
    const QString& folder = htmlFolderOverride();
    if (!folder.isEmpty())
        return folder;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/html");
}

void KLCourseUrlPolicy::setDefaultHtmlFolderOverride(const QString& folder)
{
    htmlFolderOverride() = folder;
}
