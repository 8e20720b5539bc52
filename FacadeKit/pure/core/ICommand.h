#pragma once

#include "FacadeKitExport.h"

class INotification;

// execute is the only virtual operation; commands are never deleted through this type,
// so its destructor is protected rather than virtual.
class FACADEKIT_EXPORT ICommand
{
public:
    virtual void execute(INotification* notification) = 0;

protected:
    ~ICommand() = default;
};
