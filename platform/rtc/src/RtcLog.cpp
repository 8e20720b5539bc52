/*
 * Defines the rtc logging category, enabled from info level upward by default.
 */
#include "RtcLog.h"

Q_LOGGING_CATEGORY(lcRtc, "tolvane.rtc", QtInfoMsg)
