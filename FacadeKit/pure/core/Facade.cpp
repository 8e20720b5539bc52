/*
 * Front of the framework: each registration or lookup forwards to the View, Model or Controller
 * the facade was built with. notifiObserver sends a notification first to the observer registry
 * and then to the command registry. registMediator combines the mediator's registration in the
 * view with one observer entry per name it lists.
 */
#include "Facade.h"

#include "Controller.h"
#include "IMediator.h"
#include "INotification.h"
#include "Model.h"
#include "View.h"

// The default constructor delegates to the three-argument constructor with the process-wide
// registries.
Facade::Facade() : Facade(View::instance(), Model::instance(), Controller::instance()) {}

Facade::Facade(IView* view, IModel* model, IController* controller)
    : m_view(view), m_model(model), m_controller(controller)
{
}

Facade* Facade::instance()
{
    static Facade facade;
    return &facade;
}

void Facade::registObserver(const QString& name, IObserver* observer)
{
    m_view->registObserver(name, observer);
}

void Facade::removeObserver(const QString& name)
{
    m_view->removeObserver(name);
}

void Facade::notifiObserver(INotification* notification)
{
    const QString& name = notification->getNotificationName();
    // Example: for a name with both an observer and a command, the observer runs and then the
    // command; a name with neither does nothing.
    if (m_view->isHasObserver(name)) {
        m_view->notifiObserver(notification);
    }
    if (m_controller->hasCommand(name)) {
        m_controller->excuteCommand(notification);
    }
}

void Facade::registMediator(IMediator* mediator)
{
    m_view->registMediator(mediator);
    const QList<QString> names = mediator->getNotificationList();
    for (const QString& name : names) {
        // Goes through this facade's registObserver, so the entry lands in the view as the
        // observer of that name.
        registObserver(name, mediator);
    }
}

void Facade::removeMediator(IMediator* mediator)
{
    m_view->removeMediator(mediator);
}

IMediator* Facade::getMediator(const QString& name)
{
    return m_view->getMediator(name);
}

void Facade::registProxy(IProxy* proxy)
{
    m_model->registProxy(proxy);
}

void Facade::removeProxy(IProxy* proxy)
{
    m_model->removeProxy(proxy);
}

IProxy* Facade::getProxy(const QString& name)
{
    return m_model->getProxy(name);
}

void Facade::registCommand(const QString& name, ICommand* command)
{
    m_controller->registCommand(name, command);
}

void Facade::removeCommand(const QString& name)
{
    m_controller->removeCommand(name);
}
