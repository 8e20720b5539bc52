/*
 * A mediator sends notifications as a Notifier and receives them as an IObserver, and it carries a
 * name, a list of notification names and a view component.
 */
#pragma once

#include "IObserver.h"
#include "IViewCompoent.h"
#include "Notifier.h"

#include <QList>
#include <QString>

class FACADEKIT_EXPORT IMediator : public Notifier, public IObserver
{
public:
    virtual void appendNotification(const QString& name) = 0;
    virtual const QList<QString>& getNotificationList() const = 0;
    virtual const QString& getMediatorName() const = 0;
    virtual void setViewCompoent(IViewCompoent* component) = 0;
    virtual void onViewCompoentDestroy() = 0;
};
