/*
 * A named proxy; Model files each proxy under getProxyName().
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class FACADEKIT_EXPORT IProxy
{
public:
    virtual const QString& getProxyName() const = 0;
    virtual ~IProxy() = default;
};
