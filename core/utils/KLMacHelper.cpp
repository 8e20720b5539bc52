/*
 * Forwards permission tests, requests and native-window closing to the back end made at
 * construction or installed by setBackend, and turns a request's answer into the matching signal.
 */
#include "KLMacHelper.h"

#include "KLMacHelperBackend.h"

#include <QPointer>

KLMacHelper* KLMacHelper::instance()
{
    // Built on the first call, which C++ initializes once even across threads; it lives until
    // static destruction at exit.
    static KLMacHelper helper;
    return &helper;
}

KLMacHelper::KLMacHelper() : m_backend(createPlatformMacHelperBackend()) {}

KLMacHelper::~KLMacHelper() = default;

void KLMacHelper::setBackend(std::unique_ptr<KLMacHelperBackend> backend)
{
    m_backend = backend ? std::move(backend) : createPlatformMacHelperBackend();
}

bool KLMacHelper::isHasMicphonePrivacy()
{
    return m_backend->hasMicrophonePermission();
}

void KLMacHelper::requestMicphonePrivacy()
{
    // The answer may come on a system thread; the signals are emitted there and reach receivers on
    // other threads queued.
    m_backend->requestMicrophonePermission([this](bool granted) {
        if (granted)
            emit onMicphonePrivacyEnabled();
        else
            emit onMicphonePrivacyDisabled();
    });
}

bool KLMacHelper::isHasCameraPrivacy()
{
    return m_backend->hasCameraPermission();
}

void KLMacHelper::requestCameraPrivacy()
{
    m_backend->requestCameraPermission([this](bool granted) {
        if (granted)
            emit onCameraPrivacyEnabled();
        else
            emit onCameraPrivaceDisabled();
    });
}

bool KLMacHelper::isHasScreenRecordPrivacy()
{
    return m_backend->hasScreenRecordPermission();
}

void KLMacHelper::requestScreenRecordPrivacy()
{
    // Screen recording gives no answer to relay, so no signal follows this request.
    m_backend->requestScreenRecordPermission();
}

void KLMacHelper::closeNsWindow(QWidget* widget)
{
    // A null widget is ignored rather than passed to the back end.
    if (widget)
        m_backend->closeNativeWindow(widget);
}
