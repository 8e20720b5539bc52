#pragma once

#include "EngineState.h"
#include "StandInMachine.h"

#include "RtcStandInMedia.h"
#include "RtcStandInEngine.h"

#include <QByteArray>
#include <QJsonValue>
#include <QMutex>
#include <QPair>
#include <QRecursiveMutex>
#include <QString>
#include <QThreadPool>
#include <QVector>

#include <functional>
#include <memory>

class EngineWorker;
class QFile;
class QThread;

// The shared heart of one engine: its state, the thread its worker runs on, its observer and its
// log file. The engine object and every interface it hands out hold it, so an interface kept past
// the engine's release stays safe to call (it answers -7).
//
// The calls below are made on any thread. They check and change the state under the mutex and hand
// what has to happen to the worker as queued calls, so no callback ever runs inside them. The files a
// mixing or a playback test plays are opened on threads of their own, as the judgement of an untrusted
// file may take seconds: the call that starts one returns at once, and the outcome is reported as the
// engine's other states are.
class EngineCore : public std::enable_shared_from_this<EngineCore>
{
public:
    using Parameter = QPair<QByteArray, QJsonValue>;

    // Not yet among the machine's engines: its front registers it once it exists.
    static std::shared_ptr<EngineCore> create();
    ~EngineCore();
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // The engine object users hold, for the seam's list of engines.
    agora::rtc::IRtcEngine* front() const { return m_front; }
    void setFront(agora::rtc::IRtcEngine* front) { m_front = front; }

    // Ends the opens of files under way, stops the worker (leaving the channel) and waits for their
    // threads. Afterwards every call answers -7.
    void shutdown();

    // The result a refused call answers, or 0 when it is not refused. detail narrows call
    // ("setInt:<key>", "queryInterface:3").
    int refusal(const char* call, const QByteArray& detail = QByteArray()) const;

    // Engine calls.
    int initialize(const agora::rtc::RtcEngineContext& context);
    int queryInterface(int iid, void** inter);
    int setChannelProfile(int profile);
    int setAudioProfile(int profile, int scenario);
    int enableVideo();
    int setVideoProfile(int profile, bool swapWidthAndHeight);
    int startPreview();
    int stopPreview();
    int joinChannel(const char* token, const char* channel, unsigned int uid);
    int leaveChannel();
    int createDataStream(int* streamId);
    int sendStreamMessage(int streamId, const char* data, size_t length);

    // Engine parameters: all of values are checked before any is applied. call names the caller
    // for refusals ("setInt").
    int setParameters(const QVector<Parameter>& values, const char* call);
    int getBool(const char* key, bool* value);
    int getInt(const char* key, int* value);

    int registerVideoFrameObserver(agora::media::IVideoFrameObserver* observer);

    // Devices. type: kPlayoutDevice, kRecordingDevice or kCaptureDevice.
    // enumerate: false when refused or not initialised.
    bool enumerate(int type, const char* call, QVector<StandInMachine::Device>* devices);
    int setDevice(int type, const char* id, const char* call);
    int currentDevice(int type, char* id, const char* call);
    int startPlaybackTest(const char* path);
    int stopPlaybackTest();
    int startRecordingTest(int intervalMs);
    int stopRecordingTest();
    int startCameraTest();
    int stopCameraTest();

    // Test seam.
    void changeSettings(const std::function<void(EngineSettings&)>& change);
    void setLinkDown(bool down);
    int playbackTestPositionMs();
    // The machine's device set changed; reported by the worker.
    void deviceStateChanged(int type, const QByteArray& id, int state);

    // For the worker, on the engine's thread.
    QMutex& mutex() const { return m_mutex; }
    EngineState& state() { return m_state; }
    // Runs f with the current observer (maybe null) under the observer lock, so that a replaced
    // observer is never called once registerVideoFrameObserver has returned.
    void withObserver(const std::function<void(agora::media::IVideoFrameObserver*)>& f);
    // The join of that generation ended without leaveChannel (refused, or taken over elsewhere).
    void channelEnded(quint64 generation);
    // count accepted stream messages of that join were sent or dropped.
    void messagesHandedOn(quint64 generation, int count);
    // One line to the log file set by "rtc.log_file", if any. Never give it a key or token.
    void log(const QString& line);

private:
    enum class FileUse
    {
        Mixing,
        PlaybackTest
    };

    EngineCore();

    // Opens path for use on a thread of m_openers; the outcome goes to fileOpened(). Under m_mutex.
    void openLocked(FileUse use, quint64 generation, const QString& path, const OpenStop& stop);
    // On the opening thread: the reader opened for that start, or null and why not. Dropped when the
    // start was stopped or replaced meanwhile.
    void fileOpened(FileUse use, quint64 generation, const std::shared_ptr<AudioFileReader>& reader,
                    const QString& error);

    // Runs f on the worker's thread, after every call posted before; dropped once shut down.
    void post(std::function<void(EngineWorker&)> f);
    int checkLocked() const; // -7 unless initialised and not shut down
    int applyLocked(const Parameter& parameter, qint64 nowMs, QVector<std::function<void(EngineWorker&)>>* effects);
    int mixingPreconditionLocked(const Parameter& parameter) const;
    bool openLog(const QString& path);

    mutable QMutex m_mutex;
    EngineState m_state;
    agora::rtc::IRtcEngine* m_front = nullptr;

    QRecursiveMutex m_observerMutex;
    agora::media::IVideoFrameObserver* m_observer = nullptr;

    QMutex m_logMutex;
    std::unique_ptr<QFile> m_logFile;

    QThread* m_thread = nullptr;
    EngineWorker* m_worker = nullptr;
    bool m_accepting = false; // posts go to the worker; under m_mutex

    // The threads files are opened on. Last, so that it is waited for before anything its tasks use goes.
    QThreadPool m_openers;
};
