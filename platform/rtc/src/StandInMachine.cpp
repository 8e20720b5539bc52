/*
 * Holds the process-wide simulated machine behind one mutex: three device lists, default settings,
 * an optional clock and a registry of engines held weakly. A device change updates its list under
 * the lock, then announces the new state to every live engine outside the lock. Listing engines
 * locks each weak pointer, so an engine being destroyed drops out even before removeEngine runs.
 */
#include "StandInMachine.h"

#include "EngineCore.h"

#include "RtcStandInEngine.h"

#include <QMutexLocker>

#include <algorithm>
#include <chrono>

using namespace agora::rtc;

StandInMachine& StandInMachine::instance()
{
    // Built once on first use; its constructor's reset fills the device lists.
    static StandInMachine machine;
    return machine;
}

StandInMachine::StandInMachine()
{
    // m_engines starts empty, and reset never clears it.
    reset();
}

QVector<StandInMachine::Device> StandInMachine::defaultDevices(int type)
{
    switch (type) {
    case kPlayoutDevice: return {{"standin-speaker-0", "Stand-in Speaker"}};
    case kRecordingDevice: return {{"standin-microphone-0", "Stand-in Microphone"}};
    case kCaptureDevice: return {{"standin-camera-0", "Stand-in Camera"}};
    default: return {};
    }
}

void StandInMachine::reset()
{
    QMutexLocker lock(&m_mutex);
    m_playback = defaultDevices(kPlayoutDevice);
    m_recording = defaultDevices(kRecordingDevice);
    m_capture = defaultDevices(kCaptureDevice);
    m_defaults = EngineSettings();
    // A null clock makes nowMs fall back to the steady clock.
    m_clock = nullptr;
}

qint64 StandInMachine::nowMs() const
{
    std::function<qint64()> clock;
    {
        QMutexLocker lock(&m_mutex);
        // The clock is copied and called after the lock is released, so a clock that calls back
        // into the machine cannot block on its own mutex.
        clock = m_clock;
    }
    if (clock)
        return clock();
    using namespace std::chrono;
    // Steady-clock time since that clock's own epoch, not wall time: only differences between
    // readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void StandInMachine::setClock(std::function<qint64()> nowMs)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(nowMs);
}

QVector<StandInMachine::Device>* StandInMachine::listOf(int type)
{
    switch (type) {
    case kPlayoutDevice: return &m_playback;
    case kRecordingDevice: return &m_recording;
    case kCaptureDevice: return &m_capture;
    default: return nullptr;
    }
}

QVector<StandInMachine::Device> StandInMachine::devices(int type) const
{
    QMutexLocker lock(&m_mutex);
    // The const_cast only reuses listOf; the list is copied, never changed.
    auto* self = const_cast<StandInMachine*>(this);
    const QVector<Device>* list = self->listOf(type);
    // An unknown type gives an empty list.
    return list == nullptr ? QVector<Device>() : *list;
}

bool StandInMachine::hasDevice(int type, const QByteArray& id) const
{
    // Searches a copy, so the lock is not held during the search, and the list may change right
    // after.
    const QVector<Device> list = devices(type);
    return std::any_of(list.begin(), list.end(), [&](const Device& d) { return d.id == id; });
}

QByteArray StandInMachine::firstDevice(int type) const
{
    const QVector<Device> list = devices(type);
    return list.isEmpty() ? QByteArray() : list.first().id;
}

void StandInMachine::plug(int type, const QByteArray& id, const QByteArray& name)
{
    {
        QMutexLocker lock(&m_mutex);
        QVector<Device>* list = listOf(type);
        // An unknown type or an empty id plugs nothing and announces nothing.
        if (list == nullptr || id.isEmpty())
            return;
        const auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.id == id; });
        // Plugging an id already present only renames it, with no announcement.
        if (it != list->end()) {
            it->name = name;
            return;
        }
        // New devices go to the end, so firstDevice keeps its answer while the first device stays
        // plugged.
        list->append({id, name});
    }
    announce(type, id, kDeviceActive);
}

void StandInMachine::unplug(int type, const QByteArray& id)
{
    {
        QMutexLocker lock(&m_mutex);
        QVector<Device>* list = listOf(type);
        if (list == nullptr)
            return;
        const auto it = std::find_if(list->begin(), list->end(), [&](const Device& d) { return d.id == id; });
        // Unplugging an unknown id does nothing and announces nothing.
        if (it == list->end())
            return;
        list->erase(it);
    }
    announce(type, id, kDeviceUnplugged);
}

void StandInMachine::announce(int type, const QByteArray& id, int state)
{
    // Outside the machine's lock: an engine takes its own lock and may ask the machine again.
    for (const std::shared_ptr<EngineCore>& core : engines())
        core->deviceStateChanged(type, id, state);
}

EngineSettings StandInMachine::defaults() const
{
    QMutexLocker lock(&m_mutex);
    return m_defaults;
}

void StandInMachine::updateDefaults(const std::function<void(EngineSettings&)>& change)
{
    QMutexLocker lock(&m_mutex);
    change(m_defaults);
}

void StandInMachine::addEngine(const std::shared_ptr<EngineCore>& core)
{
    QMutexLocker lock(&m_mutex);
    // The raw address is kept next to the weak pointer, so removeEngine can match the entry
    // without locking it.
    m_engines.push_back({core.get(), core});
}

void StandInMachine::removeEngine(const EngineCore* core)
{
    QMutexLocker lock(&m_mutex);
    // By address: locking the weak pointer here could make this the last owner, and an engine's
    // destructor comes back to this lock.
    m_engines.erase(std::remove_if(m_engines.begin(), m_engines.end(),
                                   [core](const EngineEntry& entry) { return entry.core == core; }),
                    m_engines.end());
}

std::vector<std::shared_ptr<EngineCore>> StandInMachine::engines() const
{
    QMutexLocker lock(&m_mutex);
    std::vector<std::shared_ptr<EngineCore>> result;
    for (const EngineEntry& entry : m_engines) {
        // Expired entries are skipped here, not erased; removeEngine is what removes them.
        if (auto strong = entry.weak.lock())
            result.push_back(std::move(strong));
    }
    // The returned strong pointers keep each engine alive while the caller goes through them.
    return result;
}
