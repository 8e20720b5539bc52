#pragma once

#include <QLoggingCategory>

// Log lines of the live service. They name connections and message kinds, never a token or key.
Q_DECLARE_LOGGING_CATEGORY(lcLive)
