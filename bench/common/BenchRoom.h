#pragma once

#include "KLAppConfig.h"

#include <benchmark/benchmark.h>

#include <initializer_list>

namespace bench {

// A room of the given live uids in channel "77", each a member as the school lists it (role uid mod 8,
// id uid / 8), as the current room of the process. Main thread.
inline void setRoom(std::initializer_list<int> uids)
{
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    for (int uid : uids) {
        KLAppUserInfo user;
        user.uid = uid;
        user.role = uid % 8;
        user.id = uid / 8;
        room.users.append(user);
    }
    KLAppConfig::instance()->setRoomInfo(room);
}

// A message handler that prints nothing, so the program's log lines do not weigh on a figure.
inline void discardLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    benchmark::DoNotOptimize(message.size());
}

} // namespace bench
