/*
 * Pairs an error code with optional detail text and turns them into a readable message.
 */
#include "QtAV/AVError.h"

namespace QtAV {

AVError::AVError(ErrorCode code, const QString& detail) : m_code(code), m_detail(detail) {}

QString AVError::string() const
{
    if (!m_detail.isEmpty())
        return m_detail;
    switch (m_code) {
    case NoError: return QString();
    case OpenError: return QStringLiteral("the file cannot be opened");
    case ReadError: return QStringLiteral("the file cannot be read to its end");
    }
    // Codes outside the switch give an empty string.
    return QString();
}

} // namespace QtAV
