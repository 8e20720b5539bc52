/*
 * Keeps one observer per notification name and mediators keyed by their own names, both as raw
 * pointers. notifiObserver looks up the observer for the notification's name and forwards the
 * notification to it.
 */
#include "View.h"

#include "IMediator.h"
#include "INotification.h"

#include <QDebug>

View* View::instance()
{
    static View view;
    return &view;
}

void View::registObserver(const QString& name, IObserver* observer)
{
    // insert replaces an observer already under the name, so a second registration displaces the
    // first.
    m_observers.insert(name, observer);
}

void View::removeObserver(const QString& name)
{
    m_observers.remove(name);
}

bool View::isHasObserver(const QString& name)
{
    return m_observers.contains(name);
}

void View::notifiObserver(INotification* notification)
{
    const QString& name = notification->getNotificationName();
    IObserver* observer = m_observers.value(name, nullptr);
    // A null registration is treated as none rather than called through.
    if (observer == nullptr) {
        qInfo().noquote() << QStringLiteral("can not find ") + name + QStringLiteral(" observer !");
        return;
    }
    observer->onNotification(notification);
}

void View::registMediator(IMediator* mediator)
{
    m_mediators.insert(mediator->getMediatorName(), mediator);
}

void View::removeMediator(IMediator* mediator)
{
    m_mediators.remove(mediator->getMediatorName());
}

IMediator* View::getMediator(const QString& name)
{
    // operator[] inserts a null entry for an unknown name and returns null.
    return m_mediators[name];
}
