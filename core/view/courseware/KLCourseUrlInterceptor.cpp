#include "KLCourseUrlInterceptor.h"

#include "KLCourseUrlPolicy.h"

KLCourseUrlInterceptor::KLCourseUrlInterceptor(KLCourseUrlPolicy* policy, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), policy(policy)
{
}

void KLCourseUrlInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!policy->check(info.requestUrl()))
        info.block(true);
}
