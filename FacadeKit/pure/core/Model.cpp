/*
 * instance() returns one function-local Model. removeProxy erases the entry under the given
 * proxy's name, even when another proxy now holds that name.
 */
#include "Model.h"

#include "IProxy.h"

Model* Model::instance()
{
    static Model model;
    return &model;
}

void Model::registProxy(IProxy* proxy)
{
    m_proxies.insert(proxy->getProxyName(), proxy);
}

void Model::removeProxy(IProxy* proxy)
{
    m_proxies.remove(proxy->getProxyName());
}

IProxy* Model::getProxy(const QString& name)
{
    return m_proxies[name];
}
