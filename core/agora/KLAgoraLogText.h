#pragma once

#include <QString>

// Received text made safe for one log line: whatever a peer sends must neither start a forged line
// nor grow the log without bound. Pure functions; any thread.
class KLAgoraLogText
{
public:
    // Longest excerpt of a received message in the log, in UTF-16 code units before escaping.
    static constexpr int kMessageChars = 200;
    // Longest excerpt of a short received field (type, message id, account).
    static constexpr int kFieldChars = 64;

    // text with control characters, line and paragraph separators and format characters written as
    // \n, \r, \t or \uXXXX, and backslashes doubled so that an escape cannot be forged; cut after
    // maxChars code units of text (never inside a surrogate pair) and then marked with
    // "...(+N)" for the N code units left out.
    static QString escaped(const QString& text, int maxChars);
};
