#include "KLLessonCommentService.h"

#include "KLDeployConfig.h"

#include <QUrl>

QString KLLessonCommentService::address(const QString& path)
{
    QString base = KLDeployConfig::current().lessonCommentBase();
    const QUrl url(base);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty())
        return QString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}
