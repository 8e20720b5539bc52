#pragma once

#include "KLAppUserInfo.h"

#include <QMap>
#include <QString>
#include <QVector>

// The current class. Plain value, copied and assigned member by member.
struct KLAppRoomInfo
{
    QString channel;              // channel of both live channels: the teacher-lesson id as decimal text
    QString englishName;          // the lesson's English name
    QString channelKey;           // media channel key from the API
    qint64 startTime = 0;         // ms since the epoch
    qint64 endTime = 0;           // ms since the epoch
    QVector<KLAppUserInfo> users; // the teacher first, then the students in the reply's order
    int materialId = 0;
    bool handUp = false;     // the own hand is raised in this class
    bool experience = false; // a trial lesson ("experience")

    // Per-lesson class state, mirrored into config.ini ("class/..." keys).
    QVector<int> paintEnabledUids; // uids given the drawing right
    QVector<int> micDisabledUids;  // uids whose microphones the teacher switched off
    QMap<int, int> awards;         // uid -> number of awards in this class
};
