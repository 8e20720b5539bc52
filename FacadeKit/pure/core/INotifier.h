/*
 * Sends a notification built from a name and an MBAny body.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class MBAny;

class FACADEKIT_EXPORT INotifier
{
public:
    virtual void sendNotification(const QString& name, const MBAny& body) = 0;
    virtual ~INotifier() = default;
};
