#include "QtAVStandInSeam.h"

#include "MultimediaBackend.h"

#include "QtAV/AVPlayer.h"
#include "QtAVStandInFakeBackend.h"

#include <atomic>

namespace {
constexpr int kDefaultOpenTimeoutMs = 15000;
std::atomic<int> g_openTimeoutMs{kDefaultOpenTimeoutMs};
std::atomic<int> g_frameImageDelayMs{0};
qint64 g_soundOutputFailsAtMs = -1;
int g_resumeSeekDelayMs = 0;
QList<qint64> g_streamErrorsAtMs;
// A position before the first of them was reported since it became the first.
bool g_streamErrorArmed = false;

QtAVStandInSeam::BackendFactory& factory()
{
    static QtAVStandInSeam::BackendFactory installed;
    return installed;
}
} // namespace

void QtAVStandInSeam::setBackendFactory(BackendFactory backendFactory)
{
    factory() = std::move(backendFactory);
}

void QtAVStandInSeam::useFakeBackend()
{
    factory() = [] { return new QtAVStandInFakeBackend; };
}

void QtAVStandInSeam::reset()
{
    factory() = nullptr;
    g_openTimeoutMs = kDefaultOpenTimeoutMs;
    g_frameImageDelayMs = 0;
    g_soundOutputFailsAtMs = -1;
    g_resumeSeekDelayMs = 0;
    g_streamErrorsAtMs.clear();
    g_streamErrorArmed = false;
}

void QtAVStandInSeam::setOpenTimeoutMs(int timeoutMs)
{
    g_openTimeoutMs = timeoutMs < 1 ? kDefaultOpenTimeoutMs : timeoutMs;
}

int QtAVStandInSeam::openTimeoutMs()
{
    return g_openTimeoutMs;
}

void QtAVStandInSeam::setFrameImageDelayMs(int delayMs)
{
    g_frameImageDelayMs = delayMs < 0 ? 0 : delayMs;
}

int QtAVStandInSeam::frameImageDelayMs()
{
    return g_frameImageDelayMs;
}

void QtAVStandInSeam::setSoundOutputFailsAtMs(qint64 positionMs)
{
    g_soundOutputFailsAtMs = positionMs < 0 ? -1 : positionMs;
}

qint64 QtAVStandInSeam::soundOutputFailsAtMs()
{
    return g_soundOutputFailsAtMs;
}

void QtAVStandInSeam::setResumeSeekDelayMs(int delayMs)
{
    g_resumeSeekDelayMs = delayMs < 0 ? 0 : delayMs;
}

int QtAVStandInSeam::resumeSeekDelayMs()
{
    return g_resumeSeekDelayMs;
}

void QtAVStandInSeam::setStreamErrorsAtMs(const QList<qint64>& positionsMs)
{
    g_streamErrorsAtMs = positionsMs;
    g_streamErrorArmed = false;
}

bool QtAVStandInSeam::takeStreamErrorAt(qint64 positionMs)
{
    if (g_streamErrorsAtMs.isEmpty())
        return false;
    if (positionMs < g_streamErrorsAtMs.first()) {
        g_streamErrorArmed = true;
        return false;
    }
    if (!g_streamErrorArmed)
        return false;
    g_streamErrorsAtMs.removeFirst();
    g_streamErrorArmed = false;
    return true;
}

QtAVStandInBackend* QtAVStandInSeam::backendOf(const QtAV::AVPlayer* player)
{
    return player ? player->backend() : nullptr;
}

QtAVStandInFakeBackend* QtAVStandInSeam::fakeBackendOf(const QtAV::AVPlayer* player)
{
    return qobject_cast<QtAVStandInFakeBackend*>(backendOf(player));
}

QtAVStandInBackend* QtAVStandInSeam::createBackend()
{
    if (factory()) {
        if (QtAVStandInBackend* made = factory()())
            return made;
    }
    return new MultimediaBackend;
}
