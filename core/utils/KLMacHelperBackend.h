#pragma once

#include <functional>
#include <memory>

class QWidget;

// What KLMacHelper asks of the platform: permission tests and requests, and closing a widget's native
// window. One implementation per platform, chosen by the build; tests install their own.
class KLMacHelperBackend
{
public:
    // The answer to a request; may be called on any thread, exactly once per request.
    using Answer = std::function<void(bool granted)>;

    virtual ~KLMacHelperBackend() = default;

    virtual bool hasMicrophonePermission() = 0;
    virtual void requestMicrophonePermission(Answer answer) = 0;
    virtual bool hasCameraPermission() = 0;
    virtual void requestCameraPermission(Answer answer) = 0;
    virtual bool hasScreenRecordPermission() = 0;
    // No answer: the system only shows its prompt.
    virtual void requestScreenRecordPermission() = 0;
    virtual void closeNativeWindow(QWidget* widget) = 0;
};

// The back end of the platform this program was built for.
std::unique_ptr<KLMacHelperBackend> createPlatformMacHelperBackend();
