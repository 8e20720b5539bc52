/*
 * Stores a mediator's name, its notification names in append order with duplicates kept, and a
 * view component pointer it never dereferences; getProxy asks Facade::instance() for the proxy.
 */
#include "Mediator.h"

#include "Facade.h"

Mediator::Mediator(const QString& name) : m_name(name) {}

void Mediator::appendNotification(const QString& name)
{
    m_notifications.append(name);
}

const QList<QString>& Mediator::getNotificationList() const
{
    return m_notifications;
}

const QString& Mediator::getMediatorName() const
{
    return m_name;
}

void Mediator::setViewCompoent(IViewCompoent* component)
{
    m_viewCompoent = component;
}

void Mediator::onViewCompoentDestroy()
{
    m_viewCompoent = nullptr;
}

IProxy* Mediator::getProxy(const QString& name)
{
    return Facade::instance()->getProxy(name);
}
