#pragma once

#include "IView.h"

#include <QMap>

// One observer per notification name and mediators by name. Holds raw pointers and never
// deletes them.
class FACADEKIT_EXPORT View : public IView
{
public:
    View() = default;
    static View* instance();

    void registObserver(const QString& name, IObserver* observer) override;
    void removeObserver(const QString& name) override;
    bool isHasObserver(const QString& name) override;
    // Logs "can not find <name> observer !" when no observer is registered under the name.
    void notifiObserver(INotification* notification) override;
    void registMediator(IMediator* mediator) override;
    void removeMediator(IMediator* mediator) override;
    IMediator* getMediator(const QString& name) override;

private:
    QMap<QString, IObserver*> m_observers;
    QMap<QString, IMediator*> m_mediators;
};
