#include "AgoraFakes.h"
#include "FloodClass.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLLogger.h"

#include "HYLiveEngineManager.h"
#include "HYLiveObject.h"
#include "IHYLiveEngine.h"

#include "AgoraAPI.h"
#include "LiveFixture.h"
#include "LiveService.h"
#include "LiveTestClient.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"
#include "WarningRecorder.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A member of the class leaves the signalling channel and joins it again as fast as its connection
// allows, over devcloud's live service in this process, to this member's real libChatLink and its
// stand-in: every change reaches this member, and its log takes them as counts, not a line each.
// In the media channel, to this member's real libStageLink, the program's own log (app.log) says when
// each member came, went and switched its microphone or camera, with a bounded few lines for a flood.

using namespace flood;

class tst_KLAgoraMembershipFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void membershipFloodIsCounted_data();
    void membershipFloodIsCounted();
    void mediaMembersAreInTheProgramsLog();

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

namespace {

// The lines of app.log, once what waits is written.
QStringList appLogLines(KLLogger& logger)
{
    logger.flush();
    QFile file(logger.getAppLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// Members come to the media channel, switch their microphone and camera, leave or drop out, and one
// then leaves and joins again as fast as its connection allows. The program's log, as its logger
// writes app.log, has a line for each of these, and for the flood at most 20 lines of the member every
// 10 s and lines that count the rest: together exactly what the engine reported of it.
void tst_KLAgoraMembershipFlood::mediaMembersAreInTheProgramsLog()
{
    constexpr int kFlood = 300;
    const QString mediaChannel = QStringLiteral("media-4712");
    QTemporaryDir logRoot;
    QVERIFY(logRoot.isValid());
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    logger->init(logRoot.path());

    m_service = LiveFixture::startService();
    QVERIFY(m_service);
    // What this member's program makes of every event is looked at here, not the service's limits on
    // the senders (their own suite): lifted, so each change of the flooder reaches this member.
    m_service->setEventLimit(LiveService::EventKind::Presence, 1000000, 1000000);
    m_service->setEventLimit(LiveService::EventKind::Mutes, 1000000, 1000000);
    qputenv("TOLVANE_LIVE_SERVICE", m_service->url().toString().toUtf8());

    HYLiveEngineManager::instance().setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    IHYLiveEngine* engine = HYLiveEngineManager::instance().getLiveEngine();
    QVERIFY(engine != nullptr);
    QHash<QString, int> reports; // by uid: joins, leaves and mute changes the engine reported
    QHash<QString, int> leaves;
    bool ownLeft = false;
    QStringList channelMessages;
    QObject context;
    connect(engine->object(), &HYLiveObject::onLiveJoinSuccess, &context, [&](const QString& uid) { ++reports[uid]; });
    connect(engine->object(), &HYLiveObject::onLiveUserLeave, &context, [&](const QString& uid) {
        if (uid.isEmpty()) {
            ownLeft = true;
        } else {
            ++reports[uid];
            ++leaves[uid];
        }
    });
    connect(engine->object(), &HYLiveObject::onLiveDeviceMute, &context,
            [&](const QString& uid, int, bool) { ++reports[uid]; });
    connect(engine->object(), &HYLiveObject::onLiveChannelMessage, &context,
            [&](const QString& message, const QString&) { channelMessages.append(message); });
    engine->setInitParams({LiveFixture::kAppId});
    engine->init();
    HYLiveJoinParams params;
    params.uid = kOwn;
    params.channel = mediaChannel;
    params.token = m_service->tokens().channelKey(LiveFixture::kAppId, mediaChannel, kOwn.toUInt(),
                                                  QDateTime::currentSecsSinceEpoch() + 3600);
    params.reserved = -1;
    engine->setJoinParams(params);
    engine->join();
    QTRY_COMPARE_WITH_TIMEOUT(reports.value(kOwn), 1, 15000);

    // The flooder's lines are bounded per 10 s from its first event on.
    QElapsedTimer flooding;
    flooding.start();
    // A student whose connection breaks, one who switches and leaves, and a quiet one.
    std::unique_ptr<LiveTestClient> dropping = LiveFixture::joined(*m_service, mediaChannel, 1002);
    std::unique_ptr<LiveTestClient> flooder = LiveFixture::joined(*m_service, mediaChannel, 1009);
    std::unique_ptr<LiveTestClient> quiet = LiveFixture::joined(*m_service, mediaChannel, 1003);
    QVERIFY(dropping && flooder && quiet);
    QTRY_VERIFY_WITH_TIMEOUT(reports.value("1002") == 1 && reports.value("1009") == 1 && reports.value("1003") == 1,
                             15000);
    flooder->send(liveproto::Kind::RtcMuteState, QJsonObject{{"audioMuted", true}, {"videoMuted", false}});
    flooder->send(liveproto::Kind::RtcMuteState, QJsonObject{{"audioMuted", true}, {"videoMuted", true}});
    flooder->send(liveproto::Kind::RtcLeave, QJsonObject());
    QCOMPARE(flooder->take(liveproto::Kind::RtcLeft).kind, liveproto::Kind::RtcLeft);
    dropping->close();
    QTRY_VERIFY_WITH_TIMEOUT(leaves.value("1002") == 1 && leaves.value("1009") == 1, 15000);

    for (int i = 0; i < kFlood; ++i) {
        flooder->send(liveproto::Kind::RtcJoin, LiveFixture::joinBody(*m_service, mediaChannel, 1009));
        flooder->send(liveproto::Kind::RtcLeave, QJsonObject());
    }
    // Every answer in: the service has relayed all of it before the quiet member's message.
    for (int i = 0; i < kFlood; ++i) {
        QCOMPARE(flooder->take(liveproto::Kind::RtcJoined, 30000).kind, liveproto::Kind::RtcJoined);
        QCOMPARE(flooder->take(liveproto::Kind::RtcLeft, 30000).kind, liveproto::Kind::RtcLeft);
    }
    quiet->send(liveproto::Kind::RtcStreamMessage, QJsonObject{{"streamId", 1}}, "after the flood");
    QTRY_VERIFY_WITH_TIMEOUT(channelMessages.contains("after the flood"), 30000);
    const qint64 floodMs = flooding.elapsed();
    engine->leave();
    QTRY_VERIFY_WITH_TIMEOUT(ownLeft, 15000);
    engine->release();
    qunsetenv("TOLVANE_LIVE_SERVICE");

    const QStringList log = appLogLines(*logger);
    logger->unInit();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::On);
    const auto has = [&log](const QString& text) { return !log.filter(text).isEmpty(); };
    const auto why = [&log] { return log.filter(QRegularExpression("uid: ?10\\d\\d\\b")).join('\n').toUtf8(); };
    QVERIFY2(has(" onUserJoined uid: 1002"), why().constData());
    QVERIFY2(has(" onUserJoined uid: 1003"), why().constData());
    QVERIFY2(has("onUserMuteAudio, uid:1009, muted:1"), why().constData());
    QVERIFY2(has("onUserMuteVideo, uid:1009, muted:1"), why().constData());
    QVERIFY2(has("onUserOffline uid: 1009 reason: 0"), why().constData());
    QVERIFY2(has("onUserOffline uid: 1002 reason: 1"), why().constData());

    // The flooder's lines: at most 20 in each 10 s the flood may have touched, and the rest counted.
    const QStringList lines = log.filter(QRegularExpression(
        "(onUserJoined uid: 1009$)|(onUserOffline uid: 1009 reason: )|(onUserMute(Audio|Video), uid:1009, )|"
        "(member 1009 had )"));
    const int intervals = int(floodMs / 10000) + 2;
    int eventLines = 0;
    qint64 counted = 0;
    const QRegularExpression count(
        "member 1009 had (\\d+) more joins, leaves and mute changes in 10 s than the 20 logged");
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = count.match(line);
        if (match.hasMatch())
            counted += match.captured(1).toLongLong();
        else
            ++eventLines;
    }
    QVERIFY2(
        eventLines <= 20 * intervals,
        qPrintable(QString("%1 lines in %2 ms: %3").arg(eventLines).arg(floodMs).arg(lines.mid(0, 30).join('\n'))));
    QVERIFY2(counted > 0, why().constData());
    QCOMPARE(eventLines + counted, qint64(reports.value("1009")));
}

QTEST_MAIN(tst_KLAgoraMembershipFlood)
#include "tst_klagoramembershipflood.moc"
