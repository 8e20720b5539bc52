#pragma once

#include <QLoggingCategory>

// Log lines of the school services and the file downloads. They name endpoints, users by id and
// files, never a token, key or password (the one exception is the verification code that
// "serve/sendcode.json" would have sent as a text message: it is written here for the tester).
Q_DECLARE_LOGGING_CATEGORY(lcSchool)
