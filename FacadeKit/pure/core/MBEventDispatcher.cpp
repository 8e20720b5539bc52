/*
 * Forwards each bus call to the facade. dispatchEvent and the subscription calls emit its signals,
 * which act at once on the facade's thread or are queued to it, while dispatchSyncEvent calls
 * delivery directly. Handles travel wrapped in MBAny.
 */
#include "MBEventDispatcher.h"

#include "MBEventFacade.h"

MBEventDispatcher::MBEventDispatcher() : m_facade(new MBEventFacade) {}

MBEventDispatcher::~MBEventDispatcher() = default;

void MBEventDispatcher::dispatchEvent(const QString& name, const MBAny& payload)
{
    Q_EMIT m_facade->notifiEventQueued(name, payload);
}

void MBEventDispatcher::dispatchSyncEvent(const QString& name, const MBAny& payload)
{
    m_facade->notifiEventSync(name, payload);
}

void MBEventDispatcher::registEventHandle(QString name, const MBEventHandle& handle)
{
    Q_EMIT m_facade->registEventHandle(name, MBAny(handle));
}

void MBEventDispatcher::removeEventHandle(QString name, const MBEventHandle& handle)
{
    Q_EMIT m_facade->removeEventHandle(name, MBAny(handle));
}
