#include "KLWebDecoratorItemInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

bool isSafeName(const QString& data)
{
    if (!data.startsWith(QLatin1Char('/')))
        return false;
    const QStringList segments = data.mid(1).split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    // An empty element id makes "/data/pres/.mp4"; a file name that is all extension names nothing.
    return !segments.last().startsWith(QLatin1Char('.')) && !data.contains(QChar(0));
}

bool isWithin(const QString& canonicalRoot, const QString& canonicalPath)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

} // namespace

QString KLWebDecoratorItemInfo::packageDir() const
{
    if (data.isEmpty() || !path.endsWith(data))
        return QString();
    return path.left(path.size() - data.size());
}

bool KLWebDecoratorItemInfo::hasSafePath() const
{
    const QString dir = packageDir();
    return !dir.isEmpty() && isInsidePackage(dir, data);
}

bool KLWebDecoratorItemInfo::isInsidePackage(const QString& packageDir, const QString& data)
{
    if (packageDir.isEmpty() || !isSafeName(data))
        return false;
    const QString root = QFileInfo(packageDir).canonicalFilePath();
    if (root.isEmpty())
        return false;

    // Walk up from the file to the nearest entry that exists and judge that one by where it really is.
    QString probe = QDir::cleanPath(packageDir + data);
    while (!probe.isEmpty()) {
        const QFileInfo info(probe);
        if (info.exists())
            return isWithin(root, info.canonicalFilePath());
        if (info.isSymLink())
            return false; // dangling: it could be made to point anywhere later
        const QString parent = info.path();
        if (parent == probe)
            break;
        probe = parent;
    }
    return false;
}
