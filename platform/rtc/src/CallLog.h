#pragma once

#include "RtcStandInSeam.h"

#include <QMutex>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class EngineCore;

// The calls engines and their interfaces receive, for the test seam: recorded while recording is
// on, and shown to the hook as each one begins. Thread-safe; the hook runs outside the lock.
class CallLog
{
public:
    static CallLog& instance();

    void setRecording(bool on);
    void setHook(std::function<void(const RtcStandInSeam::Call&)> hook);
    std::vector<RtcStandInSeam::Call> calls(agora::rtc::IRtcEngine* engine) const;
    void clear();
    // Recording off, nothing recorded, no hook.
    void reset();

    // A call begins: recorded (when on) and shown to the hook. Its id, for finish(); 0 when it
    // is not recorded.
    std::uint64_t begin(agora::rtc::IRtcEngine* engine, const char* name, std::vector<std::string> args);
    void finish(std::uint64_t id, int result);

    // Argument texts.
    static std::string text(int value) { return std::to_string(value); }
    static std::string text(unsigned int value) { return std::to_string(value); }
    static std::string text(bool value) { return value ? "true" : "false"; }
    static std::string text(const char* value) { return value == nullptr ? "(null)" : std::string(value); }

private:
    CallLog() = default;

    struct Entry
    {
        std::uint64_t id;
        RtcStandInSeam::Call call;
    };

    mutable QMutex m_mutex;
    std::atomic<bool> m_active{false}; // recording on or a hook set
    bool m_recording = false;
    std::function<void(const RtcStandInSeam::Call&)> m_hook;
    std::deque<Entry> m_entries;
    std::uint64_t m_nextId = 1;
};

// Records one call of an engine or of an interface of it: made on entry, finished with the result.
class RecordedCall
{
public:
    RecordedCall(const EngineCore& core, const char* name, std::vector<std::string> args = {});
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

    int done(int result)
    {
        CallLog::instance().finish(m_id, result);
        return result;
    }

private:
    std::uint64_t m_id;
};
