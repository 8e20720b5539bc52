/*
 * Lets commands reach registered proxies through the process-wide Facade.
 */
#include "Command.h"

#include "Facade.h"

IProxy* Command::getProxy(const QString& name)
{
    return Facade::instance()->getProxy(name);
}
