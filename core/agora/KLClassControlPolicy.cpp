#include "KLClassControlPolicy.h"

#include "KLAgoraTrafficLog.h"
#include "KLMessageFields.h"

#include <QDebug>

namespace {

// Which roles may send a kind, as a bit set of roles; "about self" kinds are checked apart.
constexpr unsigned bit(int role)
{
    return 1u << role;
}

struct Rule
{
    const char* type;
    const char* kind;
    unsigned roles;   // senders allowed by role; 0: any member
    bool aboutSender; // the content's "userId" must be the sender's own uid
};

constexpr unsigned kStaff = bit(KLClassControlPolicy::Staff);
constexpr unsigned kTeacher = bit(KLClassControlPolicy::Teacher);

const Rule kRules[] = {
    {"classcontrol", "kickOff", kStaff, false},
    {"classcontrol", "QueryDevice", kStaff, false},
    {"classcontrol", "SetDevice", kStaff, false},
    {"classcontrol", "OpenVolume", kTeacher | kStaff, false},
    {"classcontrol", "CanDoodle", kTeacher, false},
    {"classcontrol", "GiveAward", kTeacher, false},
    {"classcontrol", "HandUp", 0, true},
    {"classcontrol", "DeviceInfo", 0, true},
    {"cmdcontrol", "getlog", kStaff, false},
};

// The roles whose rights sender has: the teacher's only for the room's own teacher.
unsigned rolesOf(int sender, int roomTeacher)
{
    const int role = KLClassControlPolicy::roleOf(sender);
    if (role == KLClassControlPolicy::Teacher && sender != roomTeacher)
        return 0;
    return bit(role);
}

} // namespace

int KLClassControlPolicy::roleOf(int uid)
{
    return static_cast<int>(static_cast<quint32>(uid) % 8);
}

bool KLClassControlPolicy::accepts(const QString& type, const QVariantMap& content, int sender, int roomTeacher)
{
    const unsigned senderRoles = rolesOf(sender, roomTeacher);
    // Courseware control moves everybody's page, media and drawing layer: only the teacher gives it.
    // The catch-up requests (statecontrol 4 and 5) may come from any member; they are answered to
    // the member who asked. actionType is read as the receivers read it: anything but a whole JSON number
    // ("4" as text, 4.4, 2^32 + 4, true) is 0, the hidden courseware, and so the teacher's alone.
    const bool pageControl = type == QLatin1String("pptcontrol");
    const int action = KLMessageFields::integer(content, QStringLiteral("actionType"));
    const bool shownState = type == QLatin1String("statecontrol") && action != 4 && action != 5;
    if (pageControl || shownState) {
        if ((senderRoles & kTeacher) != 0)
            return true;
        KLAgoraTrafficLog::instance().refused(
            sender, QStringLiteral("%1 %2: not the teacher %3").arg(type).arg(action).arg(roomTeacher));
        return false;
    }

    const QString kind = KLMessageFields::text(content, KLMessageFields::kindKey(type));
    for (const Rule& rule : kRules) {
        if (type != QLatin1String(rule.type) || kind != QLatin1String(rule.kind))
            continue;
        const int about = KLMessageFields::integer(content, QStringLiteral("userId"));
        const bool roleOk = rule.roles == 0 || (rule.roles & senderRoles) != 0;
        const bool selfOk = !rule.aboutSender || about == sender;
        if (roleOk && selfOk)
            return true;
        KLAgoraTrafficLog::instance().refused(
            sender, QStringLiteral("%1 \"%2\" about %3").arg(type, QLatin1String(rule.kind)).arg(about));
        return false;
    }
    return true;
}
