/*
 * Keeps one process-wide log of engine calls behind a mutex. begin shows each call to the hook
 * and, while recording is on, stores it under a fresh id; finish later writes the result into that
 * entry. An atomic flag lets begin return at once, without locking, when neither recording nor a
 * hook is on.
 */
#include "CallLog.h"

#include "EngineCore.h"

#include <QMutexLocker>

CallLog& CallLog::instance()
{
    static CallLog log;
    return log;
}

void CallLog::setRecording(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_recording = on;
    // Recomputed under the lock on every change, so the flag always reflects both settings
    // together.
    m_active = m_recording || bool(m_hook);
}

void CallLog::setHook(std::function<void(const RtcStandInSeam::Call&)> hook)
{
    QMutexLocker lock(&m_mutex);
    m_hook = std::move(hook);
    m_active = m_recording || bool(m_hook);
}

std::vector<RtcStandInSeam::Call> CallLog::calls(agora::rtc::IRtcEngine* engine) const
{
    QMutexLocker lock(&m_mutex);
    std::vector<RtcStandInSeam::Call> result;
    for (const Entry& entry : m_entries) {
        if (engine == nullptr || entry.call.engine == engine)
            result.push_back(entry.call);
    }
    return result;
}

void CallLog::clear()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
}

void CallLog::reset()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_recording = false;
    m_hook = nullptr;
    m_active = false;
}

std::uint64_t CallLog::begin(agora::rtc::IRtcEngine* engine, const char* name, std::vector<std::string> args)
{
    if (!m_active)
        return 0;
    RtcStandInSeam::Call call;
    call.engine = engine;
    call.name = name;
    call.args = std::move(args);
    std::function<void(const RtcStandInSeam::Call&)> hook;
    std::uint64_t id = 0;
    {
        QMutexLocker lock(&m_mutex);
        hook = m_hook;
        if (m_recording) {
            // Ids start at 1 and are never reset, not even by clear or reset. So 0 can mean "not
            // recorded", and a late finish cannot reach a newer entry.
            id = m_nextId++;
            m_entries.push_back({id, call});
        }
    }
    // Outside the lock: a hook may call the engine again.
    if (hook)
        hook(call);
    return id;
}

void CallLog::finish(std::uint64_t id, int result)
{
    if (id == 0)
        return;
    QMutexLocker lock(&m_mutex);
    // Searched newest first, since a call usually finishes soon after it begins. An entry cleared
    // in the meantime is simply not found.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->id == id) {
            it->call.result = result;
            return;
        }
    }
}

RecordedCall::RecordedCall(const EngineCore& core, const char* name, std::vector<std::string> args)
    : m_id(CallLog::instance().begin(core.front(), name, std::move(args)))
{
}
