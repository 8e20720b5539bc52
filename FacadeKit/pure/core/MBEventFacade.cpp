/*
 * Holds the registry, one handle list per event name, and delivers an event by calling each
 * handle's callback in list order. Subscriptions and removals arrive wrapped in MBAny and are
 * unwrapped with cast.
 */
#include "MBEventFacade.h"

#include <functional>

MBEventFacade::MBEventFacade()
{
    // Queued connections carry MBAny across threads, which needs the type registered with Qt's
    // meta-type system.
    qRegisterMetaType<MBAny>("MBAny");
    connect(this, &MBEventFacade::notifiEventQueued, this, &MBEventFacade::onNotifiEvent);
    connect(this, &MBEventFacade::registEventHandle, this, &MBEventFacade::onRegistEventHandle);
    connect(this, &MBEventFacade::removeEventHandle, this, &MBEventFacade::onRemoveEventHandle);
}

void MBEventFacade::notifiEventSync(const QString& name, const MBAny& payload)
{
    onNotifiEvent(name, payload);
}

void MBEventFacade::onNotifiEvent(const QString& name, const MBAny& payload)
{
    // A copy taken now: handlers may subscribe and unsubscribe while it runs without touching it.
    const QList<MBEventHandle> handles = m_registry[name];
    for (const MBEventHandle& handle : handles) {
        if (!handle.callback) {
            throw std::bad_function_call();
        }
        handle.callback(name, payload);
    }
}

void MBEventFacade::onRegistEventHandle(const QString& name, const MBAny& handle)
{
    const MBEventHandle h = handle.cast<MBEventHandle>();
    QList<MBEventHandle>& handles = m_registry[name];
    // Equality ignores the callback, so a repeated receiver-and-method pair keeps its first
    // handle.
    if (!handles.contains(h)) {
        handles.append(h);
    }
}

void MBEventFacade::onRemoveEventHandle(const QString& name, const MBAny& handle)
{
    const MBEventHandle h = handle.cast<MBEventHandle>();
    m_registry[name].removeOne(h);
}
