/*
 * Holds the library-wide log switch, on until turned off, read and written without locking.
 */
#include "QtAVLog.h"

#include <atomic>

Q_LOGGING_CATEGORY(lcQtAV, "tolvane.qtav")

namespace {
std::atomic<bool> g_logEnabled{true};
}

bool QtAVLog::enabled()
{
    return g_logEnabled.load(std::memory_order_relaxed);
}

void QtAVLog::setEnabled(bool on)
{
    g_logEnabled.store(on, std::memory_order_relaxed);
}
