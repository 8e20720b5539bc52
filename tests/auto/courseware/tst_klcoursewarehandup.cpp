/*
 * Checks the order in which the courseware pane's hand-up action reaches the rest of the program,
 * and what the hand button and the event bus do around it. HandupProbe listens for EVT_SHOW_HANDUP
 * and, each time it arrives, records the payload, the number of messages sent so far, the room's
 * handUp flag and the settings key. Those records show which steps of onHandup had already
 * happened when the event went out. The other tests drive the same path from the button, from bus
 * events alone, and after the pane is destroyed.
 */
#include "KLCoursewareView.h"

#include "KLCoursewareToolDelegate.h"
#include "PaneFixture.h"

#include "KLAgoraEnvelope.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "MBEventDispatcher.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using namespace PaneFixture;

// What the rest of the program could see when the hand-up event arrived.
struct Seen
{
    bool payload = false;
    int messagesSent = 0;
    bool roomFlag = false;
    QString key;
};

// Subscribes for its whole lifetime and keeps one Seen per delivered event, in arrival order.
class HandupProbe
{
public:
    // The destructor removes the same member and object, so a probe on the stack leaves the bus
    // before its memory goes.
    HandupProbe() { MBEventDispatcher::instance()->addEventListener("EVT_SHOW_HANDUP", &HandupProbe::onEvent, this); }
    ~HandupProbe()
    {
        MBEventDispatcher::instance()->removeEventListener("EVT_SHOW_HANDUP", &HandupProbe::onEvent, this);
    }
    void onEvent(const QString&, const MBAny& payload)
    {
        Seen now;
        now.payload = payload.cast<bool>();
        // makePane clears signalling->sent, so this counts only messages from the test's own
        // actions.
        now.messagesSent = signalling->sent.size();
        now.roomFlag = KLAppConfig::instance()->getRoomInfo().handUp;
        now.key = KLConfig::getIniValue("class/handup").toString();
        seen.append(now);
    }
    // The tests expect exactly one entry for each onHandup call.
    QList<Seen> seen;
};

} // namespace

class tst_KLCoursewareHandup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handupInOrder_data();
    void handupInOrder();
    void handupButtonRaisesTheHand();
    void busEventSetsTheButtonOnly();
    void busEventOfAnotherPayloadIsIgnored();
    void destroyedPaneLeavesTheBus();

private:
    KLCoursewareView* makePane(int role);
    QPushButton* handupButton() const { return m_pane->findChild<QPushButton*>("btnHandup"); }

    std::unique_ptr<QTemporaryDir> m_appData;
    std::unique_ptr<KLCoursewareView> m_pane;
};

void tst_KLCoursewareHandup::initTestCase()
{
    // The folder and the class joined here as kStudent last for the whole run; each test only
    // rebuilds the pane.
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    prepareProcess(m_appData->path() + "/School/Student");
    QVERIFY(joinLiveClass(kStudent, "Sue"));
}

void tst_KLCoursewareHandup::init()
{
    // Each test starts with the room members set again and the hand-up key removed, so a key left
    // by one row never becomes the next row's oldKey.
    setRoomMembers(QStringLiteral("77"), {kTeacher, kStudent});
    KLConfig::removeIniValue("class/handup");
}

void tst_KLCoursewareHandup::cleanup()
{
    // The pane is dropped, then flushDeletes runs, before the next test's init.
    m_pane.reset();
    flushDeletes();
}

KLCoursewareView* tst_KLCoursewareHandup::makePane(int role)
{
    m_pane = openPane(role);
    // Cleared after openPane, so anything sent while the pane opened is not counted.
    signalling->sent.clear();
    return m_pane.get();
}

void tst_KLCoursewareHandup::handupInOrder_data()
{
    // before is the room flag and key state at the start; up is the argument passed to onHandup.
    // "raise again" checks that a repeated raise still sends and stores.
    QTest::addColumn<bool>("before");
    QTest::addColumn<bool>("up");
    QTest::newRow("raise") << false << true;
    QTest::newRow("lower") << true << false;
    QTest::newRow("raise again") << true << true;
}

void tst_KLCoursewareHandup::handupInOrder()
{
    QFETCH(bool, before);
    QFETCH(bool, up);
    // The room flag and the key both start at `before`. With before false the key stays removed
    // and reads back as an empty string, which is why oldKey is "".
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    room.handUp = before;
    KLAppConfig::instance()->setRoomInfo(room);
    const QString oldKey = before ? "TRUE" : "";
    if (before)
        KLConfig::setIniValue("class/handup", "TRUE");
    makePane(1);
    // Made after the pane, so it sees only the event raised by onHandup below.
    HandupProbe probe;

    m_pane->onHandup(up);

    // First the class is told, then the bus, then the room record, then the settings file.
    QCOMPARE(probe.seen.size(), 1);
    QCOMPARE(probe.seen.first().payload, up);
    // At dispatch the message is already out (count 1), but the room flag and key still hold their
    // old values.
    QCOMPARE(probe.seen.first().messagesSent, 1);
    QCOMPARE(probe.seen.first().roomFlag, before);
    QCOMPARE(probe.seen.first().key, oldKey);

    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().type, QString("classcontrol"));
    QCOMPARE(sent.first().target, 0);
    const QVariantMap content = sent.first().content;
    QCOMPARE(content.value("contentType").toString(), QString("HandUp"));
    QCOMPARE(content.value("userId").toInt(), kStudent);
    QCOMPARE(content.value("open").toInt(), up ? 1 : 0);
    // Exactly three fields: nothing else rides along with HandUp, userId and open.
    QCOMPARE(content.size(), 3);

    QCOMPARE(KLAppConfig::instance()->getRoomInfo().handUp, up);
    // Lowering stores "FALSE" rather than removing the key, so a lowered hand never reads as "".
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString(up ? "TRUE" : "FALSE"));
    // The pane's own listener set the button.
    QCOMPARE(handupButton()->isChecked(), up);
}

void tst_KLCoursewareHandup::handupButtonRaisesTheHand()
{
    makePane(1);
    QPushButton* button = handupButton();
    // With role 1 the hand button is visible in the pane.
    QVERIFY(button && button->isVisibleTo(m_pane.get()));
    // Each click toggles the button and goes through the same path as onHandup. The first click
    // raises (open 1, key TRUE); the second lowers (open 0, key FALSE, room flag false).
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(button->isChecked());
    QCOMPARE(sentEnvelopes().size(), 1);
    QCOMPARE(sentEnvelopes().first().content.value("open").toInt(), 1);
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString("TRUE"));

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isChecked());
    QCOMPARE(sentEnvelopes().size(), 2);
    QCOMPARE(sentEnvelopes().last().content.value("open").toInt(), 0);
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString("FALSE"));
    QVERIFY(!KLAppConfig::instance()->getRoomInfo().handUp);
}

void tst_KLCoursewareHandup::busEventSetsTheButtonOnly()
{
    makePane(1);
    // The tool bar's onHandup signal is spied on to show that bus events do not loop back into a
    // new hand-up request.
    QSignalSpy handups(m_pane->toolBar(), &KLCoursewareToolDelegate::onHandup);
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    QVERIFY(handupButton()->isChecked());
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(false));
    QVERIFY(!handupButton()->isChecked());
    // Neither told the class nor stored: only onHandup does that.
    QCOMPARE(handups.count(), 0);
    QVERIFY(signalling->sent.isEmpty());
    // The key removed in init is still absent, so it reads empty.
    QVERIFY(KLConfig::getIniValue("class/handup").toString().isEmpty());
}

void tst_KLCoursewareHandup::busEventOfAnotherPayloadIsIgnored()
{
    makePane(1);
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    // QTest fails the test if this exact warning is never printed, so the int payload must be
    // reported.
    QTest::ignoreMessage(QtWarningMsg, "EVT_SHOW_HANDUP ignored: its payload is not a bool");
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(0));
    // Still checked from the earlier true event: the int 0 payload never reached the button.
    QVERIFY(handupButton()->isChecked());
}

void tst_KLCoursewareHandup::destroyedPaneLeavesTheBus()
{
    makePane(1);
    m_pane.reset();
    // Would reach freed memory if the pane were still subscribed (the sanitizer build shows it).
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    // A new pane subscribes afresh and receives the event as usual.
    makePane(1);
    MBEventDispatcher::instance()->dispatchEvent("EVT_SHOW_HANDUP", MBAny(true));
    QVERIFY(handupButton()->isChecked());
}

QTEST_MAIN(tst_KLCoursewareHandup)
#include "tst_klcoursewarehandup.moc"
