#include "KLSwitchOrder.h"

#include "KLMessageFields.h"

KLSwitchOrder::Verdict KLSwitchOrder::admit(const QString& type, const QVariantMap& content, qint64 seq, Path path)
{
    if (path == Path::Signalling && seq > 0)
        signallingStamps = true;
    if (type != QLatin1String("classcontrol"))
        return Verdict::Obey;
    const QString kind = KLMessageFields::text(content, KLMessageFields::kindKey(type));
    if (kind != QLatin1String("OpenVolume") && kind != QLatin1String("CanDoodle"))
        return Verdict::Obey;
    if (path == Path::DataStream && signallingStamps)
        return Verdict::OtherPath;
    if (seq <= 0)
        return Verdict::Obey;
    // Kinds are the two above, so the kind and the decimal uid map to one key only.
    const QString key =
        kind + QLatin1Char(' ') + QString::number(KLMessageFields::integer(content, QStringLiteral("userId")));
    const auto it = newest.find(key);
    if (it == newest.end()) {
        if (newest.size() < kMaxSwitches)
            newest.insert(key, seq);
        return Verdict::Obey;
    }
    if (seq <= it.value())
        return Verdict::Older;
    it.value() = seq;
    return Verdict::Obey;
}

void KLSwitchOrder::clear()
{
    newest.clear();
    signallingStamps = false;
}
