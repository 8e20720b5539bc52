#pragma once

#include "IController.h"

#include <QMap>

// One command per notification name. Holds raw pointers and never deletes them.
class FACADEKIT_EXPORT Controller : public IController
{
public:
    Controller() = default;
    static Controller* instance();

    void registCommand(const QString& name, ICommand* command) override;
    void removeCommand(const QString& name) override;
    // Does nothing when no command is registered under the notification's name.
    void excuteCommand(INotification* notification) override;
    bool hasCommand(const QString& name) override;

private:
    QMap<QString, ICommand*> m_commands;
};
