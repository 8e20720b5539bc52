/*
 * Process-wide registry that maps each notification name to one command.
 */
#include "Controller.h"

#include "ICommand.h"
#include "INotification.h"

Controller* Controller::instance()
{
    static Controller controller;
    return &controller;
}

void Controller::registCommand(const QString& name, ICommand* command)
{
    // insert replaces a command already stored under the name, and the old pointer is dropped
    // without being deleted.
    m_commands.insert(name, command);
}

void Controller::removeCommand(const QString& name)
{
    // An absent name is ignored.
    m_commands.remove(name);
}

void Controller::excuteCommand(INotification* notification)
{
    ICommand* command = m_commands.value(notification->getNotificationName(), nullptr);
    if (command != nullptr) {
        command->execute(notification);
    }
}

bool Controller::hasCommand(const QString& name)
{
    return m_commands.contains(name);
}
