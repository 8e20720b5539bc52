/*
 * Interface of View: one observer per notification name receives notifiObserver, and mediators are
 * registered and removed by pointer, then found by name.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class IMediator;
class INotification;
class IObserver;

class FACADEKIT_EXPORT IView
{
public:
    virtual void registObserver(const QString& name, IObserver* observer) = 0;
    virtual void removeObserver(const QString& name) = 0;
    virtual bool isHasObserver(const QString& name) = 0;
    virtual void notifiObserver(INotification* notification) = 0;
    virtual void registMediator(IMediator* mediator) = 0;
    virtual void removeMediator(IMediator* mediator) = 0;
    virtual IMediator* getMediator(const QString& name) = 0;
    virtual ~IView() = default;
};
