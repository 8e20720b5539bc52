#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Class messages a member could forge to pass the role policy as one kind and be obeyed as another: for
// every kind the policy knows, the number that decides it (a courseware action, or the uid the message is
// about) sent as text, as a fraction, as a double beyond an int, as a boolean, or left out. Each number is
// the one the policy would let the sender send, had it come as a JSON integer.
namespace ForgedNumbers {

struct Message
{
    QByteArray tag; // row name: "statecontrol 4 as text"
    QString type;
    QString json; // the content as the sender's JSON text
};

// Forgeries by the member whose live uid is sender.
inline QList<Message> messages(int sender)
{
    // The forms of the number n; a null text leaves the key out.
    const auto forms = [](qint64 n) {
        return QList<QPair<const char*, QString>>{
            {"as text", QStringLiteral("\"%1\"").arg(n)},
            {"as a fraction", QStringLiteral("%1.4").arg(n)},
            // 2^32 + n: an int conversion that wraps makes it n again.
            {"as a double beyond an int", QStringLiteral("%1.0").arg((qint64(1) << 32) + n)},
            {"as true", QStringLiteral("true")},
            {"missing", QString()},
        };
    };
    const auto object = [](const QString& fixed, const char* key, const QString& value) {
        QStringList members;
        if (!fixed.isEmpty())
            members << fixed;
        if (!value.isNull())
            members << QStringLiteral("\"%1\":%2").arg(QLatin1String(key), value);
        return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
    };

    QList<Message> all;
    // Courseware control: the catch-up requests are any member's, every other action the teacher's.
    const QList<QPair<QString, int>> actions{{"statecontrol", 4}, {"statecontrol", 5}, {"pptcontrol", 0},
                                             {"pptcontrol", 1},   {"pptcontrol", 3},   {"pptcontrol", 4}};
    for (const auto& action : actions) {
        for (const auto& form : forms(action.second))
            all.append({QStringLiteral("%1 %2 %3").arg(action.first).arg(action.second).arg(form.first).toUtf8(),
                        action.first, object(QString(), "actionType", form.second)});
    }
    // "classcontrol": every kind, about the sender itself (the only uid "HandUp" and "DeviceInfo" may name).
    // "cmdcontrol" "getlog" has no number to forge.
    for (const char* kind :
         {"kickOff", "QueryDevice", "SetDevice", "OpenVolume", "CanDoodle", "GiveAward", "HandUp", "DeviceInfo"}) {
        const QString fixed = QStringLiteral("\"contentType\":\"%1\",\"open\":1").arg(QLatin1String(kind));
        for (const auto& form : forms(sender))
            all.append({QStringLiteral("classcontrol %1 userId %2").arg(QLatin1String(kind), form.first).toUtf8(),
                        QStringLiteral("classcontrol"), object(fixed, "userId", form.second)});
    }
    return all;
}

} // namespace ForgedNumbers
