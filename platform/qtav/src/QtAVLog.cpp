#include "QtAVLog.h"

#include "QtAV/QtAV.h"

#include <atomic>

Q_LOGGING_CATEGORY(lcQtAV, "tolvane.qtav")

namespace {
std::atomic<bool> g_logEnabled{true};
}

bool QtAVLog::enabled()
{
    return g_logEnabled.load(std::memory_order_relaxed);
}

void QtAV::setLogLevel(LogLevel level)
{
    g_logEnabled.store(level != LogOff, std::memory_order_relaxed);
}
