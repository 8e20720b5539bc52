#pragma once

#include <QWebEngineUrlRequestInterceptor>

class KLCourseUrlPolicy;

// Blocks every request of a courseware page that its policy refuses. Set on the page view's own
// profile, so other web views keep their own rules. The policy is not owned and must outlive the
// interceptor's profile.
class KLCourseUrlInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT
public:
    KLCourseUrlInterceptor(KLCourseUrlPolicy* policy, QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    KLCourseUrlPolicy* policy;
};
