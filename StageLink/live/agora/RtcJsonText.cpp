/*
 * Builds the JSON texts for engine parameters within a fixed size. format prints into a stack
 * buffer and refuses any result that does not fit. quoted wraps a byte string in quotes as a JSON
 * string literal.
 */
#include "RtcJsonText.h"

#include <cstdarg>
#include <cstdio>

bool RtcJsonText::format(QByteArray* out, const char* format, ...)
{
    char buffer[kMaxChars + 1];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // vsnprintf returns the length the whole result would have had, so a 600-character result
    // returns 600 with only 511 written and is refused. A negative encoding error is refused the
    // same way.
    if (length < 0 || length > kMaxChars) {
        out->clear();
        return false;
    }
    *out = QByteArray(buffer, length);
    return true;
}

QByteArray RtcJsonText::quoted(const QByteArray& text)
{
    QByteArray result;
    result.reserve(text.size() + 2);
    result.append('"');
    for (const char c : text) {
        switch (c) {
        case '"': result.append("\\\""); break;
        case '\\': result.append("\\\\"); break;
        case '\b': result.append("\\b"); break;
        case '\f': result.append("\\f"); break;
        case '\n': result.append("\\n"); break;
        case '\r': result.append("\\r"); break;
        case '\t': result.append("\\t"); break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned char>(c));
                result.append(escape);
            } else {
                result.append(c);
            }
        }
    }
    result.append('"');
    return result;
}
