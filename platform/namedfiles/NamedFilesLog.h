#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <sys/types.h>

// Refusals of a file at a name: one warning line each, naming the file and why.
Q_DECLARE_LOGGING_CATEGORY(lcNamedFiles)

namespace namedfiles {

// "a FIFO", "a character device", ... for what fstat or lstat told of a file that is not a regular one.
QString kindOf(mode_t mode);

} // namespace namedfiles
