#include "AgoraFakes.h"
#include "FloodClass.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"

#include "AgoraAPI.h"
#include "LiveService.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"
#include "WarningRecorder.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// A member of the class floods it with hand-ups, by peer message to this member and by channel
// message, as fast as it can: over the real libChatLink, its stand-in and devcloud's live service in
// this process. The teacher's page turn still reaches this member, the service lets through no more
// than its limit and tells the flooder, and this member's log takes the flood as counts.

using namespace flood;

class tst_KLAgoraFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void floodingMemberHoldsUpNoPageTurn();

private:
    std::unique_ptr<LiveService> m_service;
    std::unique_ptr<KLAgoraMessageManager> m_manager;
    FakeMediaEngine m_media;
};

void tst_KLAgoraFlood::initTestCase()
{
    qunsetenv("TOLVANE_LIVE_SERVICE");
    KLAppConfig::instance()->getSelfInfo().uid = kOwn.toInt();
    setRoomMembers(kChannel, {kTeacher.toInt(), kOwn.toInt(), kFlooder.toInt()});
}

void tst_KLAgoraFlood::cleanup()
{
    if (m_manager) {
        m_manager->leaveClass();
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->imEngineForTest() == nullptr, 15000);
        m_manager.reset();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_service.reset();
    SignalingStandInSeam::setServiceUrl(std::string());
    KLAgoraTrafficLog::instance().setIntervalMs(KLAgoraTrafficLog::kIntervalMs);
}

void tst_KLAgoraFlood::floodingMemberHoldsUpNoPageTurn()
{
    constexpr int kFlood = 1000; // of each kind, as fast as the flooder's connection takes them
    m_service = std::make_unique<LiveService>(QByteArray("flood suite secret"));
    QVERIFY(m_service->listen(0));
    // The service's own limit; its clock stands still, so exactly its burst passes.
    m_service->setSendLimitClock([] { return qint64(1000); });
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
    KLAgoraTrafficLog::instance().discard();
    // One interval for the whole test, however slow the machine.
    KLAgoraTrafficLog::instance().setIntervalMs(3600 * 1000);

    m_manager = std::make_unique<KLAgoraMessageManager>();
    m_manager->setMediaEngineSource([this] { return &m_media; });
    QSignalSpy joined(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    m_manager->joinClass(kAppId,
                         m_service->tokens().signalingToken(kAppId, kOwn, QDateTime::currentSecsSinceEpoch() + 3600),
                         kChannel, {"Bo", "Mac", kOwn, "Debian 12", "", "3.4.3"});
    QVERIFY(joined.wait(10000));
    SignalingTestClient teacher(*m_service);
    SignalingTestClient flooder(*m_service);
    QVERIFY(teacher.loginAndWait(kTeacher) && teacher.joinAndWait(kChannel));
    QVERIFY(flooder.loginAndWait(kFlooder) && flooder.joinAndWait(kChannel));

    Recorder recorder;
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    const std::string handUp =
        KLAgoraEnvelope::build("classcontrol", R"({"contentType":"HandUp","userId":1009,"open":1})", 0, "", 1009)
            .toStdString();
    for (int i = 0; i < kFlood; ++i) {
        flooder.api().messageInstantSend(kOwn.toStdString(), 0, handUp, "peer " + std::to_string(i));
        flooder.api().messageChannelSend(kChannel.toStdString(), handUp, "channel " + std::to_string(i));
    }
    const auto say = [&](const QString& type, const QString& content, const QString& id) {
        teacher.api().messageChannelSend(
            kChannel.toStdString(), KLAgoraEnvelope::build(type, content, 0, id, 1000).toStdString(), id.toStdString());
    };
    say("pptcontrol", R"({"actionType":0,"pageId":2,"step":1})", "page");
    QTRY_VERIFY_WITH_TIMEOUT(recorder.got.contains("pptcontrol 1000 "), 30000);

    // Every send of the flooder is answered; those beyond the service's burst as failed.
    QVERIFY(flooder.probe().waitUntil(
        [&] {
            return flooder.probe().count("onMessageSendError") + flooder.probe().count("onMessageSendSuccess") ==
                   2 * kFlood;
        },
        60000));
    QCOMPARE(flooder.probe().count("onMessageSendError"), 2 * kFlood - m_service->sendBurst());
    QCOMPARE(m_service->messagesOverLimit(), quint64(2 * kFlood - m_service->sendBurst()));
    // Behind the flood on this member's connection: after it, all that passed has arrived.
    say("chatcontrol", R"({"text":"barrier"})", "barrier");
    QTRY_VERIFY_WITH_TIMEOUT(recorder.got.contains("chatcontrol 1000 barrier"), 30000);
    QCOMPARE(recorder.got.count("classcontrol 1009 HandUp"), m_service->sendBurst());

    // The log took the flood as counts: a line or two, not one per message.
    KLAgoraTrafficLog::instance().flush();
    const QStringList flooderLines = log.lines().filter("class messages of 1009 ");
    QCOMPARE(flooderLines.size(), 1);
    QVERIFY2(flooderLines.first().contains(QString("received classcontrol HandUp x%1 ").arg(m_service->sendBurst())),
             qPrintable(flooderLines.first()));
    qint64 bytes = 0;
    const QStringList logLines = log.lines();
    for (const QString& line : logLines)
        bytes += line.size();
    QVERIFY2(logLines.size() < 20 && bytes < 4096, qPrintable(logLines.join('\n')));
}

QTEST_MAIN(tst_KLAgoraFlood)
#include "tst_klagoraflood.moc"
