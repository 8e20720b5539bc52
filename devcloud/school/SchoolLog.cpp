/*
 * Defines lcSchool; only info-level messages and above are enabled by default.
 */
#include "SchoolLog.h"

Q_LOGGING_CATEGORY(lcSchool, "tolvane.devcloud.school", QtInfoMsg)
