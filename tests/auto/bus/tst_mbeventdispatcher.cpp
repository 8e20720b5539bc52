/*
 * Tests the process-wide event bus with listeners that record each delivery as tag:member into a
 * list cleared before every case, and each case uses an event name of its own. The cases check
 * delivery order, re-subscription, duplicate subscriptions and member keys for a class with two
 * bases. They also cover subscription changes made inside a delivery, exceptions from a failed
 * cast or an empty callback, and payload delivery. For threads, a worker's dispatch runs later on
 * the main thread, and a worker's subscription takes effect once the main thread processes events.
 * Each case unsubscribes what it added.
 */
#include "MBEventDispatcher.h"

#include <QSet>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// What a failed cast throws; a name of its own so that it fits the test macros.
using ErrorText = const char*;

// A subscriber that records each call as "<tag>:<member>" into a shared log; an optional
// action runs inside the call.
class Listener
{
public:
    Listener(QString tag, QStringList* log) : m_tag(std::move(tag)), m_log(log) {}
    // The virtual destructor makes Listener polymorphic, alongside its two virtual members.
    virtual ~Listener() = default;

    void onA(const QString&, const MBAny&) { record(QStringLiteral("a")); }
    void onB(const QString&, const MBAny&) { record(QStringLiteral("b")); }
    // onVirtual and onOtherVirtual are two different virtual members of one class, which the bus
    // must still keep apart as separate subscriptions.
    virtual void onVirtual(const QString&, const MBAny&) { record(QStringLiteral("v")); }
    virtual void onOtherVirtual(const QString&, const MBAny&) { record(QStringLiteral("w")); }

    // Runs after the call is logged; tests use it to change subscriptions, delete objects or throw
    // inside a delivery.
    std::function<void()> action;

private:
    void record(const QString& member)
    {
        m_log->append(m_tag + QLatin1Char(':') + member);
        // Logs before running the action, so the entry appears even when the action throws or
        // unsubscribes this listener.
        if (action) {
            action();
        }
    }

    QString m_tag;
    QStringList* m_log;
};

class OtherBase
{
public:
    virtual ~OtherBase() = default;
    // The same virtual slot as Listener::onVirtual, in the other base.
    virtual void onSecondVirtual(const QString&, const MBAny&) { ++secondCalls; }
    void onOther(const QString&, const MBAny&) {}

    // Counts calls instead of logging, since OtherBase has no tag or log of its own.
    int secondCalls = 0;
};

// A receiver with two bases: a member reached through the second base carries a
// this-adjustment in its pointer, and may share the first word with a member of the first.
class TwoBaseReceiver : public Listener, public OtherBase
{
public:
    using Listener::Listener;
};

// Fires an event from its own member; unsubscribes in its destructor like every listener.
class Firer
{
public:
    explicit Firer(QString name) : m_name(std::move(name))
    {
        // Subscribes to its own event, so deleting it during that event's delivery also removes a
        // subscription from the list being delivered.
        MBEventDispatcher::instance()->addEventListener(m_name, &Firer::onEvent, this);
    }
    ~Firer() { MBEventDispatcher::instance()->removeEventListener(m_name, &Firer::onEvent, this); }

    void fire() { MBEventDispatcher::instance()->dispatchEvent(m_name, MBAny(nullptr)); }
    void onEvent(const QString&, const MBAny&) {}

private:
    QString m_name;
};

MBEventDispatcher* bus()
{
    return MBEventDispatcher::instance();
}

} // namespace

class tst_MBEventDispatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void deliversInSubscriptionOrder();
    void resubscribingMovesToTheEnd();
    void subscribesOncePerReceiverAndMember();
    void differentMembersOfOneReceiver();
    void keysTellMembersApart();
    void unknownNameCallsNothing();
    void changesDuringDelivery_data();
    void changesDuringDelivery();
    void firerDeletedDuringDelivery();
    void failedCastStopsDelivery();
    void emptyCallbackThrows();
    void payloadReachesHandler();
    void syncDeliveryRunsOnCaller();
    void fireFromWorkerThread();
    void subscribeFromWorkerThread();

private:
    QString m_name;
    QStringList m_log;
    // Never reset, so the names built from it stay distinct across all cases and data rows.
    int m_round = 0;
};

void tst_MBEventDispatcher::init()
{
    // Every test works on a name of its own: the bus lives as long as the process.
    m_name = QStringLiteral("EVT_TEST_%1").arg(++m_round);
    m_log.clear();
}

void tst_MBEventDispatcher::deliversInSubscriptionOrder()
{
    Listener first("first", &m_log);
    Listener second("second", &m_log);
    // second is subscribed before first, so the expected order follows subscription, not creation.
    bus()->addEventListener(m_name, &Listener::onA, &second);
    bus()->addEventListener(m_name, &Listener::onA, &first);

    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"second:a", "first:a"}));

    bus()->removeEventListener(m_name, &Listener::onA, &first);
    bus()->removeEventListener(m_name, &Listener::onA, &second);
}

void tst_MBEventDispatcher::resubscribingMovesToTheEnd()
{
    Listener first("first", &m_log);
    Listener second("second", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &first);
    bus()->addEventListener(m_name, &Listener::onA, &second);
    bus()->removeEventListener(m_name, &Listener::onA, &first);
    // Removing and adding again puts first after second instead of back in its old place.
    bus()->addEventListener(m_name, &Listener::onA, &first);

    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"second:a", "first:a"}));

    bus()->removeEventListener(m_name, &Listener::onA, &first);
    bus()->removeEventListener(m_name, &Listener::onA, &second);
}

void tst_MBEventDispatcher::subscribesOncePerReceiverAndMember()
{
    Listener one("one", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &one);
    // The duplicate subscription of the same receiver and member is ignored: one dispatch gives
    // one entry, and one removal clears it.
    bus()->addEventListener(m_name, &Listener::onA, &one);
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"one:a"}));

    bus()->removeEventListener(m_name, &Listener::onA, &one);
    m_log.clear();
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QVERIFY(m_log.isEmpty());

    // Removing what is not there is accepted.
    bus()->removeEventListener(m_name, &Listener::onA, &one);
}

void tst_MBEventDispatcher::differentMembersOfOneReceiver()
{
    Listener one("one", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &one);
    bus()->addEventListener(m_name, &Listener::onB, &one);
    bus()->addEventListener(m_name, &Listener::onVirtual, &one);
    bus()->addEventListener(m_name, &Listener::onOtherVirtual, &one);

    bus()->dispatchEvent(m_name, MBAny(nullptr));
    // Four members of one receiver are four separate subscriptions, run in subscription order;
    // removing onB leaves the other three.
    QCOMPARE(m_log, QStringList({"one:a", "one:b", "one:v", "one:w"}));

    bus()->removeEventListener(m_name, &Listener::onB, &one);
    m_log.clear();
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"one:a", "one:v", "one:w"}));

    bus()->removeEventListener(m_name, &Listener::onA, &one);
    bus()->removeEventListener(m_name, &Listener::onVirtual, &one);
    bus()->removeEventListener(m_name, &Listener::onOtherVirtual, &one);
}

void tst_MBEventDispatcher::keysTellMembersApart()
{
    using Method = void (TwoBaseReceiver::*)(const QString&, const MBAny&);
    const QList<Method> members{&TwoBaseReceiver::onA, &TwoBaseReceiver::onB, &TwoBaseReceiver::onVirtual, &TwoBaseReceiver::onOtherVirtual,
                                &TwoBaseReceiver::onOther, &TwoBaseReceiver::onSecondVirtual};
    QSet<QString> keys;
    for (Method m : members) {
        // The same member gives the same key on every call, which removal needs in order to match
        // a subscription.
        QCOMPARE(MBEventHandle::keyFor(m), MBEventHandle::keyFor(m));
        keys.insert(MBEventHandle::keyFor(m));
    }
    // Six members yield six distinct keys, so none collide.
    QCOMPARE(keys.size(), members.size());

    // Virtual members in the same slot of the two bases differ only in the this-adjustment.
    const Method first = &Listener::onVirtual;
    const Method second = &OtherBase::onSecondVirtual;
    QVERIFY(MBEventHandle::keyFor(first) != MBEventHandle::keyFor(second));

    TwoBaseReceiver both("both", &m_log);
    // The second member belongs to the OtherBase subobject, so the call must apply the
    // this-adjustment for secondCalls to be incremented on both.
    bus()->addEventListener<TwoBaseReceiver>(m_name, first, &both);
    bus()->addEventListener<TwoBaseReceiver>(m_name, second, &both);
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    // Only onVirtual logs, while onSecondVirtual counts, so one entry plus one count shows each
    // ran once.
    QCOMPARE(m_log, QStringList({"both:v"}));
    QCOMPARE(both.secondCalls, 1);
    bus()->removeEventListener<TwoBaseReceiver>(m_name, first, &both);
    bus()->removeEventListener<TwoBaseReceiver>(m_name, second, &both);
}

void tst_MBEventDispatcher::unknownNameCallsNothing()
{
    Listener one("one", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &one);
    // A name with no subscribers: dispatch returns without calling anyone.
    bus()->dispatchEvent(m_name + QStringLiteral("_NOBODY"), MBAny(nullptr));
    QVERIFY(m_log.isEmpty());
    bus()->removeEventListener(m_name, &Listener::onA, &one);
}

void tst_MBEventDispatcher::changesDuringDelivery_data()
{
    // The first listener's action runs inside its call; the delivery keeps the list it started with.
    QTest::addColumn<int>("change");
    QTest::addColumn<QStringList>("firstRound");
    QTest::addColumn<QStringList>("secondRound");

    // The values 0 to 3 match the switch cases below, in this order.
    enum { RemoveSelf, RemoveLater, AddOther, AddSelfAgain };
    QTest::newRow("unsubscribe itself") << int(RemoveSelf) << QStringList{"first:a", "second:a"}
                                        << QStringList{"second:a"};
    // second still runs in this round although first removed it, because the round uses the list
    // taken at its start.
    QTest::newRow("unsubscribe a later one") << int(RemoveLater) << QStringList{"first:a", "second:a"}
                                             << QStringList{"first:a"};
    // A listener added mid-delivery waits until the next dispatch.
    QTest::newRow("subscribe another") << int(AddOther) << QStringList{"first:a", "second:a"}
                                       << QStringList{"first:a", "second:a", "third:a"};
    // Subscribing first again while it is subscribed is ignored, so both rounds give first then
    // second.
    QTest::newRow("subscribe itself again") << int(AddSelfAgain) << QStringList{"first:a", "second:a"}
                                            << QStringList{"first:a", "second:a"};
}

void tst_MBEventDispatcher::changesDuringDelivery()
{
    QFETCH(int, change);
    QFETCH(QStringList, firstRound);
    QFETCH(QStringList, secondRound);

    Listener first("first", &m_log);
    Listener second("second", &m_log);
    Listener third("third", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &first);
    bus()->addEventListener(m_name, &Listener::onA, &second);

    // Lets the action change things only in the first dispatch, so the second round shows the
    // lasting effect.
    bool done = false;
    first.action = [&]() {
        if (done) {
            return;
        }
        done = true;
        switch (change) {
        case 0: bus()->removeEventListener(m_name, &Listener::onA, &first); break;
        case 1: bus()->removeEventListener(m_name, &Listener::onA, &second); break;
        case 2: bus()->addEventListener(m_name, &Listener::onA, &third); break;
        case 3: bus()->addEventListener(m_name, &Listener::onA, &first); break;
        }
    };

    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, firstRound);
    m_log.clear();
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, secondRound);

    // Removes all three whatever the row did; removing a listener that is not subscribed is
    // accepted.
    for (Listener* l : {&first, &second, &third}) {
        bus()->removeEventListener(m_name, &Listener::onA, l);
    }
}

void tst_MBEventDispatcher::firerDeletedDuringDelivery()
{
    auto* firer = new Firer(m_name);
    Listener deleter("deleter", &m_log);
    Listener after("after", &m_log);
    // Deletes the firer while the bus is still inside the dispatch the firer started; its
    // destructor unsubscribes it from that same event.
    deleter.action = [&firer]() {
        delete firer;
        firer = nullptr;
    };
    bus()->addEventListener(m_name, &Listener::onA, &deleter);
    bus()->addEventListener(m_name, &Listener::onA, &after);

    firer->fire();
    // Delivery went on to "after" although the object that started it was gone.
    QVERIFY(firer == nullptr);
    QCOMPARE(m_log, QStringList({"deleter:a", "after:a"}));

    // The firer's own subscription went with it.
    m_log.clear();
    deleter.action = nullptr;
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"deleter:a", "after:a"}));

    bus()->removeEventListener(m_name, &Listener::onA, &deleter);
    bus()->removeEventListener(m_name, &Listener::onA, &after);
}

void tst_MBEventDispatcher::failedCastStopsDelivery()
{
    Listener caster("caster", &m_log);
    Listener later("later", &m_log);
    MBAny received;
    bus()->addEventListener(m_name, &Listener::onA, &caster);
    bus()->addEventListener(m_name, &Listener::onA, &later);
    // A bool payload cast to QString throws "error type" inside the handler.
    caster.action = [&received]() { received.cast<QString>(); };

    received = MBAny(true);
    // The exception leaves dispatchEvent, and "later" is never called, so a throwing handler ends
    // the delivery.
    QVERIFY_EXCEPTION_THROWN(bus()->dispatchEvent(m_name, received), ErrorText);
    QCOMPARE(m_log, QStringList({"caster:a"}));

    bus()->removeEventListener(m_name, &Listener::onA, &caster);
    bus()->removeEventListener(m_name, &Listener::onA, &later);
}

void tst_MBEventDispatcher::emptyCallbackThrows()
{
    int receiver = 0;
    // Registers an empty std::function as callback; dispatching calls it and so throws
    // std::bad_function_call.
    bus()->registEventHandle(m_name, MBEventHandle(QStringLiteral("empty"), &receiver, {}));
    QVERIFY_EXCEPTION_THROWN(bus()->dispatchEvent(m_name, MBAny(nullptr)), std::bad_function_call);
    // Removal matches without the callback, as the payload case also shows, so an empty one names
    // the handle; the dispatch after it must not throw.
    bus()->removeEventHandle(m_name, MBEventHandle(QStringLiteral("empty"), &receiver, {}));
    bus()->dispatchEvent(m_name, MBAny(nullptr));
}

void tst_MBEventDispatcher::payloadReachesHandler()
{
    QVariantMap seen;
    QString seenName;
    int receiver = 0;
    bus()->registEventHandle(m_name, MBEventHandle(QStringLiteral("k"), &receiver,
                                                   [&](const QString& name, const MBAny& payload) {
                                                       seenName = name;
                                                       seen = payload.cast<QVariantMap>();
                                                   }));
    const QVariantMap sent{{"tchLessonId", 5}, {"materialId", 6}};
    bus()->dispatchEvent(m_name, MBAny(sent));
    // The handler receives the event name as its first argument.
    QCOMPARE(seenName, m_name);
    QCOMPARE(seen, sent);
    bus()->removeEventHandle(m_name, MBEventHandle(QStringLiteral("k"), &receiver, {}));
}

void tst_MBEventDispatcher::syncDeliveryRunsOnCaller()
{
    Listener one("one", &m_log);
    bus()->addEventListener(m_name, &Listener::onA, &one);
    // The handler has run by the time dispatchSyncEvent returns on this thread.
    bus()->dispatchSyncEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"one:a"}));
    bus()->removeEventListener(m_name, &Listener::onA, &one);
}

void tst_MBEventDispatcher::fireFromWorkerThread()
{
    QThread* handlerThread = nullptr;
    QVariantMap received;
    int calls = 0;
    int receiver = 0;
    bus()->registEventHandle(m_name, MBEventHandle(QStringLiteral("k"), &receiver,
                                                   [&](const QString&, const MBAny& payload) {
                                                       ++calls;
                                                       handlerThread = QThread::currentThread();
                                                       received = payload.cast<QVariantMap>();
                                                   }));

    const QVariantMap sent{{"sender", 41}, {"color", "#ff0000"}};
    int callsWhenDispatchReturned = -1;
    // A dispatch from this worker does not call the handler; it is queued to the main thread and
    // runs only once that thread processes events.
    std::unique_ptr<QThread> worker(QThread::create([&]() {
        {
            // The payload lives only in this scope, so the intact map received later shows the
            // queued event holds its own copy.
            auto payload = std::make_unique<MBAny>(sent);
            bus()->dispatchEvent(m_name, *payload);
            callsWhenDispatchReturned = calls;
        } // the worker's own payload is gone before the handler runs
    }));
    worker->start();
    // The main thread handles no events while it waits, so the handler cannot have run yet.
    QVERIFY(worker->wait(10000));
    QCOMPARE(callsWhenDispatchReturned, 0);

    // QTRY_COMPARE runs the event loop while it waits, which delivers the queued event on this
    // thread.
    QTRY_COMPARE(calls, 1);
    QCOMPARE(handlerThread, QThread::currentThread());
    QCOMPARE(received, sent);
    bus()->removeEventHandle(m_name, MBEventHandle(QStringLiteral("k"), &receiver, {}));
}

void tst_MBEventDispatcher::subscribeFromWorkerThread()
{
    Listener one("one", &m_log);
    std::unique_ptr<QThread> worker(
        QThread::create([&]() { bus()->addEventListener(m_name, &Listener::onA, &one); }));
    worker->start();
    QVERIFY(worker->wait(10000));

    // Queued to the bus's thread: not in force until that thread has processed it.
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QVERIFY(m_log.isEmpty());
    // Processing events applies the queued subscription, so the next dispatch reaches one.
    QCoreApplication::processEvents();
    bus()->dispatchEvent(m_name, MBAny(nullptr));
    QCOMPARE(m_log, QStringList({"one:a"}));
    bus()->removeEventListener(m_name, &Listener::onA, &one);
}

QTEST_GUILESS_MAIN(tst_MBEventDispatcher)
#include "tst_mbeventdispatcher.moc"
