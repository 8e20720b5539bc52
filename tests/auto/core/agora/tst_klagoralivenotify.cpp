/*
 * Tests KLAgoraLiveNotify, the singleton that hands each received class message to the registered
 * KLAgoraLiveMessageHandler objects. onRcvImMessage walks the handlers in the order they were
 * added and calls onRcv on each whose supportType accepts the type; the target is passed on
 * without filtering. Each test handler registers in its constructor and unregisters in its
 * destructor, and writes "name:type" into one shared journal, so the order of delivery across
 * handlers can be compared. The cases cover duplicate, unknown and null registrations, handlers
 * added, removed or deleted while a walk is running, and send wrapping content in the envelope
 * through the message manager's IM engine. init requires an empty handler list, so every handler a
 * test makes must be gone by the end of its scope.
 */
#include "AgoraFakes.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Shared by all handlers so one list shows the order across them; init clears it before every
// test.
QStringList journal; // "name:type" for every onRcv, across handlers

class Handler : public KLAgoraLiveMessageHandler
{
public:
    // With registerNow false the handler exists but is not in the list, so a test can add it
    // later, during a dispatch, or keep it out to test removal of an unknown handler.
    Handler(QString name, QStringList types, bool registerNow = true) : name(std::move(name)), types(std::move(types))
    {
        if (registerNow)
            KLAgoraLiveNotify::instance().addHandler(this);
    }
    // Runs for unregistered handlers too, so removing a handler that was never added must change
    // nothing, which removingAnUnknownHandlerChangesNothing checks.
    ~Handler() { KLAgoraLiveNotify::instance().removeHandler(this); }

    // "*" accepts every type; an empty list accepts none, as the "never" handler relies on.
    bool supportType(const QString& type) override { return types.contains(type) || types.contains("*"); }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override
    {
        // The journal entry is written before the hook runs, so a handler that changes the list
        // from its hook still shows up as called.
        journal.append(name + ":" + type);
        lastContent = content;
        lastSender = sender;
        lastTarget = target;
        // The hook lets a test act from inside the walk: add a handler, remove itself, or delete a
        // later one.
        if (onReceive)
            onReceive();
    }

    QString name;
    QStringList types;
    QVariantMap lastContent;
    // -1 means nothing has been received yet; real senders and targets in these tests are 0 or
    // more.
    int lastSender = -1;
    int lastTarget = -1;
    std::function<void()> onReceive;
};

} // namespace

class tst_KLAgoraLiveNotify : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dispatchFollowsRegistrationOrderAndTypes();
    void registeringTwiceDispatchesOnce();
    void typeNobodyAcceptsIsDropped();
    void handlerAddedDuringDispatchIsReachedInTheSameWalk();
    void handlerRemovingItselfDoesNotSkipTheNext();
    void handlerDeletingALaterOneIsNotCalledOnIt();
    void removingAnUnknownHandlerChangesNothing();
    void sendWrapsContentInTheEnvelope_data();
    void sendWrapsContentInTheEnvelope();
    void sendWithoutLoginSendsNothing();
};

// The count check catches a handler left registered by the previous test, since every handler is
// scoped to its test function.
void tst_KLAgoraLiveNotify::init()
{
    journal.clear();
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 0);
}

// Drops the IM engine that sendWrapsContentInTheEnvelope logs in, so sendWithoutLoginSendsNothing
// starts without one.
void tst_KLAgoraLiveNotify::cleanup()
{
    KLAgoraMessageManager* messages = KLAgoraLiveManager::instance().getMessageManager();
    messages->leaveClass();
    // leaveClass only starts the logout, and the manager keeps its engine until the logout is
    // reported. The report is delivered here by calling onLogout directly, and only if an engine
    // is still there.
    if (messages->imEngineForTest() != nullptr)
        messages->onLogout();
    // Runs pending deleteLater requests, so the dropped engine is destroyed before the next test
    // checks FakeImEngine::alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_KLAgoraLiveNotify::dispatchFollowsRegistrationOrderAndTypes()
{
    Handler wall("wall", {"classcontrol"});
    Handler chat("chat", {"chatcontrol", "classcontrol"});
    Handler courseware("courseware", {"pptcontrol"});
    Handler window("window", {"classcontrol", "cmdcontrol"});

    // wall, chat and window accept "classcontrol" and courseware does not, so the journal holds
    // three entries in registration order.
    KLAgoraLiveNotify::instance().onRcvImMessage("classcontrol", {{"contentType", "HandUp"}}, 1001, 0);
    QCOMPARE(journal, QStringList({"wall:classcontrol", "chat:classcontrol", "window:classcontrol"}));
    QCOMPARE(window.lastContent, QVariantMap({{"contentType", "HandUp"}}));
    QCOMPARE(window.lastSender, 1001);
    QCOMPARE(window.lastTarget, 0);

    journal.clear();
    // Targets are not filtered: each handler decides.
    KLAgoraLiveNotify::instance().onRcvImMessage("pptcontrol", {}, 1000, 4242);
    // Target 4242 matches no handler, yet courseware still gets the message: deciding what a
    // target means is left to each handler.
    QCOMPARE(journal, QStringList{"courseware:pptcontrol"});
    QCOMPARE(courseware.lastTarget, 4242);
}

void tst_KLAgoraLiveNotify::registeringTwiceDispatchesOnce()
{
    Handler wall("wall", {"*"});
    // The constructor has already added wall; the second add keeps the count at 1 and the walk
    // calls it once.
    KLAgoraLiveNotify::instance().addHandler(&wall);
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 1);
    KLAgoraLiveNotify::instance().onRcvImMessage("x", {}, 1, 0);
    QCOMPARE(journal, QStringList{"wall:x"});
}

void tst_KLAgoraLiveNotify::typeNobodyAcceptsIsDropped()
{
    Handler wall("wall", {"classcontrol"});
    Handler never("never", {});
    KLAgoraLiveNotify::instance().onRcvImMessage("unknowncontrol", {}, 1, 0);
    // The empty type is dropped like an unknown one, and a handler with no types never accepts
    // anything.
    KLAgoraLiveNotify::instance().onRcvImMessage("", {}, 1, 0);
    QVERIFY(journal.isEmpty());
}

void tst_KLAgoraLiveNotify::handlerAddedDuringDispatchIsReachedInTheSameWalk()
{
    Handler late("late", {"x"}, false);
    Handler first("first", {"x"});
    // late is declared before first so that it outlives first's hook. It is appended during
    // first's call, and the walk still reaches it before it ends.
    first.onReceive = [&late] { KLAgoraLiveNotify::instance().addHandler(&late); };
    KLAgoraLiveNotify::instance().onRcvImMessage("x", {}, 1, 0);
    QCOMPARE(journal, QStringList({"first:x", "late:x"}));
}

void tst_KLAgoraLiveNotify::handlerRemovingItselfDoesNotSkipTheNext()
{
    Handler first("first", {"x"});
    Handler second("second", {"x"});
    Handler third("third", {"x"});
    // second removes itself while it is being called. The walk still goes on to third, and the
    // next walk skips second. Its destructor's later removal then finds nothing.
    second.onReceive = [&second] { KLAgoraLiveNotify::instance().removeHandler(&second); };
    KLAgoraLiveNotify::instance().onRcvImMessage("x", {}, 1, 0);
    QCOMPARE(journal, QStringList({"first:x", "second:x", "third:x"}));

    journal.clear();
    KLAgoraLiveNotify::instance().onRcvImMessage("x", {}, 1, 0);
    QCOMPARE(journal, QStringList({"first:x", "third:x"}));
}

void tst_KLAgoraLiveNotify::handlerDeletingALaterOneIsNotCalledOnIt()
{
    // A kick-off closes the classroom from inside one handler, deleting the handlers after it.
    Handler first("first", {"x"});
    auto doomed = std::make_unique<Handler>("doomed", QStringList{"x"});
    Handler last("last", {"x"});
    // Deleting doomed runs its destructor, which removes it from the list in the middle of the
    // walk. The walk must not call into the freed handler, and last is still reached.
    first.onReceive = [&doomed] { doomed.reset(); };
    KLAgoraLiveNotify::instance().onRcvImMessage("x", {}, 1, 0);
    QCOMPARE(journal, QStringList({"first:x", "last:x"}));
}

void tst_KLAgoraLiveNotify::removingAnUnknownHandlerChangesNothing()
{
    Handler wall("wall", {"x"});
    Handler stranger("stranger", {"x"}, false);
    // Neither a handler that was never added nor a null pointer changes the list, which still
    // holds only wall.
    KLAgoraLiveNotify::instance().removeHandler(&stranger);
    KLAgoraLiveNotify::instance().removeHandler(nullptr);
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 1);
}

void tst_KLAgoraLiveNotify::sendWrapsContentInTheEnvelope_data()
{
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<int>("target");
    // One row with an empty object to target 0, and one with an award addressed to member 1001.
    QTest::newRow("empty object") << QJsonObject() << 0;
    QTest::newRow("award for 1001") << QJsonObject{{"contentType", "GiveAward"}, {"userId", 1001}} << 1001;
}

void tst_KLAgoraLiveNotify::sendWrapsContentInTheEnvelope()
{
    QFETCH(QJsonObject, content);
    QFETCH(int, target);
    // The own uid becomes the envelope's _sender, checked below as 1000.
    KLAppConfig::instance()->getSelfInfo().uid = 1000;
    KLAgoraMessageManager* messages = KLAgoraLiveManager::instance().getMessageManager();
    FakeImEngine* engine = nullptr;
    // The factory records the engine it makes, so the test can read what was sent. The null media
    // source leaves only the signalling path.
    messages->setImEngineFactory([&engine] { return engine = new FakeImEngine; });
    messages->setMediaEngineSource([] { return nullptr; });
    // The engine is created during joinClass itself, which the null check right after it relies
    // on.
    messages->joinClass("app1", "tok", "77", KLAgoraLiveUserInfo{"T", "Mac", "1000", "", "", ""});
    QVERIFY(engine != nullptr);

    Handler wall("wall", {"classcontrol"});
    // send goes through the live manager's message manager, the same one given the fake engine
    // above.
    wall.send("classcontrol", content, target);
    QCOMPARE(engine->sent.size(), 1);
    // The engine received the whole envelope as JSON text: content is carried unchanged, userId is
    // the target, and _msgId is the id the engine was given with the text.
    const QJsonObject sent = QJsonDocument::fromJson(engine->sent.first().toUtf8()).object();
    QCOMPARE(sent.value("content").toObject(), content);
    QCOMPARE(sent.value("userId").toInt(), target);
    QCOMPARE(sent.value("type").toString(), QString("classcontrol"));
    QCOMPARE(sent.value("_sender").toInt(), 1000);
    QCOMPARE(sent.value("_msgId").toString(), engine->sentIds.first());
}

// Relies on cleanup having dropped the engine that the previous test logged in.
void tst_KLAgoraLiveNotify::sendWithoutLoginSendsNothing()
{
    KLAgoraMessageManager* messages = KLAgoraLiveManager::instance().getMessageManager();
    QCOMPARE(messages->imEngineForTest(), nullptr);
    Handler wall("wall", {"classcontrol"});
    wall.send("classcontrol", {}, 0); // must simply do nothing
    // No fake engine exists: send neither reuses nor creates one when no one is logged in.
    QCOMPARE(FakeImEngine::alive, 0);
}

QTEST_GUILESS_MAIN(tst_KLAgoraLiveNotify)
#include "tst_klagoralivenotify.moc"
