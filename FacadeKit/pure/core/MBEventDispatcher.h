#pragma once

#include "MBAny.h"
#include "MBEventHandle.h"

#include <QString>

#include <functional>

class MBEventFacade;

// The process-wide, string-keyed publish/subscribe bus.
//
// Everything is meant for the thread that made the first instance() call (the main thread):
// there, dispatchEvent runs every handler before it returns, and a subscription or removal is
// in force when the call returns. Called from another thread, each call is queued to that
// thread; handlers always run on it.
class FACADEKIT_EXPORT MBEventDispatcher
{
public:
    MBEventDispatcher();
    // The facade is never deleted: the bus lives until the process ends.
    virtual ~MBEventDispatcher();

    MBEventDispatcher(const MBEventDispatcher&) = delete;
    MBEventDispatcher& operator=(const MBEventDispatcher&) = delete;

    static MBEventDispatcher* instance()
    {
        static MBEventDispatcher dispatcher;
        return &dispatcher;
    }

    // Calls every subscriber of name, in subscription order, with name and payload.
    virtual void dispatchEvent(const QString& name, const MBAny& payload);
    // Delivers at once on the calling thread, which must be the bus's own.
    virtual void dispatchSyncEvent(const QString& name, const MBAny& payload);

    // handle.callback must not be empty: a delivery to an empty callback throws std::bad_function_call.
    void registEventHandle(QString name, const MBEventHandle& handle);
    void removeEventHandle(QString name, const MBEventHandle& handle);

    // Subscribes receiver's method to name; a second subscription of the same pair is ignored.
    template <typename T>
    void addEventListener(const QString& name, void (T::*method)(const QString&, const MBAny&), T* receiver)
    {
        registEventHandle(name, makeHandle(method, receiver));
    }

    // Ends that subscription; nothing happens when there is none.
    template <typename T>
    void removeEventListener(const QString& name, void (T::*method)(const QString&, const MBAny&), T* receiver)
    {
        removeEventHandle(name, makeHandle(method, receiver));
    }

private:
    template <typename T>
    static MBEventHandle makeHandle(void (T::*method)(const QString&, const MBAny&), T* receiver)
    {
        using namespace std::placeholders;
        return MBEventHandle(MBEventHandle::keyFor(method), static_cast<void*>(receiver),
                             std::bind(method, receiver, _1, _2));
    }

    MBEventFacade* m_facade;
};
