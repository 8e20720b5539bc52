#pragma once

#include "KLAgoraLiveDeviceType.h"

#include <QMetaType>
#include <QString>

// One usable device of a kind, as listed by KLAgoraVideoManager. A plain value.
struct KLAgoraLiveDevice
{
    KLAgoraLiveDeviceType type = KLAgoraLiveDeviceSpeaker;
    QString name;         // as the engine reports it
    QString id;           // the engine's device id
    bool current = false; // the device in use for its kind
};

Q_DECLARE_METATYPE(KLAgoraLiveDevice)
