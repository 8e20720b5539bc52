/*
 * Builds a Notification on the stack and hands its address to the facade, so observers must not
 * keep the pointer after returning.
 */
#include "Notifier.h"

#include "Facade.h"
#include "Notification.h"

void Notifier::sendNotification(const QString& name, const MBAny& body)
{
    Notification notification(name, body);
    Facade::instance()->notifiObserver(&notification);
}
