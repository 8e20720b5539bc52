/*
 * Mediator supplies the bookkeeping of IMediator: the name given at construction, the notification
 * list, and the view component, which onViewCompoentDestroy sets back to null. Subclasses reach
 * the component through viewCompoent().
 */
#pragma once

#include "IMediator.h"

class IProxy;

// Base of the framework's view adaptors; onNotification is left to subclasses.
class FACADEKIT_EXPORT Mediator : public IMediator
{
public:
    explicit Mediator(const QString& name);

    void appendNotification(const QString& name) override;
    const QList<QString>& getNotificationList() const override;
    const QString& getMediatorName() const override;
    void setViewCompoent(IViewCompoent* component) override;
    void onViewCompoentDestroy() override;

    // Non-virtual; the lookup goes through the facade singleton, not through a model held here.
    IProxy* getProxy(const QString& name);

protected:
    IViewCompoent* viewCompoent() const { return m_viewCompoent; }

private:
    QList<QString> m_notifications;
    QString m_name;
    IViewCompoent* m_viewCompoent = nullptr;
};
