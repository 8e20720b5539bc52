#include "KLAgoraLogText.h"

namespace {

bool needsEscape(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
    }
}

} // namespace

QString KLAgoraLogText::escaped(const QString& text, int maxChars)
{
    int keep = qBound(0, maxChars, text.size());
    // A surrogate pair is one character: cut before it rather than between its halves.
    if (keep > 0 && keep < text.size() && text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;

    // Most of what members send is printable ASCII, which needs no escape: up to the first code unit
    // that may need one it goes as it is, and a whole text of it is handed on without a copy.
    const QChar* units = text.constData();
    int plain = 0;
    while (plain < keep) {
        const ushort unit = units[plain].unicode();
        if (unit < 0x20 || unit >= 0x7f || unit == '\\')
            break;
        ++plain;
    }
    if (plain == text.size())
        return text;

    QString out;
    out.reserve(keep + 16);
    out.append(units, plain);
    for (int i = plain; i < keep; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\')) {
            out += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            out += QLatin1String("\\r");
        } else if (c == QLatin1Char('\t')) {
            out += QLatin1String("\\t");
        } else if (needsEscape(c)) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    if (keep < text.size())
        out += QStringLiteral("...(+%1)").arg(text.size() - keep);
    return out;
}
