/*
 * Plays the local player's sound on its own thread and keeps the player's clock. run() takes a
 * reference on the device that all renders share, primes one source with ten silent buffers, then
 * loops until close(). Each round it moves played buffers to a spare list, refills them from the
 * audio queue (or with silence while paused), restarts a source that ran dry and waits 23 ms.
 * Other threads read the clock through getAudioTime(), which shares sourceMutex with every change
 * to the source, the queued frame count and the clock.
 */
#include "KLAudioRender.h"

#include "KLAudioFrame.h"

#include <QDebug>

// Shared by all renders under deviceMutex: the first to take a reference opens the device and
// context, and the last to drop one closes them.
QMutex KLAudioRender::deviceMutex;
ALCdevice* KLAudioRender::device = nullptr;
ALCcontext* KLAudioRender::context = nullptr;
int KLAudioRender::deviceRef = 0;

namespace {

// Two channels of two bytes each, so a 4096-byte chunk holds 1024 sample frames.
constexpr int kBytesPerFrame = 4; // 16-bit stereo

} // namespace

KLAudioRender::KLAudioRender(QObject* parent) : QThread(parent) {}

KLAudioRender::~KLAudioRender()
{
    // close() ends the loop and wait() lets run() finish removeALSource() on the render thread;
    // ownsDevice then keeps releaseDevice() from dropping a reference twice.
    close();
    wait();
    releaseDevice();
}

void KLAudioRender::open()
{
    start(QThread::InheritPriority);
}

void KLAudioRender::close()
{
    {
        // The flag and the wake are set under wakeMutex, the same mutex pauseFor() holds while it
        // checks the flag and starts waiting, so the wake cannot fall between that check and the
        // wait.
        QMutexLocker locker(&wakeMutex);
        requestInterruption();
        wake.wakeAll();
    }
    // The render thread may instead be waiting for a chunk in the queue's front() call.
    if (audioQueue != nullptr)
        audioQueue->wakeAll();
}

void KLAudioRender::pause(bool p)
{
    // Read once per buffer in fillALSource(): buffers already queued still play their sound, and
    // silence starts with the next buffer refilled.
    paused->set(p);
}

bool KLAudioRender::getIsPaused() const
{
    return paused->isPaused();
}

bool KLAudioRender::pauseFor(unsigned long ms)
{
    QMutexLocker locker(&wakeMutex);
    if (isInterruptionRequested())
        return false;
    wake.wait(&wakeMutex, ms);
    return !isInterruptionRequested();
}

void KLAudioRender::run()
{
    if (!createALDevie()) {
        // Nothing will take sound any more: the producer must neither fill the queue nor wait for it.
        if (audioQueue != nullptr)
            audioQueue->close();
        return;
    }
    initALSource();
    ready = true;
    while (!isInterruptionRequested()) {
        fillALSource();
        if (roundHook)
            roundHook();
        // One buffer of 1024 frames lasts about 23.2 ms at 44100 Hz, so each round roughly frees
        // one buffer.
        pauseFor(23);
    }
    // Cleared before the source goes; removeALSource() takes sourceMutex, so a clock read already
    // past its checks finishes before the source is deleted.
    ready = false;
    removeALSource();
}

bool KLAudioRender::createALDevie()
{
    {
        QMutexLocker locker(&deviceMutex);
        if (device == nullptr) {
            device = alcOpenDevice(nullptr);
            if (device == nullptr) {
                qInfo() << "can not open default audio device !";
                return false;
            }
            context = alcCreateContext(device, nullptr);
            alcMakeContextCurrent(context);
            const ALCenum error = alcGetError(device);
            if (context == nullptr || error != ALC_NO_ERROR) {
                qInfo() << "make current error ! error code :" << error;
                qInfo() << "err info" << alcGetString(device, error);
                alcMakeContextCurrent(nullptr);
                if (context != nullptr)
                    alcDestroyContext(context);
                alcCloseDevice(device);
                context = nullptr;
                device = nullptr;
                return false;
            }
        }
        // Each successful render counts once and remembers it, so releaseDevice() drops exactly
        // its own reference.
        ++deviceRef;
        ownsDevice = true;
    }

    alDistanceModel(AL_LINEAR_DISTANCE_CLAMPED);
    alListener3f(AL_POSITION, 0.0f, 0.0f, 0.0f);
    {
        QMutexLocker locker(&sourceMutex);
        alGenSources(1, &source);
    }
    alSourcef(source, AL_PITCH, 1.0f);
    alSourcef(source, AL_GAIN, 1.0f);
    alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
    alSource3f(source, AL_VELOCITY, 0.0f, 0.0f, 0.0f);
    alSourcef(source, AL_REFERENCE_DISTANCE, 50.0f);
    alSourcei(source, AL_LOOPING, AL_FALSE);
    alGenBuffers(kBufferCount, buffers.data());
    if (alGetError() != AL_NO_ERROR) {
        removeALSource();
        return false;
    }
    return true;
}

void KLAudioRender::initALSource()
{
    audioClock = 0;
    clockStarted = false;
    for (int i = 0; i < kBufferCount; ++i) {
        alBufferData(buffers[i], AL_FORMAT_STEREO16, silence, kChunkBytes, kSampleRate);
        bufferFrames[i] = kChunkBytes / kBytesPerFrame;
    }
    alSourceQueueBuffers(source, kBufferCount, buffers.data());
    // Ten silent buffers give 10 × 4096 / 4 = 10240 frames, about 232 ms before the first sound;
    // the clock stays unstarted meanwhile.
    queuedFrames = kBufferCount * kChunkBytes / kBytesPerFrame;
    spareCount = 0;
    alSourcePlay(source);
}

void KLAudioRender::fillALSource()
{
    {
        // The buffer leaves the source and its frames the count in one step for the clock's readers.
        QMutexLocker locker(&sourceMutex);
        ALint processed = 0;
        alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
        for (ALint i = 0; i < processed && spareCount < kBufferCount; ++i) {
            ALuint buffer = 0;
            // OpenAL hands back only the buffer's name, so its frame count is found by searching
            // buffers.
            alSourceUnqueueBuffers(source, 1, &buffer);
            for (int b = 0; b < kBufferCount; ++b) {
                if (buffers[b] == buffer)
                    queuedFrames -= bufferFrames[b];
            }
            spare[spareCount++] = buffer;
        }
    }

    // Played buffers are refilled; one the queue has no sound for waits for a later round, so silence
    // never counts as the file's time.
    while (spareCount > 0 && !isInterruptionRequested()) {
        const ALuint buffer = spare[spareCount - 1];
        std::shared_ptr<KLAudioFrame> chunk;
        const bool silent = getIsPaused();
        if (!silent) {
            chunk = audioQueue != nullptr ? audioQueue->front(true, 10) : std::shared_ptr<KLAudioFrame>();
            // A missing chunk, or one shorter than a sample frame, ends the round and leaves this
            // buffer spare.
            if (!chunk || chunk->len < kBytesPerFrame)
                break;
        }
        // A trailing partial frame is dropped: a 4098-byte chunk gives 1024 frames, and OpenAL
        // gets 4096 bytes.
        const int frames = silent ? kChunkBytes / kBytesPerFrame : chunk->len / kBytesPerFrame;
        // Held until the clock is set, so a reader never sees the new frames counted without the
        // new pts, or the reverse.
        QMutexLocker locker(&sourceMutex);
        alBufferData(buffer, AL_FORMAT_STEREO16, silent ? silence : chunk->data, frames * kBytesPerFrame, kSampleRate);
        for (int b = 0; b < kBufferCount; ++b) {
            if (buffers[b] == buffer)
                bufferFrames[b] = frames;
        }
        alSourceQueueBuffers(source, 1, &buffer);
        queuedFrames += frames;
        if (!silent) {
            audioClock = chunk->pts;
            clockStarted = true;
        }
        --spareCount;
        ++refilled;
    }

    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    ALint queued = 0;
    alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
    if ((state == AL_STOPPED || state == AL_INITIAL) && queued > 0)
        alSourcePlay(source);
}

// Example: audioClock 5000000 µs, 10240 frames queued and offset 1024 leave 9216 unheard frames;
// 9216 × 1000000 / 44100 = 208979 µs, so 4791021 µs is returned.
qint64 KLAudioRender::getAudioTime() const
{
    QMutexLocker locker(&sourceMutex);
    if (!clockStarted || !ready || source == 0)
        return -1;
    ALint offset = 0;
    // queuedFrames still counts played buffers not yet unqueued; the offset, which OpenAL measures
    // from the start of the queue, counts them too, so the difference is what remains to be heard.
    alGetSourcei(source, AL_SAMPLE_OFFSET, &offset);
    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    // A source that ran dry has played all it holds, though its offset reads 0 again.
    const qint64 unheard = state == AL_STOPPED ? 0 : qMax<qint64>(0, static_cast<qint64>(queuedFrames.load()) - offset);
    return audioClock.load() - unheard * 1000000 / kSampleRate;
}

void KLAudioRender::removeALSource()
{
    QMutexLocker locker(&sourceMutex);
    if (source != 0) {
        alSourceStop(source);
        alSourcei(source, AL_BUFFER, 0);
        alDeleteSources(1, &source);
        source = 0;
    }
    if (buffers[0] != 0) {
        alDeleteBuffers(kBufferCount, buffers.data());
        buffers.fill(0);
    }
    queuedFrames = 0;
    spareCount = 0;
    locker.unlock();
    // sourceMutex is let go before releaseDevice() takes deviceMutex, so this path never holds the
    // two together.
    releaseDevice();
}

void KLAudioRender::releaseDevice()
{
    QMutexLocker locker(&deviceMutex);
    if (!ownsDevice)
        return;
    ownsDevice = false;
    if (--deviceRef > 0)
        return;
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    context = nullptr;
    device = nullptr;
}
