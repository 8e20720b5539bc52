#include "KLMacHelperLinux.h"

void KLMacHelperLinux::closeNativeWindow(QWidget* widget)
{
    // Closing the widget already closes its X11/Wayland window.
    (void)widget;
}

std::unique_ptr<KLMacHelperBackend> createPlatformMacHelperBackend()
{
    return std::make_unique<KLMacHelperLinux>();
}
