#pragma once

#include <QString>

// text as a log line may show it: what cannot be printed as \x escapes, at most maxChars of it, and "..."
// where it was cut. For names and ids that pages and peers choose.
inline QString klPrintableForLog(const QString& text, int maxChars)
{
    QString out;
    for (const QChar c : text.left(maxChars)) {
        if (c.isPrint())
            out += c;
        else
            out += QString("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    }
    if (text.size() > maxChars)
        out += "...";
    return out;
}
