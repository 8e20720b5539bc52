#pragma once

#include "EngineSettings.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class EngineCore;

// The simulated machine all engines of the process share: its devices, its clock, the defaults the
// test seam sets for new engines, and the list of live engines. Thread-safe.
class StandInMachine
{
public:
    struct Device
    {
        QByteArray id;
        QByteArray name;
    };

    static StandInMachine& instance();

    // Milliseconds of a monotonic clock; the seam may replace it.
    qint64 nowMs() const;
    void setClock(std::function<qint64()> nowMs);

    // type: kPlayoutDevice, kRecordingDevice or kCaptureDevice.
    QVector<Device> devices(int type) const;
    bool hasDevice(int type, const QByteArray& id) const;
    // The first device of the kind, or an empty id.
    QByteArray firstDevice(int type) const;
    void plug(int type, const QByteArray& id, const QByteArray& name);
    void unplug(int type, const QByteArray& id);

    EngineSettings defaults() const;
    void updateDefaults(const std::function<void(EngineSettings&)>& change);

    void addEngine(const std::shared_ptr<EngineCore>& core);
    void removeEngine(const EngineCore* core);
    std::vector<std::shared_ptr<EngineCore>> engines() const;

    // Devices, defaults and clock back to their first state.
    void reset();

private:
    StandInMachine();
    static QVector<Device> defaultDevices(int type);
    QVector<Device>* listOf(int type);
    void announce(int type, const QByteArray& id, int state);

    mutable QMutex m_mutex;
    QVector<Device> m_playback;
    QVector<Device> m_recording;
    QVector<Device> m_capture;
    EngineSettings m_defaults;
    std::function<qint64()> m_clock;
    struct EngineEntry
    {
        const EngineCore* core;
        std::weak_ptr<EngineCore> weak;
    };
    std::vector<EngineEntry> m_engines;
};
