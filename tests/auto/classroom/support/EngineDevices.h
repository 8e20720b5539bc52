/*
 * Parses the compact device text into the per-type lists the fake device manager reports.
 */
#pragma once

#include "IHYLiveDeviceManager.h"

#include <QList>
#include <QMap>
#include <QString>

// Device lists for the fake media engine, written as "spk:Name=id,Name=id;mic:...;cam:...".
inline QMap<HYLiveDeviceType, QList<HYLiveDevice>> engineDevices(const QString& text)
{
    static const QMap<QString, HYLiveDeviceType> kinds{
        {"mic", HYLiveDeviceMicphone}, {"spk", HYLiveDeviceSpeaker}, {"cam", HYLiveDeviceCamera}};
    QMap<HYLiveDeviceType, QList<HYLiveDevice>> result;
    for (const QString& group : text.split(';', Qt::SkipEmptyParts)) {
        // An unknown kind maps to the default-constructed device type. "mic:Mic A=m1" yields the
        // microphone list with name "Mic A" and id "m1", and an entry without "=" gets an empty
        // id.
        QList<HYLiveDevice>& list = result[kinds.value(group.section(':', 0, 0))];
        for (const QString& device : group.section(':', 1).split(',', Qt::SkipEmptyParts))
            list.append({device.section('=', 0, 0), device.section('=', 1)});
    }
    return result;
}
