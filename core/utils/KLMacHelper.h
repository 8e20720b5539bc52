#pragma once

#include <QObject>

#include <memory>

class QWidget;
class KLMacHelperBackend;

// Platform permissions (camera, microphone, screen recording) and native windows, behind a back end
// chosen by the build (see KLMacHelperBackend). Lives on the main thread; the tests and closeNsWindow
// run on the calling thread. A request is answered by exactly one of its two signals, emitted on
// whatever thread the system answers on: connect with the automatic or queued type to receive it on
// your own thread, and do not expect it before the request returns.
class KLMacHelper : public QObject
{
    Q_OBJECT
public:
    static KLMacHelper* instance();

    bool isHasMicphonePrivacy();
    void requestMicphonePrivacy();
    bool isHasCameraPrivacy();
    void requestCameraPrivacy();
    bool isHasScreenRecordPrivacy();
    void requestScreenRecordPrivacy();
    void closeNsWindow(QWidget* widget);

    // Test seam: replaces the platform back end (null restores it). Not while a request is pending.
    void setBackend(std::unique_ptr<KLMacHelperBackend> backend);

signals:
    void onMicphonePrivacyEnabled();
    void onMicphonePrivacyDisabled();
    void onCameraPrivacyEnabled();
    void onCameraPrivaceDisabled();

private:
    KLMacHelper();
    ~KLMacHelper() override;

    std::unique_ptr<KLMacHelperBackend> m_backend;
};
