/*
 * Interface of a command table keyed by name: commands are added, removed and queried by name, and
 * excuteCommand takes a notification.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class ICommand;
class INotification;

class FACADEKIT_EXPORT IController
{
public:
    virtual void registCommand(const QString& name, ICommand* command) = 0;
    virtual void removeCommand(const QString& name) = 0;
    virtual void excuteCommand(INotification* notification) = 0;
    virtual bool hasCommand(const QString& name) = 0;
    virtual ~IController() = default;
};
