/*
 * Builds the comment service's addresses from the configured base and sends requests to them. When
 * the base is unusable, send queues a failure instead of making a request.
 */
#include "KLLessonCommentService.h"

#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"

#include <QJsonObject>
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

bool KLLessonCommentService::send(QObject* context, const QString& path, const QJsonObject* body,
                                  std::function<void(const QString&)> ok,
                                  std::function<void(int, int, const QString&)> fail)
{
    const QString url = address(path);
    if (url.isEmpty()) {
        // The failure is queued so that fail runs after send returns, as a real failure would.
        QMetaObject::invokeMethod(
            context, [fail] { fail(1, 0, QString()); }, Qt::QueuedConnection);
        return false;
    }
    KLHttpRequest* request = body != nullptr ? KLHttpApi::requestByPost(url, *body) : KLHttpApi::requestByUrl(url);
    // context is the receiver, so neither callback runs once context is destroyed.
    QObject::connect(request, &KLHttpRequest::onSuccess, context, std::move(ok));
    QObject::connect(request, &KLHttpRequest::onFail, context, std::move(fail));
    return true;
}
