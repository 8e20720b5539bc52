/*
 * Maps the public log level onto the library's on/off log switch.
 */
#include "QtAV/QtAV.h"

#include "QtAVLog.h"

void QtAV::setLogLevel(LogLevel level)
{
    QtAVLog::setEnabled(level != LogOff);
}
