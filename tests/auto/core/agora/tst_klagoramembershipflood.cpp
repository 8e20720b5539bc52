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
#include "LiveTestClient.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"
#include "WarningRecorder.h"

#include <QDateTime>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// A member of the class leaves the signalling channel and joins it again as fast as its connection
// allows, over devcloud's live service in this process, to this member's real libChatLink and its
// stand-in: every change reaches this member, and its log takes them as counts, not a line each.

using namespace flood;

class tst_KLAgoraMembershipFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void membershipFloodIsCounted_data();
    void membershipFloodIsCounted();

private:
    // The service, this member logged in and in the class's channel, its log counted in one interval.
    bool startClass();

    std::unique_ptr<LiveService> m_service;
    std::unique_ptr<KLAgoraMessageManager> m_manager;
    FakeMediaEngine m_media;
};

void tst_KLAgoraMembershipFlood::initTestCase()
{
    qunsetenv("TOLVANE_LIVE_SERVICE");
    // The service in this process logs each join and leave itself, up to its bound (its own suite looks at
    // those lines); what counts here is the client's log.
    QLoggingCategory::setFilterRules(QStringLiteral("tolvane.devcloud.live.info=false"));
    KLAppConfig::instance()->getSelfInfo().uid = kOwn.toInt();
    setRoomMembers(kChannel, {kTeacher.toInt(), kOwn.toInt(), kFlooder.toInt()});
}

void tst_KLAgoraMembershipFlood::cleanup()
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

bool tst_KLAgoraMembershipFlood::startClass()
{
    m_service = std::make_unique<LiveService>(QByteArray("flood suite secret"));
    if (!m_service->listen(0))
        return false;
    // What this member's program makes of every event is looked at here, not the service's limit on
    // its sender (its own suite): lifted, so each join and leave of the flooder reaches this member.
    m_service->setEventLimit(LiveService::EventKind::Presence, 1000000, 1000000);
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
    return joined.wait(10000);
}

void tst_KLAgoraMembershipFlood::membershipFloodIsCounted_data()
{
    QTest::addColumn<bool>("endsInTheChannel");
    QTest::newRow("leaves and joins ending joined") << true;
    QTest::newRow("leaves and joins ending left") << false;
}

// A member leaves the signalling channel and joins it again as fast as its connection allows: every
// change reaches this member, and its log takes them as counts.
void tst_KLAgoraMembershipFlood::membershipFloodIsCounted()
{
    QFETCH(bool, endsInTheChannel);
    constexpr int kFlood = 500;
    QVERIFY(startClass());
    SignalingTestClient teacher(*m_service);
    QVERIFY(teacher.loginAndWait(kTeacher) && teacher.joinAndWait(kChannel));
    // A client of its own making, not the stand-in, which would wait for each answer.
    LiveTestClient flooder;
    QVERIFY(flooder.open(QUrl(m_service->url().toString() + "/signaling")));
    flooder.send(liveproto::Kind::SigLogin,
                 QJsonObject{{"appId", kAppId},
                             {"account", kFlooder},
                             {"token", m_service->tokens().signalingToken(kAppId, kFlooder,
                                                                          QDateTime::currentSecsSinceEpoch() + 3600)}});
    QVERIFY(flooder.take(liveproto::Kind::SigLoginResult).body.value("ok").toBool());
    const QJsonObject inLesson{{"channel", kChannel}};
    flooder.send(liveproto::Kind::SigChannelJoin, inLesson);
    QVERIFY(flooder.take(liveproto::Kind::SigChannelJoinResult).body.value("ok").toBool());

    Recorder recorder;
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    for (int i = 0; i < kFlood; ++i) {
        flooder.send(liveproto::Kind::SigChannelLeave, inLesson);
        flooder.send(liveproto::Kind::SigChannelJoin, inLesson);
    }
    if (!endsInTheChannel)
        flooder.send(liveproto::Kind::SigChannelLeave, inLesson);
    const int leaves = endsInTheChannel ? kFlood : kFlood + 1;
    // Every answer in: the service has sent this member all of the flood before the teacher's message.
    for (int i = 0; i < leaves; ++i)
        QCOMPARE(flooder.take(liveproto::Kind::SigChannelLeft, 30000).kind, liveproto::Kind::SigChannelLeft);
    for (int i = 0; i < kFlood; ++i) {
        QCOMPARE(flooder.take(liveproto::Kind::SigChannelJoinResult, 30000).kind,
                 liveproto::Kind::SigChannelJoinResult);
    }
    const std::string channel = kChannel.toStdString();
    const std::string barrier =
        KLAgoraEnvelope::build("chatcontrol", R"({"text":"barrier"})", 0, "barrier", 1000).toStdString();
    teacher.api().messageChannelSend(channel, barrier, "barrier");
    QTRY_VERIFY_WITH_TIMEOUT(recorder.got.contains("chatcontrol 1000 barrier"), 30000);

    const QStringList during = log.lines().filter(QRegularExpression("\\b1009\\b"));
    QVERIFY2(during.isEmpty(), qPrintable(during.mid(0, 3).join('\n')));
    KLAgoraTrafficLog::instance().flush();
    const QStringList flooderLines = log.lines().filter("class messages of 1009 ");
    QCOMPARE(flooderLines.size(), 1);
    QVERIFY2(
        flooderLines.first().endsWith(QString(": joined the signalling channel x%1; left the signalling channel x%2")
                                          .arg(kFlood + 1) // its first join too
                                          .arg(leaves)),
        qPrintable(flooderLines.first()));
    QVERIFY2(log.lines().size() < 20, qPrintable(log.lines().mid(0, 20).join('\n')));
}

QTEST_MAIN(tst_KLAgoraMembershipFlood)
#include "tst_klagoramembershipflood.moc"
