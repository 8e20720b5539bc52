#pragma once

#include "IFacade.h"

class IController;
class IModel;
class IView;

// Routes a notification to the observer and then the command registered under its name.
// Single-threaded; holds raw pointers and never deletes what it holds.
class FACADEKIT_EXPORT Facade : public IFacade
{
public:
    // Works on View::instance(), Model::instance() and Controller::instance().
    Facade();
    // Works on the given registries, which must outlive it.
    Facade(IView* view, IModel* model, IController* controller);
    static Facade* instance();

    void registObserver(const QString& name, IObserver* observer) override;
    void removeObserver(const QString& name) override;
    void notifiObserver(INotification* notification) override;
    // Registers the mediator and makes it the one observer of every name it lists now.
    void registMediator(IMediator* mediator) override;
    // Removes the mediator only; a caller that destroys it removes its observer entries first.
    void removeMediator(IMediator* mediator) override;
    IMediator* getMediator(const QString& name) override;
    void registProxy(IProxy* proxy) override;
    void removeProxy(IProxy* proxy) override;
    IProxy* getProxy(const QString& name) override;
    void registCommand(const QString& name, ICommand* command) override;
    void removeCommand(const QString& name) override;

private:
    IView* m_view;
    IModel* m_model;
    IController* m_controller;
};
