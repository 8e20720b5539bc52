#pragma once

#include "KLAppConfig.h"

#include <QString>
#include <QStringList>

// The own user and the room of a multi-process test's class member, as the lesson controller sets them
// up: the own live uid, and the lesson's teacher and students by their live uids (role uid mod 8, id
// uid / 8); class messages are obeyed from these members only. Main thread.
namespace ClassMember {

inline void setUp(int ownUid, const QString& channel, const QString& membersText, int materialId = 0)
{
    KLAppUserInfo self;
    self.role = ownUid % 8;
    self.uid = ownUid;
    self.id = ownUid / 8;
    self.name = QStringLiteral("member %1").arg(ownUid);
    KLAppConfig::instance()->setSelfInfo(self);
    KLAppRoomInfo room;
    room.channel = channel;
    room.materialId = materialId;
    for (const QString& member : membersText.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        KLAppUserInfo user;
        user.uid = member.toInt();
        user.role = user.uid % 8;
        user.id = user.uid / 8;
        room.users.append(user);
    }
    KLAppConfig::instance()->setRoomInfo(room);
}

} // namespace ClassMember
