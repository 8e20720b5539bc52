/*
 * Declares the library's log category and an on/off switch that both macros test before each log
 * line, so the streamed arguments are not evaluated when logging is off.
 */
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcQtAV)

namespace QtAVLog {
// False after QtAV::setLogLevel(QtAV::LogOff).
bool enabled();
void setEnabled(bool on);
} // namespace QtAVLog

// The library's own log lines; silent after setLogLevel(LogOff) whatever the category rules say.
#define QTAV_DEBUG()                                                                                                   \
    if (!QtAVLog::enabled()) {                                                                                         \
    } else                                                                                                             \
        qCDebug(lcQtAV)
// As in QTAV_DEBUG, the empty if-branch with an else lets a trailing << chain attach to the log
// call and keeps an outer unbraced if-else pairing as written.
#define QTAV_WARNING()                                                                                                 \
    if (!QtAVLog::enabled()) {                                                                                         \
    } else                                                                                                             \
        qCWarning(lcQtAV)
