#pragma once

#include "MBAny.h"
#include "MBEventHandle.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

// The bus's registry and delivery, internal to libFacadeKit. Its signals are connected to its
// own slots with automatic connections: on the facade's thread they act at once, from any other
// thread they are queued to it. The registry is touched only on the facade's thread.
class MBEventFacade : public QObject
{
    Q_OBJECT

public:
    MBEventFacade();

    // Runs the delivery at once on the calling thread.
    void notifiEventSync(const QString& name, const MBAny& payload);

Q_SIGNALS:
    void notifiEventQueued(const QString& name, const MBAny& payload);
    void registEventHandle(const QString& name, const MBAny& handle);
    void removeEventHandle(const QString& name, const MBAny& handle);

public Q_SLOTS:
    void onNotifiEvent(const QString& name, const MBAny& payload);
    void onRegistEventHandle(const QString& name, const MBAny& handle);
    void onRemoveEventHandle(const QString& name, const MBAny& handle);

private:
    QMap<QString, QList<MBEventHandle>> m_registry;
};
