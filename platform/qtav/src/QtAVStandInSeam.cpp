/*
 * Process-wide settings that shape how players are made and behave: which back end createBackend
 * builds, the open time-out, a frame-image delay, a position where sound output fails, a
 * resume-seek delay, a queue of stream-error positions and the player program's path. Each setter
 * clamps its input, and reset restores every setting and removes the factory. Outside the player
 * process, createBackend asks the installed factory first and falls back to a PlayerProcessBackend
 * when there is none or it returns null.
 */
#include "QtAVStandInSeam.h"

#ifndef QTAV_PLAYER_PROCESS
#include "PlayerProcessBackend.h"

#include "QtAV/AVPlayer.h"
#include "QtAVStandInFakeBackend.h"
#endif

#include <atomic>
#include <utility>

namespace {
constexpr int kDefaultOpenTimeoutMs = 15000;
std::atomic<int> g_openTimeoutMs{kDefaultOpenTimeoutMs};
std::atomic<int> g_frameImageDelayMs{0};
qint64 g_soundOutputFailsAtMs = -1;
int g_resumeSeekDelayMs = 0;
QList<qint64> g_streamErrorsAtMs;
// A position before the first of them was reported since it became the first.
bool g_streamErrorArmed = false;
QString g_playerProgram;

// A function-local static, so the factory is made on first use rather than at load.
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

#ifndef QTAV_PLAYER_PROCESS
void QtAVStandInSeam::useFakeBackend()
{
    // Each call of the installed factory makes a new fake back end.
    factory() = [] { return new QtAVStandInFakeBackend; };
}
#endif

void QtAVStandInSeam::reset()
{
    // With no factory, createBackend builds PlayerProcessBackend again.
    factory() = nullptr;
    g_openTimeoutMs = kDefaultOpenTimeoutMs;
    g_frameImageDelayMs = 0;
    g_soundOutputFailsAtMs = -1;
    g_resumeSeekDelayMs = 0;
    g_streamErrorsAtMs.clear();
    g_streamErrorArmed = false;
    g_playerProgram.clear();
}

void QtAVStandInSeam::setOpenTimeoutMs(int timeoutMs)
{
    // Zero or a negative value restores the 15000 ms default rather than turning the time-out off.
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
    // A new list starts disarmed, so its first error needs a position before it to be seen first.
    g_streamErrorArmed = false;
}

bool QtAVStandInSeam::takeStreamErrorAt(qint64 positionMs)
{
    if (g_streamErrorsAtMs.isEmpty())
        return false;
    // Example with {5000}: a position of 4000 arms and returns false, then 5200 returns true and
    // drops 5000; a first position of 6000 returns false, since nothing armed it.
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

QList<qint64> QtAVStandInSeam::takeStreamErrors()
{
    g_streamErrorArmed = false;
    // Hands back the remaining positions and leaves the list empty.
    return std::exchange(g_streamErrorsAtMs, {});
}

void QtAVStandInSeam::setPlayerProgram(const QString& path)
{
    g_playerProgram = path;
}

QString QtAVStandInSeam::playerProgram()
{
    return g_playerProgram;
}

// The player process has no players of its own, nor a choice of back ends.
#ifndef QTAV_PLAYER_PROCESS
QtAVStandInBackend* QtAVStandInSeam::backendOf(const QtAV::AVPlayer* player)
{
    return player ? player->backend() : nullptr;
}

QtAVStandInFakeBackend* QtAVStandInSeam::fakeBackendOf(const QtAV::AVPlayer* player)
{
    // Null when the player has no back end or its back end is not the fake one.
    return qobject_cast<QtAVStandInFakeBackend*>(backendOf(player));
}

QtAVStandInBackend* QtAVStandInSeam::createBackend()
{
    // A factory that returns null falls through to the process back end.
    if (factory()) {
        if (QtAVStandInBackend* made = factory()())
            return made;
    }
    return new PlayerProcessBackend;
}
#endif
