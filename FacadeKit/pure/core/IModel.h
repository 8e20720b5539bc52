/*
 * Interface of a proxy table: registProxy and removeProxy take proxies, and getProxy finds one by
 * name.
 */
#pragma once

#include "FacadeKitExport.h"

#include <QString>

class IProxy;

class FACADEKIT_EXPORT IModel
{
public:
    virtual void registProxy(IProxy* proxy) = 0;
    virtual void removeProxy(IProxy* proxy) = 0;
    virtual IProxy* getProxy(const QString& name) = 0;
    virtual ~IModel() = default;
};
