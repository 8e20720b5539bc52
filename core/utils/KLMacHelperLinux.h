#pragma once

#include "KLMacHelperBackend.h"

// Linux has none of these permissions: every test reports granted, a request is answered "granted" at
// once, and a widget's native window needs nothing beyond what Qt does when the widget closes.
class KLMacHelperLinux : public KLMacHelperBackend
{
public:
    bool hasMicrophonePermission() override { return true; }
    void requestMicrophonePermission(Answer answer) override { answer(true); }
    bool hasCameraPermission() override { return true; }
    void requestCameraPermission(Answer answer) override { answer(true); }
    bool hasScreenRecordPermission() override { return true; }
    void requestScreenRecordPermission() override {}
    void closeNativeWindow(QWidget* widget) override;
};
