#include "QtAVStandInSeam.h"

#include "MultimediaBackend.h"

#include "QtAV/AVPlayer.h"
#include "QtAVStandInFakeBackend.h"

namespace {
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
