#pragma once

#include <QString>
#include <QVariantMap>

// What one signalling login needs. A plain value, copied on assignment.
struct HYLiveImParams
{
    // Presented by the login. A credential: it is never logged.
    QString token;
    // Application id of the signalling service.
    QString appId;
    // Joined once the login has succeeded.
    QString channel;
    // The account to log in as; the caller passes the live uid in decimal.
    QString account;
    // Published after the login, in ascending key order, each value in its text form (QVariant::toString).
    QVariantMap attributes;
};
