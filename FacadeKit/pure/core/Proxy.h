/*
 * A proxy with a fixed name, set once in the constructor.
 */
#pragma once

#include "IProxy.h"

class FACADEKIT_EXPORT Proxy : public IProxy
{
public:
    explicit Proxy(const QString& name);

    const QString& getProxyName() const override;

private:
    QString m_name;
};
