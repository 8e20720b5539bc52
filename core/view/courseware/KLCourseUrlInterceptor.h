#pragma once

#include <QWebEngineUrlRequestInterceptor>

class KLCourseUrlPolicy;
class KLPageMediaGate;

// Blocks every request of a courseware page that its policy refuses, and every request for a package
// medium that the media judge has not allowed (KLPageMediaGate, which starts its judgement). Set on the
// page view's own profile, so other web views keep their own rules. The policy and the gate are not
// owned and must outlive the interceptor's profile.
//
// Qt 5.15 calls interceptRequest on the GUI thread for an interceptor set by setUrlRequestInterceptor:
// it never waits for a judgement.
class KLCourseUrlInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    KLCourseUrlInterceptor(KLCourseUrlPolicy* policy, KLPageMediaGate* gate, QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    KLCourseUrlPolicy* policy;
    KLPageMediaGate* gate;
};
