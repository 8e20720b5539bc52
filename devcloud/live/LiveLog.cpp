/*
 * Defines lcLive, enabling its info and above messages by default.
 */
#include "LiveLog.h"

Q_LOGGING_CATEGORY(lcLive, "tolvane.devcloud.live", QtInfoMsg)
