/*
 * Defines the library's logging category, enabled by default for info-level messages and above.
 */
#include "ScreenRecLog.h"

Q_LOGGING_CATEGORY(lcScreenRec, "tolvane.screenrec", QtInfoMsg)
