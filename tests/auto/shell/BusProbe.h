/*
 * Records in order the names of APP_LOGIN_SUCCESS and CLOSE_APP events sent on the
 * MBEventDispatcher bus while the probe lives: the constructor registers onEvent for both names,
 * the destructor removes both, and count reports how often one name arrived.
 */
#pragma once

#include "MBEventDispatcher.h"

#include <QString>
#include <QStringList>

// Counts the program's two shell events on the bus while it lives.
class BusProbe
{
public:
    BusProbe()
    {
        MBEventDispatcher::instance()->addEventListener(QStringLiteral("APP_LOGIN_SUCCESS"), &BusProbe::onEvent, this);
        MBEventDispatcher::instance()->addEventListener(QStringLiteral("CLOSE_APP"), &BusProbe::onEvent, this);
    }
    ~BusProbe()
    {
        // Removal uses the same name, member and object as the constructor's registration.
        MBEventDispatcher::instance()->removeEventListener(QStringLiteral("APP_LOGIN_SUCCESS"), &BusProbe::onEvent,
                                                           this);
        MBEventDispatcher::instance()->removeEventListener(QStringLiteral("CLOSE_APP"), &BusProbe::onEvent, this);
    }

    void onEvent(const QString& name, const MBAny&) { events.append(name); }
    int count(const QString& name) const { return events.count(name); }

    QStringList events;
};
