/*
 * The concrete notification: owns its name and MBAny body, which the getters return by reference
 * for its lifetime.
 */
#pragma once

#include "INotification.h"
#include "MBAny.h"

class FACADEKIT_EXPORT Notification : public INotification
{
public:
    Notification(const QString& name, const MBAny& body);

    const QString& getNotificationName() const override;
    const MBAny& getBody() const override;

private:
    QString m_name;
    MBAny m_body;
};
