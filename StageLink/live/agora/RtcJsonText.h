#pragma once

#include <QByteArray>

// The JSON texts handed to the media SDK's engine parameters, which take at most kMaxChars
// characters. A text that would be longer is refused whole: a cut text would carry another value
// (a shorter file path) or no valid JSON at all.
class RtcJsonText
{
public:
    static constexpr int kMaxChars = 511;

    // printf rules; false, with out emptied, when the result is longer than kMaxChars.
    static bool format(QByteArray* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // text (UTF-8) as a JSON string with its quotes: quotes, backslashes and control characters
    // escaped.
    static QByteArray quoted(const QByteArray& text);
    static const char* boolean(bool value) { return value ? "true" : "false"; }
};
