#include "KLSwitchOrder.h"

#include "KLMessageFields.h"

QString KLSwitchOrder::keyOf(const QString& type, const QVariantMap& content)
{
    if (type != QLatin1String("classcontrol"))
        return QString();
    const QString kind = KLMessageFields::text(content, KLMessageFields::kindKey(type));
    if (kind != QLatin1String("OpenVolume") && kind != QLatin1String("CanDoodle"))
        return QString();
    // Kinds are the two above, so the kind and the decimal uid map to one key only.
    return kind + QLatin1Char(' ') + QString::number(KLMessageFields::integer(content, QStringLiteral("userId")));
}

bool KLSwitchOrder::isSwitch(const QString& type, const QVariantMap& content)
{
    return !keyOf(type, content).isEmpty();
}

bool KLSwitchOrder::takeNewest(const QString& key, qint64 seq)
{
    const auto it = newest.find(key);
    if (it == newest.end()) {
        if (newest.size() < kMaxSwitches)
            newest.insert(key, seq);
        return true;
    }
    if (seq <= it.value())
        return false;
    it.value() = seq;
    return true;
}

KLSwitchOrder::Verdict KLSwitchOrder::admit(const QString& type, const QVariantMap& content, qint64 seq, Path path)
{
    if (path == Path::Signalling && seq > 0)
        signallingStamps = true;
    const QString key = keyOf(type, content);
    if (key.isEmpty())
        return Verdict::Obey;
    if (path == Path::DataStream && signallingStamps)
        return Verdict::OtherPath;
    if (seq > 0 && !takeNewest(key, seq))
        return Verdict::Older;
    // Obeyed over an own switch that has not come back yet: the own one is obeyed again when it has, if newer.
    const auto mine = own.find(key);
    if (mine != own.end())
        mine->overtaken = true;
    return Verdict::Obey;
}

void KLSwitchOrder::sent(const QString& type, const QVariantMap& content)
{
    const QString key = keyOf(type, content);
    if (key.isEmpty() || (!own.contains(key) && own.size() >= kMaxSwitches))
        return;
    Own& mine = own[key];
    ++mine.onTheirWay;
    // Obeyed as it was sent: what was obeyed before it no longer matters.
    mine.overtaken = false;
}

KLSwitchOrder::Verdict KLSwitchOrder::admitOwn(const QString& type, const QVariantMap& content, qint64 seq)
{
    if (seq > 0)
        signallingStamps = true;
    const QString key = keyOf(type, content);
    if (key.isEmpty())
        return Verdict::InEffect;
    bool overtaken = false;
    const auto mine = own.find(key);
    if (mine != own.end()) {
        overtaken = mine->overtaken;
        if (--mine->onTheirWay <= 0)
            own.erase(mine);
        else
            overtaken = false; // the later own switch decides when it comes back
    }
    if (seq > 0 && !takeNewest(key, seq))
        return Verdict::Older;
    return overtaken ? Verdict::Obey : Verdict::InEffect;
}

void KLSwitchOrder::clear()
{
    newest.clear();
    own.clear();
    signallingStamps = false;
}
