#pragma once

#include "INotifier.h"

class FACADEKIT_EXPORT Notifier : public INotifier
{
public:
    // Hands a notification of name and body to Facade::instance().
    void sendNotification(const QString& name, const MBAny& body) override;
};
