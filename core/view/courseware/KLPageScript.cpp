#include "KLPageScript.h"

#include <QRegularExpression>

#include <limits>

namespace {

// The id part of the patterns below; isElementId says the same.
#define KL_PAGE_SCRIPT_ID "([A-Za-z0-9_-]{1,64})"

const QString kPrev = QStringLiteral("Presentation.Prev();");
const QString kNext = QStringLiteral("Presentation.Next();");

// Element forms, with %1 for the id wherever the id appears.
const QString kPlay = QStringLiteral("document.getElementById(\"%1\").play();");
const QString kPause = QStringLiteral("document.getElementById(\"%1\").pause();");
const QString kStopAndRewind =
    QStringLiteral("document.getElementById(\"%1\").pause(); document.getElementById(\"%1\").currentTime = 0;");
const QString kSilence = QStringLiteral("document.getElementById(\"%1\").currentTime = 0;"
                                        "document.getElementById(\"%1\").volume = 0;"
                                        "document.getElementById(\"%1\").pause();");

const QRegularExpression& jumpPattern()
{
    static const QRegularExpression re(
        QStringLiteral("\\APresentation\\.JumpToAnim\\((-?[0-9]{1,10}),(-?[0-9]{1,10}),1\\);\\z"));
    return re;
}

const QRegularExpression& idPattern()
{
    static const QRegularExpression re(QStringLiteral("\\A" KL_PAGE_SCRIPT_ID "\\z"));
    return re;
}

// The element forms as patterns: the form with every %1 a back reference to the first id.
QRegularExpression elementPattern(const QString& form)
{
    const QString marker = QStringLiteral("%1");
    const QStringList parts = form.split(marker);
    QString pattern = QStringLiteral("\\A");
    for (int i = 0; i < parts.size(); ++i) {
        if (i == 1)
            pattern += QStringLiteral(KL_PAGE_SCRIPT_ID);
        else if (i > 1)
            pattern += QStringLiteral("\\1");
        pattern += QRegularExpression::escape(parts.at(i));
    }
    return QRegularExpression(pattern + QStringLiteral("\\z"));
}

bool toInt(const QString& digits, int* value)
{
    bool ok = false;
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
    if (!isElementId(elementId))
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
    return idPattern().match(id).hasMatch();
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
        if (toInt(jump.captured(1), &step) && toInt(jump.captured(2), &page))
            return jumpToAnim(step, page);
        return KLPageScript();
    }

    static const struct
    {
        Kind kind;
        QRegularExpression pattern;
    } kElementForms[] = {
        {Kind::Play, elementPattern(kPlay)},
        {Kind::Pause, elementPattern(kPause)},
        {Kind::StopAndRewind, elementPattern(kStopAndRewind)},
        {Kind::Silence, elementPattern(kSilence)},
    };
    for (const auto& form : kElementForms) {
        const QRegularExpressionMatch match = form.pattern.match(script);
        if (match.hasMatch())
            return element(form.kind, match.captured(1));
    }
    return KLPageScript();
}

QString KLPageScript::text() const
{
    switch (m_kind) {
    case Kind::Prev: return kPrev;
    case Kind::Next: return kNext;
    case Kind::JumpToAnim: return QStringLiteral("Presentation.JumpToAnim(%1,%2,1);").arg(m_step).arg(m_page);
    case Kind::Play: return QString(kPlay).replace(QLatin1String("%1"), m_elementId);
    case Kind::Pause: return QString(kPause).replace(QLatin1String("%1"), m_elementId);
    case Kind::StopAndRewind: return QString(kStopAndRewind).replace(QLatin1String("%1"), m_elementId);
    case Kind::Silence: return QString(kSilence).replace(QLatin1String("%1"), m_elementId);
    case Kind::Invalid: break;
    }
    return QString();
}
