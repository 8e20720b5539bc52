/*
 * Read-only access to a notification's name and MBAny body, both returned by reference.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class MBAny;

class FACADEKIT_EXPORT INotification
{
public:
    virtual const QString& getNotificationName() const = 0;
    virtual const MBAny& getBody() const = 0;
    virtual ~INotification() = default;
};
