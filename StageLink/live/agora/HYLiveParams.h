#pragma once

#include <QString>
#include <QtGlobal>

// What the engine needs to start: the application id of the media service.
struct HYLiveInitParams
{
    QString appId;
};

// What the engine needs to join a class's media channel.
struct HYLiveJoinParams
{
    // The own live uid as decimal text; an unsigned 32-bit number.
    QString uid;
    QString channel;
    // The channel key the media service checks at the join. Never logged.
    QString token;
    // Kept for the caller and shown only in the capture-mode log line.
    qint32 reserved = 0;
};

// The camera's sending profile. Each value stands for one profile number of the media SDK: 1 for
// 30, 2 for 40, 3 for 50, 4 for 60; every other value for 20.
enum HYLiveVideoProfile : qint32
{
    HYLiveVideoProfileDefault = 0,
    HYLiveVideoProfile1 = 1,
    HYLiveVideoProfile2 = 2,
    HYLiveVideoProfile3 = 3,
    HYLiveVideoProfile4 = 4,
};
