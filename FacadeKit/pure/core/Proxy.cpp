/*
 * Stores the name given at construction and returns it unchanged.
 */
#include "Proxy.h"

Proxy::Proxy(const QString& name) : m_name(name) {}

const QString& Proxy::getProxyName() const
{
    return m_name;
}
