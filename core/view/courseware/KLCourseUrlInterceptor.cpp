/*
 * Screens each request of a courseware page: the policy judges the address first, and only what it
 * lets through goes to the media gate.
 */
#include "KLCourseUrlInterceptor.h"

#include "KLCourseUrlPolicy.h"
#include "KLPageMediaGate.h"

KLCourseUrlInterceptor::KLCourseUrlInterceptor(KLCourseUrlPolicy* policy, KLPageMediaGate* gate, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), policy(policy), gate(gate)
{
}

void KLCourseUrlInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!policy->check(info.requestUrl())) {
        info.block(true);
        return;
    }
    // Only the engine's media resource type counts as Media for the gate.
    const KLPageMediaGate::Request request = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMedia
                                                 ? KLPageMediaGate::Request::Media
                                                 : KLPageMediaGate::Request::Other;
    if (!gate->mayLoad(info.requestUrl(), request))
        info.block(true);
}
