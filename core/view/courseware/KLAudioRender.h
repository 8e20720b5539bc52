#pragma once

#include "KLPauseSwitch.h"
#include "KLSyncQueue.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <AL/al.h>
#include <AL/alc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct KLAudioFrame;

// The local player's sound output on OpenAL's default device, and the player's clock. Ten buffers of
// 1024 sample frames (16-bit stereo, 44100 Hz) cycle through one source; every 23 ms the played ones are
// refilled from the audio queue, or with silence while paused.
//
// Without a device the thread closes its queue (nothing will take from it any more) and ends. All
// renders share one device and context. The queue is set before open() and must outlive the thread.
class KLAudioRender : public QThread
{
    Q_OBJECT

public:
    static constexpr int kBufferCount = 10;
    static constexpr int kChunkBytes = 4096;
    static constexpr int kSampleRate = 44100;

    explicit KLAudioRender(QObject* parent = nullptr);
    // Stops the thread and waits for it; the shared device closes with its last user.
    ~KLAudioRender() override;

    void open();
    void close();
    void pause(bool paused);
    bool getIsPaused() const;
    // The paused state, for a thread that must pause the output without holding the output itself.
    std::shared_ptr<KLPauseSwitch> pauseSwitch() const { return paused; }
    void setAudioQueue(KLSyncQueue<std::shared_ptr<KLAudioFrame>>* queue) { audioQueue = queue; }

    // Microseconds of the file heard so far: the last chunk handed to OpenAL less what is queued and not
    // yet heard. Negative until the first chunk is handed over. Any thread.
    qint64 getAudioTime() const;
    // Whether the device and source were set up (false before, and after a failure). Any thread.
    bool isOutputReady() const { return ready.load(); }
    // Buffers handed to the source again after playing (sound or silence) since open(). Any thread.
    int getBuffersRefilled() const { return refilled.load(); }
    // Test seam: called on the render thread after every round of refilling, before it waits for the
    // next one (a test holds the thread there to read the clock while nothing is refilled). Set it
    // before open().
    void setRoundHook(std::function<void()> hook) { roundHook = std::move(hook); }

protected:
    void run() override;

private:
    bool createALDevie();
    void initALSource();
    void fillALSource();
    void removeALSource();
    void releaseDevice();
    bool pauseFor(unsigned long ms);

    static QMutex deviceMutex;
    static ALCdevice* device;
    static ALCcontext* context;
    static int deviceRef;

    std::atomic<qint64> audioClock{0};
    std::atomic<bool> clockStarted{false};
    std::atomic<bool> ready{false};
    std::atomic<int> refilled{0};
    std::atomic<int> queuedFrames{0}; // sample frames in the buffers queued on the source
    mutable QMutex sourceMutex;       // the source's deletion against clock readers on other threads
    ALuint source = 0;
    std::array<ALuint, kBufferCount> buffers{};
    std::array<int, kBufferCount> bufferFrames{};
    std::array<ALuint, kBufferCount> spare{}; // played buffers waiting for sound
    int spareCount = 0;
    bool ownsDevice = false;
    uint8_t silence[kChunkBytes] = {};
    const std::shared_ptr<KLPauseSwitch> paused = std::make_shared<KLPauseSwitch>();
    KLSyncQueue<std::shared_ptr<KLAudioFrame>>* audioQueue = nullptr;
    std::function<void()> roundHook;

    QMutex wakeMutex;
    QWaitCondition wake;
};
