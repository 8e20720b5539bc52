/*
 * Stores copies of the name and body; MBAny's copy deep-copies the body's content.
 */
#include "Notification.h"

Notification::Notification(const QString& name, const MBAny& body) : m_name(name), m_body(body) {}

const QString& Notification::getNotificationName() const
{
    return m_name;
}

const MBAny& Notification::getBody() const
{
    return m_body;
}
