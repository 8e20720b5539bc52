#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"

#include "RtcEngine.h"
#include "RtcEventHandler.h"

#include "LiveService.h"
#include "LiveTestClient.h"
#include "RtcStandInSeam.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using liveproto::Kind;

namespace {

const QString kChannel = QStringLiteral("flood");
constexpr quint32 kOwnUid = 1000;
constexpr quint32 kFlooderUid = 1009;
constexpr quint32 kQuietUid = 1001;
// Reports of each kind the flooder sends, as fast as its connection takes them.
constexpr int kFlood = 600;
// Lines the engine may write about the flooder whatever it sends within 10 s: 20 of its events, and
// one that counts the rest.
constexpr int kFewLines = 21;

enum class Flood
{
    JoinsEndingJoined,
    JoinsEndingLeft,
    AudioMutes,
    VideoMutes,
    AudioLevels,
};

} // namespace

Q_DECLARE_METATYPE(Flood)

// A member of the class floods it over devcloud's live service, in this process, with what it does in
// the media channel: it leaves and joins again, switches its microphone or camera, or reports its
// audio level, as fast as its connection allows. This member's engine reports each change it sees
// and writes a bounded number of log lines for them, and what it reports last is what the flooder did last.
class tst_RtcMemberFlood : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void engineReportsTheLastStateAndLogsABoundedFew_data();
    void engineReportsTheLastStateAndLogsABoundedFew();

private:
    std::unique_ptr<LiveTestClient> joinedClient(quint32 uid);
    QJsonObject joinBody(quint32 uid) const;
    // A data-stream message of `from`, seen by this member: everything the service relayed before it
    // from the flooder has been reported too.
    bool barrier(LiveTestClient& from, const QByteArray& text);

    std::unique_ptr<MediaTestKit::LiveServiceFixture> m_live;
    std::unique_ptr<RtcEngine> m_engine;
    std::unique_ptr<MediaSignalRecorder> m_recorder;
};

void tst_RtcMemberFlood::init()
{
    RtcStandInSeam::reset();
    m_live = std::make_unique<MediaTestKit::LiveServiceFixture>();
    // What this member's engine makes of every event is looked at here, not the service's limit on its
    // sender (its own suite): lifted, so each event the flooder makes reaches this member.
    for (LiveService::EventKind kind : {LiveService::EventKind::Presence, LiveService::EventKind::Mutes,
                                        LiveService::EventKind::AudioLevel, LiveService::EventKind::VideoFrame})
        m_live->service().setEventLimit(kind, 1000000, 1000000);
    QVERIFY(m_live->isListening());
    m_engine = std::make_unique<RtcEngine>();
    // The engine's lines about a member are bounded per 10 s; the flood is one interval however long a
    // slow machine takes for it.
    m_engine->eventHandler()->memberEventLog().setClock([] { return qint64(1000); });
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    m_engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    m_engine->init();
    HYLiveJoinParams params;
    params.uid = QString::number(kOwnUid);
    params.channel = kChannel;
    params.token = m_live->channelKey(kChannel, kOwnUid);
    params.reserved = -1;
    m_engine->setJoinParams(params);
    m_engine->join();
    QVERIFY(m_recorder->waitFor("onLiveJoinSuccess") >= 0);
}

void tst_RtcMemberFlood::cleanup()
{
    // The engine first: it reports levels from its own thread until it goes.
    m_engine.reset();
    m_recorder.reset();
    m_live.reset();
    RtcStandInSeam::reset();
}

QJsonObject tst_RtcMemberFlood::joinBody(quint32 uid) const
{
    return QJsonObject{{"appId", MediaTestKit::kAppId},
                       {"channel", kChannel},
                       {"key", m_live->channelKey(kChannel, uid)},
                       {"uid", qint64(uid)},
                       {"audioMuted", false},
                       {"videoMuted", false},
                       {"rejoin", false}};
}

std::unique_ptr<LiveTestClient> tst_RtcMemberFlood::joinedClient(quint32 uid)
{
    auto client = std::make_unique<LiveTestClient>();
    if (!client->open(QUrl(m_live->service().url().toString() + QStringLiteral("/rtc"))))
        return nullptr;
    client->send(Kind::RtcJoin, joinBody(uid));
    if (client->take(Kind::RtcJoined).kind != Kind::RtcJoined)
        return nullptr;
    return client;
}

bool tst_RtcMemberFlood::barrier(LiveTestClient& from, const QByteArray& text)
{
    const int seen = m_recorder->size();
    from.send(Kind::RtcStreamMessage, QJsonObject{{"streamId", 1}}, text);
    return m_recorder->waitFor(
               "onLiveChannelMessage",
               [&](const MediaSignalRecorder::Signal& s) { return s.args.at(0).toString() == QLatin1String(text); },
               seen, 60000) >= 0;
}

void tst_RtcMemberFlood::engineReportsTheLastStateAndLogsABoundedFew_data()
{
    QTest::addColumn<Flood>("flood");
    QTest::addColumn<QString>("last"); // the last report about the flooder, as MediaSignalRecorder writes it

    const QString uid = QString::number(kFlooderUid);
    QTest::newRow("leaves and joins ending joined")
        << Flood::JoinsEndingJoined << QString(R"(onLiveJoinSuccess("%1"))").arg(uid);
    QTest::newRow("leaves and joins ending left")
        << Flood::JoinsEndingLeft << QString(R"(onLiveUserLeave("%1"))").arg(uid);
    QTest::newRow("microphone switches ending muted")
        << Flood::AudioMutes << QString(R"(onLiveDeviceMute("%1", 1, true))").arg(uid);
    QTest::newRow("camera switches ending off")
        << Flood::VideoMutes << QString(R"(onLiveDeviceMute("%1", 3, true))").arg(uid);
    // Levels are reported at the engine's own pace, the last one the flooder sent among them.
    QTest::newRow("audio levels") << Flood::AudioLevels << QString(R"(onLiveVolumeChange("%1", 100))").arg(uid);
}

void tst_RtcMemberFlood::engineReportsTheLastStateAndLogsABoundedFew()
{
    QFETCH(Flood, flood);
    QFETCH(QString, last);

    std::unique_ptr<LiveTestClient> quiet = joinedClient(kQuietUid);
    std::unique_ptr<LiveTestClient> flooder = joinedClient(kFlooderUid);
    QVERIFY(quiet && flooder);
    const QString flooderText = QString::number(kFlooderUid);
    QVERIFY(m_recorder->waitFor("onLiveJoinSuccess", [&](const MediaSignalRecorder::Signal& s) {
        return s.args.at(0).toString() == flooderText;
    }) >= 0);

    // The service in this process logs each join, leave and mute change itself, up to its bound (its own
    // suite looks at those lines); what counts here is the engine's log.
    QLoggingCategory::setFilterRules(QStringLiteral("tolvane.devcloud.live.info=false"));
    const MediaTestKit::MessageCapture log;
    const int from = m_recorder->size();
    switch (flood) {
    case Flood::JoinsEndingJoined:
    case Flood::JoinsEndingLeft: {
        const int leaves = flood == Flood::JoinsEndingLeft ? kFlood + 1 : kFlood;
        for (int i = 0; i < kFlood; ++i) {
            flooder->send(Kind::RtcLeave, QJsonObject());
            flooder->send(Kind::RtcJoin, joinBody(kFlooderUid));
        }
        if (flood == Flood::JoinsEndingLeft)
            flooder->send(Kind::RtcLeave, QJsonObject());
        // Every answer in: the service has relayed all of it before the quiet member's barrier.
        for (int i = 0; i < leaves; ++i)
            QCOMPARE(flooder->take(Kind::RtcLeft, 30000).kind, Kind::RtcLeft);
        for (int i = 0; i < kFlood; ++i)
            QCOMPARE(flooder->take(Kind::RtcJoined, 30000).kind, Kind::RtcJoined);
        QVERIFY(barrier(*quiet, "after the joins"));
        break;
    }
    case Flood::AudioMutes:
    case Flood::VideoMutes: {
        const bool audio = flood == Flood::AudioMutes;
        for (int i = 0; i <= 2 * kFlood; ++i) {
            const bool muted = i % 2 == 0;
            flooder->send(Kind::RtcMuteState,
                          QJsonObject{{"audioMuted", audio && muted}, {"videoMuted", !audio && muted}});
        }
        QVERIFY(barrier(*flooder, "after the switches"));
        break;
    }
    case Flood::AudioLevels:
        for (int i = 0; i <= 2 * kFlood; ++i)
            flooder->send(Kind::RtcAudioLevel, QJsonObject{{"level", i == 2 * kFlood ? 255 : i % 255}});
        QVERIFY(barrier(*flooder, "after the levels"));
        // Past the barrier, the next report carries the last level.
        QVERIFY(m_recorder->waitFor(
                    "onLiveVolumeChange",
                    [&](const MediaSignalRecorder::Signal& s) { return s.args.at(0).toString() == flooderText; },
                    m_recorder->size(), 30000) >= 0);
        break;
    }

    QVector<MediaSignalRecorder::Signal> about;
    for (const MediaSignalRecorder::Signal& signal : m_recorder->named(QByteArray(), from)) {
        // Levels come at the engine's own pace whatever the flooder does; only their row looks at them.
        const bool level = signal.name == "onLiveVolumeChange";
        if (!signal.args.isEmpty() && signal.args.at(0).toString() == flooderText &&
            signal.name != "onLiveChannelMessage" && level == (flood == Flood::AudioLevels))
            about.append(signal);
    }
    QVERIFY(!about.isEmpty());
    QCOMPARE(MediaSignalRecorder::text(about.last()), last);
    if (flood != Flood::AudioLevels) {
        // Each change the flooder made is reported: the engine drops none of them.
        QVERIFY2(about.size() >= kFlood, qPrintable(QString::number(about.size())));
    }
    // Leaving the channel writes the count of what was left out.
    m_engine->leave();
    QVERIFY(m_recorder->waitFor("onLiveUserLeave", [](const MediaSignalRecorder::Signal& s) {
        return s.args.at(0).toString().isEmpty();
    }) >= 0);
    const QStringList lines = log.messages().filter(QRegularExpression(QString("\\b%1\\b").arg(kFlooderUid)));
    QVERIFY2(lines.size() <= kFewLines,
             qPrintable(QString("%1 lines, as %2").arg(lines.size()).arg(lines.mid(0, 3).join(" | "))));
    if (flood != Flood::AudioLevels) {
        QVERIFY2(!lines.filter(QString("member %1 had ").arg(kFlooderUid)).isEmpty(), qPrintable(lines.join(" | ")));
    }
}

QTEST_GUILESS_MAIN(tst_RtcMemberFlood)
#include "tst_rtcmemberflood.moc"
