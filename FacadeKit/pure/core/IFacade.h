/*
 * One interface over observers, mediators, proxies and commands. Observers and commands are named
 * by the caller, while mediators and proxies carry their own names and are looked up by name.
 * Notifier sends every notification through Facade::instance()->notifiObserver.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class ICommand;
class IMediator;
class INotification;
class IObserver;
class IProxy;

class FACADEKIT_EXPORT IFacade
{
public:
    virtual void registObserver(const QString& name, IObserver* observer) = 0;
    virtual void removeObserver(const QString& name) = 0;
    virtual void notifiObserver(INotification* notification) = 0;
    virtual void registMediator(IMediator* mediator) = 0;
    virtual void removeMediator(IMediator* mediator) = 0;
    virtual IMediator* getMediator(const QString& name) = 0;
    virtual void registProxy(IProxy* proxy) = 0;
    virtual void removeProxy(IProxy* proxy) = 0;
    virtual IProxy* getProxy(const QString& name) = 0;
    virtual void registCommand(const QString& name, ICommand* command) = 0;
    virtual void removeCommand(const QString& name) = 0;
    virtual ~IFacade() = default;
};
