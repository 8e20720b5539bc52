#pragma once

#include "IModel.h"

#include <QMap>

// Proxies by name. Holds raw pointers and never deletes them.
class FACADEKIT_EXPORT Model : public IModel
{
public:
    Model() = default;
    static Model* instance();

    // Replaces an earlier proxy of the same name.
    void registProxy(IProxy* proxy) override;
    void removeProxy(IProxy* proxy) override;
    // Null for a name without a proxy; the name then has a null entry until a proxy fills it.
    IProxy* getProxy(const QString& name) override;

private:
    QMap<QString, IProxy*> m_proxies;
};
