#pragma once

#include "FacadeKitExport.h"

class INotification;

// onNotification is the only virtual operation; observers are never deleted through this type.
class FACADEKIT_EXPORT IObserver
{
public:
    virtual void onNotification(INotification* notification) = 0;

protected:
    ~IObserver() = default;
};
