/*
 * Builds the page scripts as fixed texts and recognises a received text only when it is one of
 * them, character for character. parse() tries the two navigation texts, then the anchored jump
 * pattern, then each element form. For an element form it takes the id body from between the
 * quotes and accepts it only if rebuilding the whole form with that body gives back the received
 * text. The body is then decoded and must pass the same usable-id check the builders apply.
 */
#include "KLPageScript.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {

// Compared as whole texts in parse(), so one extra space or a second statement makes a received
// navigation script Invalid.
const QString kPrev = QStringLiteral("Presentation.Prev();");
const QString kNext = QStringLiteral("Presentation.Next();");
const QLatin1String kIdMarker("%1");

// Element forms, with %1 for the id wherever the id appears (always inside double quotes).
const QString kPlay = QStringLiteral("document.getElementById(\"%1\").play();");
const QString kPause = QStringLiteral("document.getElementById(\"%1\").pause();");
const QString kStopAndRewind =
    QStringLiteral("document.getElementById(\"%1\").pause(); document.getElementById(\"%1\").currentTime = 0;");
const QString kSilence = QStringLiteral("document.getElementById(\"%1\").currentTime = 0;"
                                        "document.getElementById(\"%1\").volume = 0;"
                                        "document.getElementById(\"%1\").pause();");

const QRegularExpression& jumpPattern()
{
    // Anchored at both ends, with the third argument fixed at 1. Ten digits can still exceed int
    // (9999999999 matches), so the captures go through toInt.
    static const QRegularExpression re(
        QStringLiteral("\\APresentation\\.JumpToAnim\\((-?[0-9]{1,10}),(-?[0-9]{1,10}),1\\);\\z"));
    return re;
}

bool isPlainIdChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
}

bool isLowerHex(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f');
}

// The id of a literal body in the canonical form; a null string for any other body.
QString unescapedId(const QString& body)
{
    QString id;
    for (int i = 0; i < body.size();) {
        const QChar c = body.at(i);
        if (isPlainIdChar(c)) {
            id += c;
            ++i;
            continue;
        }
        const QStringRef hex = body.midRef(i + 2, 4);
        if (c != QLatin1Char('\\') || body.midRef(i + 1, 1) != QLatin1String("u") || hex.size() != 4 ||
            !std::all_of(hex.cbegin(), hex.cend(), isLowerHex))
            return QString();
        id += QChar(static_cast<ushort>(hex.toUShort(nullptr, 16)));
        i += 6;
    }
    // "\u0061" for "a" and the like: only the one form the builders write is taken.
    if (KLPageScript::escapedId(id) != body)
        return QString();
    return id;
}

// The form with every id marker replaced by body.
QString withBody(const QString& form, const QString& body)
{
    // Replaces every marker, so StopAndRewind and Silence get the same body at each place the id
    // appears.
    return QString(form).replace(kIdMarker, body);
}

bool toInt(const QString& digits, int* value)
{
    bool ok = false;
    // Read as a long long first, so a ten-digit value outside int is seen and refused rather than
    // wrapped.
    const qlonglong wide = digits.toLongLong(&ok);
    if (!ok || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(wide);
    return true;
}

} // namespace

KLPageScript KLPageScript::prev()
{
    KLPageScript script;
    script.m_kind = Kind::Prev;
    return script;
}

KLPageScript KLPageScript::next()
{
    KLPageScript script;
    script.m_kind = Kind::Next;
    return script;
}

KLPageScript KLPageScript::jumpToAnim(int step, int page)
{
    KLPageScript script;
    script.m_kind = Kind::JumpToAnim;
    script.m_step = step;
    script.m_page = page;
    return script;
}

KLPageScript KLPageScript::element(Kind kind, const QString& elementId)
{
    KLPageScript script;
    if (!isUsableId(elementId))
        return script;
    script.m_kind = kind;
    script.m_elementId = elementId;
    return script;
}

KLPageScript KLPageScript::play(const QString& elementId)
{
    return element(Kind::Play, elementId);
}

KLPageScript KLPageScript::pause(const QString& elementId)
{
    return element(Kind::Pause, elementId);
}

KLPageScript KLPageScript::stopAndRewind(const QString& elementId)
{
    return element(Kind::StopAndRewind, elementId);
}

KLPageScript KLPageScript::silence(const QString& elementId)
{
    return element(Kind::Silence, elementId);
}

bool KLPageScript::isElementId(const QString& id)
{
    return !id.isEmpty() && id.size() <= kMaxIdChars && std::all_of(id.cbegin(), id.cend(), isPlainIdChar);
}

bool KLPageScript::isUsableId(const QString& id)
{
    if (id.isEmpty() || id.size() > kMaxIdChars)
        return false;
    return std::none_of(id.cbegin(), id.cend(), [](QChar c) {
        const ushort u = c.unicode();
        return u < 0x20 || u == 0x7f || u == ' ' || (u >= 0x80 && u <= 0x9f);
    });
}

QString KLPageScript::escapedId(const QString& id)
{
    QString body;
    body.reserve(id.size() * 6);
    for (const QChar c : id) {
        if (isPlainIdChar(c))
            body += c;
        else
            body += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return body;
}

KLPageScript KLPageScript::parse(const QString& script)
{
    if (script == kPrev)
        return prev();
    if (script == kNext)
        return next();

    const QRegularExpressionMatch jump = jumpPattern().match(script);
    if (jump.hasMatch()) {
        int step = 0;
        int page = 0;
        // Leading zeros are accepted here (0003 reads as 3), and text() writes the number without
        // them.
        if (toInt(jump.captured(1), &step) && toInt(jump.captured(2), &page))
            return jumpToAnim(step, page);
        // A jump-shaped text with a number out of int range is Invalid outright and is not tried
        // against the element forms.
        return KLPageScript();
    }

    static const struct
    {
        Kind kind;
        QString form;
    } kElementForms[] = {
        {Kind::Play, kPlay},
        {Kind::Pause, kPause},
        {Kind::StopAndRewind, kStopAndRewind},
        {Kind::Silence, kSilence},
    };
    for (const auto& form : kElementForms) {
        const int bodyStart = form.form.indexOf(kIdMarker);
        // All four forms share the prefix up to the opening quote, so this check passes for each
        // of them. The comparison of the rebuilt text below is what tells Play, Pause,
        // StopAndRewind and Silence apart.
        if (!script.startsWith(form.form.leftRef(bodyStart)))
            continue;
        // A canonical body holds no quote: the first one after the opening quote ends it.
        const int bodyEnd = script.indexOf(QLatin1Char('"'), bodyStart);
        if (bodyEnd < 0)
            continue;
        const QString body = script.mid(bodyStart, bodyEnd - bodyStart);
        // No id of ours is longer, every unit escaped.
        if (body.size() > kMaxIdChars * 6 || withBody(form.form, body) != script)
            continue;
        // unescapedId may still give a null string (for upper-case hex or an escaped plain
        // character), and element() turns that into Invalid.
        return element(form.kind, unescapedId(body));
    }
    return KLPageScript();
}

QString KLPageScript::text() const
{
    switch (m_kind) {
    case Kind::Prev: return kPrev;
    case Kind::Next: return kNext;
    // jumpToAnim(3, 2) writes Presentation.JumpToAnim(3,2,1);, which parse() reads back as the
    // same step and page.
    case Kind::JumpToAnim: return QStringLiteral("Presentation.JumpToAnim(%1,%2,1);").arg(m_step).arg(m_page);
    case Kind::Play: return withBody(kPlay, escapedId(m_elementId));
    case Kind::Pause: return withBody(kPause, escapedId(m_elementId));
    case Kind::StopAndRewind: return withBody(kStopAndRewind, escapedId(m_elementId));
    case Kind::Silence: return withBody(kSilence, escapedId(m_elementId));
    case Kind::Invalid: break;
    }
    return QString();
}
