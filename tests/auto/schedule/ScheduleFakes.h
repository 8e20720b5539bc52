/*
 * Provides test doubles for the schedule suites. FakeMaterials installs itself as the
 * KLScheduleMaterials instance while it lives. It answers info from infos, logs each call into
 * calls, and emits the manager's signals on remove, clear and report. ServerClock gives
 * KLAppConfig a hand-advanced local clock and feeds it a server time through the success handler.
 * setSelf sets the program's own user, and BusRecorder listens on the dispatcher for named events.
 * Each destructor sets the instance or clock back to null, so two live objects of one kind would
 * leave nothing installed once either dies.
 */
#pragma once

#include "KLScheduleMaterials.h"

#include "KLAppConfig.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

// A material source whose packages the test sets; it records what it is asked.
class FakeMaterials : public KLScheduleMaterials
{
public:
    FakeMaterials() { KLScheduleMaterials::setInstance(this); }
    ~FakeMaterials() override { KLScheduleMaterials::setInstance(nullptr); }

    // An id with no entry yields a default-constructed Info.
    Info getMaterialInfo(int materialId) override { return infos.value(materialId); }
    void queueDownload(int materialId) override { calls << QStringLiteral("queue(%1)").arg(materialId); }
    void syncDownload(int materialId) override
    {
        calls << QStringLiteral("sync(%1)").arg(materialId);
        // onSync lets a test act inside the synchronous call, for example by calling report to
        // mark the package done before syncDownload returns.
        if (onSync)
            onSync(materialId);
    }
    void cancel() override { calls << QStringLiteral("cancel"); }
    void remove(int materialId) override
    {
        calls << QStringLiteral("remove(%1)").arg(materialId);
        infos.remove(materialId);
        emit onMaterialRemoved(materialId);
    }
    void clear() override
    {
        calls << QStringLiteral("clear");
        infos.clear();
        emit onMaterialClear();
    }

    // Sets a package's state and reports it as the manager would.
    void report(int materialId, int state, float progress = 0.f)
    {
        // operator[] creates the entry when the id is new, so reporting an unknown package adds
        // it.
        infos[materialId].state = state;
        infos[materialId].progress = progress;
        emit onMaterialInfoChanged(materialId);
    }

    QHash<int, Info> infos;
    QStringList calls;
    std::function<void(int)> onSync;
};

// The server clock at a chosen instant, advanced by hand.
class ServerClock
{
public:
    ServerClock()
    {
        // The clock captures this, so ServerClock must outlive every read of the clock; it starts
        // at 1000000 ms.
        KLAppConfig::instance()->setClock([this] { return local; });
    }
    ~ServerClock() { KLAppConfig::instance()->setClock(nullptr); }
    void setServerTime(qint64 ms)
    {
        // The server time is cleared first, then a reply shaped as the handler reads it is fed in;
        // for example, setServerTime(5000) passes {"data":{"nowtimems":5000}}.
        KLAppConfig::instance()->resetServerTime();
        const QJsonObject reply{{QStringLiteral("data"), QJsonObject{{QStringLiteral("nowtimems"), double(ms)}}}};
        KLAppConfig::instance()->onRequestNowTimeSuccess(QString::fromUtf8(QJsonDocument(reply).toJson()));
    }
    void advance(qint64 ms) { local += ms; }
    qint64 local = 1000000;
};

inline void setSelf(int role, int id = 7, const QString& name = QStringLiteral("Self"),
                    const QString& token = QString())
{
    KLAppUserInfo self;
    self.role = role;
    self.id = id;
    // With the defaults, id 7 gives uid 56 plus the role.
    self.uid = id * 8 + role;
    self.name = name;
    self.token = token;
    KLAppConfig::instance()->setSelfInfo(self);
}

#include "MBEventDispatcher.h"

// Records the events of the given names (and the texts of text payloads) while it lives.
class BusRecorder
{
public:
    explicit BusRecorder(QStringList names) : m_names(std::move(names))
    {
        for (const QString& name : qAsConst(m_names))
            MBEventDispatcher::instance()->addEventListener(name, &BusRecorder::onEvent, this);
    }
    ~BusRecorder()
    {
        for (const QString& name : qAsConst(m_names))
            MBEventDispatcher::instance()->removeEventListener(name, &BusRecorder::onEvent, this);
    }
    void onEvent(const QString& name, const MBAny& payload)
    {
        events << name;
        // A payload that is not a QString makes cast throw, caught as const char*. The empty text
        // then keeps texts aligned index by index with events.
        try {
            texts << payload.cast<QString>();
        } catch (const char*) {
            texts << QString();
        }
        payloads << payload;
    }
    QStringList events;
    QStringList texts;
    QList<MBAny> payloads;

private:
    QStringList m_names;
};
