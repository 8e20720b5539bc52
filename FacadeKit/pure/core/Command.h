#pragma once

#include "ICommand.h"
#include "Notifier.h"

class IProxy;

// Base of the framework's commands; execute is left to subclasses.
class FACADEKIT_EXPORT Command : public ICommand, public Notifier
{
public:
    IProxy* getProxy(const QString& name);
};
