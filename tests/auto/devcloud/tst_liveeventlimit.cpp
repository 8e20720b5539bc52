#include "LiveFixture.h"
#include "LiveTestClient.h"

#include "LiveService.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using liveproto::Kind;
using liveproto::LiveMessage;
using namespace LiveFixture;

// What a member's state makes the service tell the others (joins and leaves on either endpoint, mutes,
// audio levels) and its video frames pass the member's limit: a member that floods any of them reaches
// the others with no more than its limit, the teacher's page turn still comes, and the class learns the
// member's last state once its limit allows. What a legitimate member sends passes unheld.

namespace {

const QString kChannel = QStringLiteral("lesson");
const QString kTeacher = QStringLiteral("1000");
const QString kStudent = QStringLiteral("1001");
const QString kFlooder = QStringLiteral("1009");
constexpr quint32 kTeacherUid = 1000;
constexpr quint32 kStudentUid = 1001;
constexpr quint32 kFlooderUid = 1009;
const QByteArray kPageTurn(R"({"type":"pptcontrol","content":{"actionType":0,"pageId":2}})");

// What a flooding member sends over and over.
enum class Flood
{
    ChannelPresence, // signalling channel leave and join
    Logins,          // signalling logout, login and channel join
    MediaPresence,   // media leave and join
    Mutes,
    Levels,
};

enum class Legit
{
    SignalingDrop,     // its connection drops and it logs in and joins again
    SignalingReplaced, // it logs in again on a new connection while the old one is still open
    MediaDrop,         // its media connection drops and it joins again
    MuteClicks,
    Levels,
};

bool onMedia(Flood flood)
{
    return flood == Flood::MediaPresence || flood == Flood::Mutes || flood == Flood::Levels;
}

LiveService::EventKind eventKind(Flood flood)
{
    switch (flood) {
    case Flood::Mutes: return LiveService::EventKind::Mutes;
    case Flood::Levels: return LiveService::EventKind::AudioLevel;
    default: break;
    }
    return LiveService::EventKind::Presence;
}

struct Class
{
    std::unique_ptr<LiveTestClient> teacher;
    std::unique_ptr<LiveTestClient> student;
    std::unique_ptr<LiveTestClient> flooder;
};

Class enter(const LiveService& service, bool media)
{
    Class c;
    if (media) {
        c.teacher = joined(service, kChannel, kTeacherUid);
        c.student = joined(service, kChannel, kStudentUid);
        c.flooder = joined(service, kChannel, kFlooderUid);
    } else {
        c.teacher = inChannel(service, kTeacher, kChannel);
        c.student = inChannel(service, kStudent, kChannel);
        c.flooder = inChannel(service, kFlooder, kChannel);
    }
    return c;
}

// One step of a flood: the message, and the answer the flooder gets for it (Invalid: none).
struct Step
{
    Kind kind;
    QJsonObject body;
    Kind answer;
};

QJsonObject mutesBody(bool muted)
{
    return QJsonObject{{QStringLiteral("audioMuted"), muted}, {QStringLiteral("videoMuted"), muted}};
}

// One cycle of the flood: it leaves the flooder in the class, unmuted, at level 33.
std::vector<Step> cycle(const LiveService& service, Flood flood)
{
    const QJsonObject channel{{QStringLiteral("channel"), kChannel}};
    switch (flood) {
    case Flood::ChannelPresence:
        return {{Kind::SigChannelLeave, channel, Kind::SigChannelLeft},
                {Kind::SigChannelJoin, channel, Kind::SigChannelJoinResult}};
    case Flood::Logins:
        return {{Kind::SigLogout, QJsonObject(), Kind::SigLoggedOut},
                {Kind::SigLogin, loginBody(service, kFlooder), Kind::SigLoginResult},
                {Kind::SigChannelJoin, channel, Kind::SigChannelJoinResult}};
    case Flood::MediaPresence:
        return {{Kind::RtcLeave, QJsonObject(), Kind::RtcLeft},
                {Kind::RtcJoin, joinBody(service, kChannel, kFlooderUid), Kind::RtcJoined}};
    case Flood::Mutes:
        return {{Kind::RtcMuteState, mutesBody(true), Kind::Invalid},
                {Kind::RtcMuteState, mutesBody(false), Kind::Invalid}};
    case Flood::Levels: break;
    }
    return {{Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 200}}, Kind::Invalid},
            {Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 33}}, Kind::Invalid}};
}

// The step after the cycles that leaves the flooder in the other state: out, muted, at level 0.
Step otherState(Flood flood)
{
    const QJsonObject channel{{QStringLiteral("channel"), kChannel}};
    switch (flood) {
    case Flood::ChannelPresence: return {Kind::SigChannelLeave, channel, Kind::SigChannelLeft};
    case Flood::Logins: return {Kind::SigLogout, QJsonObject(), Kind::SigLoggedOut};
    case Flood::MediaPresence: return {Kind::RtcLeave, QJsonObject(), Kind::RtcLeft};
    case Flood::Mutes: return {Kind::RtcMuteState, mutesBody(true), Kind::Invalid};
    case Flood::Levels: break;
    }
    return {Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 0}}, Kind::Invalid};
}

// What a member has learnt of the flooder from the messages it got: the events of the flood's kind
// and the state they leave it in ("in"/"out", "muted"/"unmuted", "level N").
struct Seen
{
    QString presence; // "in"/"out", whatever the flood
    int events = 0;   // of the flood's kind
    QString last;
    QList<QByteArray> texts; // of channel and stream messages
};

// Takes what client has received, in order, into seen.
void absorb(LiveTestClient& client, Flood flood, Seen& seen)
{
    const QList<Kind> kinds = client.pendingKinds();
    for (const Kind kind : kinds) {
        const LiveMessage message = client.take(kind);
        const QJsonObject& body = message.body;
        if (kind == Kind::SigChannelMessage || kind == Kind::RtcStreamMessage) {
            const QByteArray text = kind == Kind::RtcStreamMessage
                                        ? message.payload
                                        : body.value(QStringLiteral("message")).toString().toUtf8();
            seen.texts.append(text);
            continue;
        }
        const bool fromFlooder = kind == Kind::SigChannelUserJoined || kind == Kind::SigChannelUserLeaved
                                     ? body.value(QStringLiteral("account")).toString() == kFlooder
                                     : uidOf(message) == kFlooderUid;
        if (!fromFlooder)
            continue;
        const bool presenceFlood =
            flood == Flood::ChannelPresence || flood == Flood::Logins || flood == Flood::MediaPresence;
        switch (kind) {
        case Kind::SigChannelUserJoined:
        case Kind::RtcUserJoined:
            seen.presence = QStringLiteral("in");
            if (!presenceFlood)
                continue;
            seen.last = seen.presence;
            break;
        case Kind::SigChannelUserLeaved:
        case Kind::RtcUserOffline:
            seen.presence = QStringLiteral("out");
            if (!presenceFlood)
                continue;
            seen.last = seen.presence;
            break;
        case Kind::RtcUserMuteState:
            if (flood != Flood::Mutes)
                continue;
            seen.last =
                body.value(QStringLiteral("audioMuted")).toBool() ? QStringLiteral("muted") : QStringLiteral("unmuted");
            break;
        case Kind::RtcAudioLevel:
            seen.last = QStringLiteral("level %1").arg(body.value(QStringLiteral("level")).toInt());
            break;
        default: continue;
        }
        ++seen.events;
    }
}

QString finalState(Flood flood, bool state)
{
    switch (flood) {
    case Flood::Mutes: return state ? QStringLiteral("unmuted") : QStringLiteral("muted");
    case Flood::Levels: return state ? QStringLiteral("level 33") : QStringLiteral("level 0");
    default: break;
    }
    return state ? QStringLiteral("in") : QStringLiteral("out");
}

void sendPageTurn(LiveTestClient& teacher, bool media)
{
    if (media) {
        teacher.send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, kPageTurn);
    } else {
        teacher.send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), kChannel},
                                                       {QStringLiteral("messageId"), QStringLiteral("page")},
                                                       {QStringLiteral("message"), QString::fromUtf8(kPageTurn)}});
    }
}

// What a media client makes of the presence and mute notices of one uid, as the media stand-in does:
// a join adds the member unmuted, a leave removes it, a mute state counts only for a member present.
struct Observed
{
    bool present = true;
    bool audioMuted = false;
    bool videoMuted = false;

    void absorb(LiveTestClient& client, quint32 uid)
    {
        const QList<Kind> kinds = client.pendingKinds();
        for (const Kind kind : kinds) {
            const LiveMessage message = client.take(kind);
            if (uidOf(message) != qint64(uid))
                continue;
            if (kind == Kind::RtcUserJoined && !present) {
                present = true;
                audioMuted = videoMuted = false;
            } else if (kind == Kind::RtcUserOffline) {
                present = false;
            } else if (kind == Kind::RtcUserMuteState && present) {
                audioMuted = message.body.value(QStringLiteral("audioMuted")).toBool();
                videoMuted = message.body.value(QStringLiteral("videoMuted")).toBool();
            }
        }
    }
    QString text() const
    {
        if (!present)
            return QStringLiteral("out");
        return QStringLiteral("in, audio %1, video %2")
            .arg(audioMuted ? QStringLiteral("muted") : QStringLiteral("open"),
                 videoMuted ? QStringLiteral("muted") : QStringLiteral("open"));
    }
};

// How a member ends a flood with its last state, audio open and video muted.
enum class LastState
{
    JoinWithMutes,    // a join that carries the mutes
    JoinThenMute,     // a join with both muted, then a mute state
    AudioMuteChange,  // a mute state that opens the audio
    VideoMuteChange,  // a mute state that mutes the video
    LeaveThenJoin,    // a leave, then a join that carries the mutes
};

} // namespace

Q_DECLARE_METATYPE(Flood)
Q_DECLARE_METATYPE(LastState)
Q_DECLARE_METATYPE(Legit)

class tst_LiveEventLimit : public QObject
{
    Q_OBJECT

private slots:
    void floodPassesItsLimitAndTheClassLearnsTheLastState_data();
    void floodPassesItsLimitAndTheClassLearnsTheLastState();
    void legitimateMemberPassesUnheld_data();
    void legitimateMemberPassesUnheld();
    void wholeClassReenteringPassesUnheld_data();
    void wholeClassReenteringPassesUnheld();
    void framesBeyondTheLimitAreDropped();
    void cameraPacePassesTheFrameLimit();
    void othersEndOnTheLastStateAfterAFlood_data();
    void othersEndOnTheLastStateAfterAFlood();
    void newerLoginKeepsItsPlaceAfterAFlood();
    void restartedClassHearsEveryMicrophone();
};

void tst_LiveEventLimit::floodPassesItsLimitAndTheClassLearnsTheLastState_data()
{
    QTest::addColumn<Flood>("flood");
    QTest::addColumn<bool>("state");
    QTest::newRow("channel joins and leaves, ending in") << Flood::ChannelPresence << true;
    QTest::newRow("channel joins and leaves, ending out") << Flood::ChannelPresence << false;
    QTest::newRow("logouts and logins, ending in") << Flood::Logins << true;
    QTest::newRow("logouts and logins, ending out") << Flood::Logins << false;
    QTest::newRow("media joins and leaves, ending in") << Flood::MediaPresence << true;
    QTest::newRow("media joins and leaves, ending out") << Flood::MediaPresence << false;
    QTest::newRow("mute states, ending unmuted") << Flood::Mutes << true;
    QTest::newRow("mute states, ending muted") << Flood::Mutes << false;
    QTest::newRow("audio levels, ending 33") << Flood::Levels << true;
    QTest::newRow("audio levels, ending 0") << Flood::Levels << false;
}

void tst_LiveEventLimit::floodPassesItsLimitAndTheClassLearnsTheLastState()
{
    QFETCH(Flood, flood);
    QFETCH(bool, state);
    constexpr int kBurst = 6;
    constexpr int kPerSecond = 10;
    constexpr int kCycles = 300;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    service->setEventLimit(eventKind(flood), kPerSecond, kBurst);
    const bool media = onMedia(flood);
    Class c = enter(*service, media);
    QVERIFY(c.teacher && c.student && c.flooder);
    // The flooder's own entry took one of its joins.
    const int burstLeft = eventKind(flood) == LiveService::EventKind::Presence ? kBurst - 1 : kBurst;
    // Both have heard of the flooder coming in; the flood is counted from there.
    Seen teacher;
    Seen student;
    QTRY_COMPARE((absorb(*c.teacher, flood, teacher), teacher.presence), QStringLiteral("in"));
    QTRY_COMPARE((absorb(*c.student, flood, student), student.presence), QStringLiteral("in"));
    teacher = student = Seen();

    // The flood and the teacher's page turn are on their way together.
    const std::vector<Step> steps = cycle(*service, flood);
    std::vector<Step> sent;
    for (int i = 0; i < kCycles; ++i)
        sent.insert(sent.end(), steps.begin(), steps.end());
    if (!state)
        sent.push_back(otherState(flood));
    for (const Step& step : sent)
        c.flooder->send(step.kind, step.body);
    sendPageTurn(*c.teacher, media);

    // Everything the flood made the service send the student has reached it: the flood's steps are
    // answered, or the flooder's own stream message after them has come (it is in the channel then).
    const Kind lastAnswer = sent.back().answer;
    if (lastAnswer != Kind::Invalid) {
        const auto answers =
            std::count_if(sent.begin(), sent.end(), [&](const Step& step) { return step.answer == lastAnswer; });
        QTRY_COMPARE_WITH_TIMEOUT(c.flooder->count(lastAnswer), int(answers), 30000);
    } else {
        c.flooder->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "flood over");
        QTRY_VERIFY_WITH_TIMEOUT((absorb(*c.student, flood, student), student.texts.contains("flood over")), 30000);
    }
    // And an answer to the student, or the teacher's next stream message, comes after all the service
    // sent the student before, the page turn too.
    if (media) {
        c.teacher->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "after");
        QTRY_VERIFY_WITH_TIMEOUT((absorb(*c.student, flood, student), student.texts.contains("after")), 30000);
    } else {
        QCOMPARE(c.teacher->take(Kind::SigSendResult, 30000).kind, Kind::SigSendResult);
        c.student->send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), kTeacher}});
        QCOMPARE(c.student->take(Kind::SigUserAttrAll).kind, Kind::SigUserAttrAll);
    }
    absorb(*c.student, flood, student);
    QVERIFY(student.texts.contains(kPageTurn));
    // Of the flood, only the burst: the clock stood still.
    QCOMPARE(student.events, burstLeft);
    QVERIFY(service->eventsHeld() > 0);

    // Once the limit allows, every other member learns where the flooder ended.
    nowMs += 1000;
    QTRY_COMPARE_WITH_TIMEOUT((absorb(*c.student, flood, student), student.last), finalState(flood, state), 10000);
    QTRY_COMPARE_WITH_TIMEOUT((absorb(*c.teacher, flood, teacher), teacher.last), finalState(flood, state), 10000);
    // The held states in between were skipped, not queued: one more event at most.
    QVERIFY2(student.events <= burstLeft + 1, qPrintable(QString::number(student.events)));
    QVERIFY(teacher.events <= burstLeft + 1);
}

// A legitimate member's busiest sending, on a clock that moves at the member's own pace: all of it
// reaches the teacher, none of it held.
void tst_LiveEventLimit::legitimateMemberPassesUnheld_data()
{
    QTest::addColumn<Legit>("legit");
    QTest::addColumn<int>("changes");
    QTest::addColumn<int>("gapMs");
    // A network that fails again and again: the media client tries to join again every 500 ms.
    QTest::newRow("signalling network drop and re-entry, every 500 ms") << Legit::SignalingDrop << 20 << 500;
    QTest::newRow("login replacing an older connection, every 500 ms") << Legit::SignalingReplaced << 20 << 500;
    QTest::newRow("media network drop and re-entry, every 500 ms") << Legit::MediaDrop << 20 << 500;
    QTest::newRow("mute clicks every 200 ms") << Legit::MuteClicks << 40 << 200;
    // The media client's pace.
    QTest::newRow("audio levels every 200 ms for a minute") << Legit::Levels << 300 << 200;
}

void tst_LiveEventLimit::legitimateMemberPassesUnheld()
{
    QFETCH(Legit, legit);
    QFETCH(int, changes);
    QFETCH(int, gapMs);
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    const bool media = legit == Legit::MediaDrop || legit == Legit::MuteClicks || legit == Legit::Levels;
    const Flood flood = legit == Legit::MuteClicks ? Flood::Mutes
                        : legit == Legit::Levels   ? Flood::Levels
                        : media                    ? Flood::MediaPresence
                                                   : Flood::ChannelPresence;
    Class c = enter(*service, media);
    QVERIFY(c.teacher && c.student && c.flooder);
    Seen teacher;
    QTRY_COMPARE((absorb(*c.teacher, flood, teacher), teacher.presence), QStringLiteral("in"));
    teacher = Seen();
    std::unique_ptr<LiveTestClient> older;
    const std::vector<Step> steps = cycle(*service, flood);

    for (int i = 0; i < changes; ++i) {
        nowMs += gapMs;
        switch (legit) {
        case Legit::SignalingDrop:
            QCOMPARE(service->dropSignalingAccount(kFlooder), 1);
            QTRY_COMPARE_WITH_TIMEOUT((absorb(*c.teacher, flood, teacher), teacher.last), QStringLiteral("out"), 10000);
            c.flooder = inChannel(*service, kFlooder, kChannel);
            break;
        case Legit::SignalingReplaced:
            // The older connection stays open until the service has logged it out.
            older = std::move(c.flooder);
            c.flooder = inChannel(*service, kFlooder, kChannel);
            break;
        case Legit::MediaDrop:
            c.flooder.reset();
            QTRY_COMPARE_WITH_TIMEOUT((absorb(*c.teacher, flood, teacher), teacher.last), QStringLiteral("out"), 10000);
            c.flooder = joined(*service, kChannel, kFlooderUid);
            break;
        case Legit::MuteClicks:
        case Legit::Levels: {
            const Step& step = steps[size_t(i % 2)];
            c.flooder->send(step.kind, step.body);
            break;
        }
        }
        QVERIFY(c.flooder);
        const int perChange = (legit == Legit::MuteClicks || legit == Legit::Levels) ? 1 : 2;
        // Each change is seen before the clock moves on.
        QTRY_COMPARE_WITH_TIMEOUT((absorb(*c.teacher, flood, teacher), teacher.events), (i + 1) * perChange, 10000);
    }
    QCOMPARE(teacher.last, finalState(flood, true));
    QCOMPARE(service->eventsHeld(), quint64(0));
}

// A class of twelve whose network came back at once: every student leaves and joins again on both
// endpoints, and the teacher hears all of it at once.
void tst_LiveEventLimit::wholeClassReenteringPassesUnheld_data()
{
    QTest::addColumn<bool>("media");
    QTest::newRow("signalling") << false;
    QTest::newRow("media") << true;
}

void tst_LiveEventLimit::wholeClassReenteringPassesUnheld()
{
    QFETCH(bool, media);
    constexpr int kStudents = 12;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    auto enterAs = [&](quint32 uid) {
        return media ? joined(*service, kChannel, uid) : inChannel(*service, QString::number(uid), kChannel);
    };
    auto teacher = enterAs(kTeacherUid);
    QVERIFY(teacher);
    std::vector<std::unique_ptr<LiveTestClient>> students;
    for (int i = 0; i < kStudents; ++i) {
        students.push_back(enterAs(kStudentUid + quint32(i)));
        QVERIFY(students.back());
    }
    const Kind joinedKind = media ? Kind::RtcUserJoined : Kind::SigChannelUserJoined;
    const Kind leftKind = media ? Kind::RtcUserOffline : Kind::SigChannelUserLeaved;
    QTRY_COMPARE(teacher->count(joinedKind), kStudents);
    teacher->clear();

    // Their connections drop together, and they come back together.
    for (auto& student : students)
        student.reset();
    QTRY_COMPARE_WITH_TIMEOUT(teacher->count(leftKind), kStudents, 10000);
    for (int i = 0; i < kStudents; ++i) {
        students[size_t(i)] = enterAs(kStudentUid + quint32(i));
        QVERIFY(students[size_t(i)]);
    }
    QTRY_COMPARE_WITH_TIMEOUT(teacher->count(joinedKind), kStudents, 10000);
    QCOMPARE(service->eventsHeld(), quint64(0));
}

void tst_LiveEventLimit::framesBeyondTheLimitAreDropped()
{
    constexpr int kBurst = 8;
    constexpr int kPerSecond = 5;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    service->setEventLimit(LiveService::EventKind::VideoFrame, kPerSecond, kBurst);
    Class c = enter(*service, true);
    QVERIFY(c.teacher && c.student && c.flooder);
    for (int i = 0; i < 200; ++i)
        c.flooder->send(Kind::RtcVideoFrame, frameBody(16, 16), framePlanes(16, 16, char(i)));
    QVERIFY(barrier(*c.flooder, *c.student));
    QCOMPARE(c.student->count(Kind::RtcVideoFrame), kBurst);
    QCOMPARE(service->framesOverLimit(), quint64(200 - kBurst));
    // A second later the rate has refilled that many.
    nowMs += 1000;
    for (int i = 0; i < 20; ++i)
        c.flooder->send(Kind::RtcVideoFrame, frameBody(16, 16), framePlanes(16, 16, char(i)));
    QVERIFY(barrier(*c.flooder, *c.student));
    QCOMPARE(c.student->count(Kind::RtcVideoFrame), kBurst + kPerSecond);
    // Another member's frames have their own limit.
    c.student->clear();
    c.teacher->send(Kind::RtcVideoFrame, frameBody(16, 16), framePlanes(16, 16, 't'));
    QCOMPARE(uidOf(c.student->take(Kind::RtcVideoFrame)), qint64(kTeacherUid));
}

// A camera's 15 frames a second, for ten seconds of the service's clock, all relayed.
void tst_LiveEventLimit::cameraPacePassesTheFrameLimit()
{
    constexpr int kFrames = 150;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    service->setSendLimitClock([&nowMs] { return nowMs; });
    Class c = enter(*service, true);
    QVERIFY(c.teacher && c.student);
    for (int i = 0; i < kFrames; ++i) {
        nowMs = 5000 + qint64(i) * 1000 / 15;
        c.teacher->send(Kind::RtcVideoFrame, frameBody(32, 18), framePlanes(32, 18, char(i)));
        QCOMPARE(c.student->take(Kind::RtcVideoFrame).payload, framePlanes(32, 18, char(i)));
    }
    QCOMPARE(service->framesOverLimit(), quint64(0));
}

void tst_LiveEventLimit::othersEndOnTheLastStateAfterAFlood_data()
{
    QTest::addColumn<LastState>("last");
    QTest::addColumn<bool>("newConnection"); // the last state comes on a second connection of the uid
    QTest::addColumn<bool>("realClock");
    QTest::newRow("join with mutes, same connection") << LastState::JoinWithMutes << false << false;
    QTest::newRow("join with mutes, new connection") << LastState::JoinWithMutes << true << false;
    QTest::newRow("join then mute state, same connection") << LastState::JoinThenMute << false << false;
    QTest::newRow("join then mute state, new connection") << LastState::JoinThenMute << true << false;
    QTest::newRow("audio mute change, same connection") << LastState::AudioMuteChange << false << false;
    QTest::newRow("audio mute change, new connection") << LastState::AudioMuteChange << true << false;
    QTest::newRow("video mute change, same connection") << LastState::VideoMuteChange << false << false;
    QTest::newRow("video mute change, new connection") << LastState::VideoMuteChange << true << false;
    QTest::newRow("leave then join, same connection") << LastState::LeaveThenJoin << false << false;
    QTest::newRow("leave then join, new connection") << LastState::LeaveThenJoin << true << false;
    QTest::newRow("real clock: join then mute state, new connection") << LastState::JoinThenMute << true << true;
}

// A member floods leaves, joins, mute changes and levels on one media connection, ending with both
// muted; then it sets its last state (audio open, video muted), on the same connection or on a second
// one of the same uid. Once the limits allow, every other member holds that last state, and keeps it.
void tst_LiveEventLimit::othersEndOnTheLastStateAfterAFlood()
{
    QFETCH(LastState, last);
    QFETCH(bool, newConnection);
    QFETCH(bool, realClock);
    constexpr int kCycles = 200;
    auto service = startService();
    QVERIFY(service);
    qint64 nowMs = 5000;
    QElapsedTimer clock;
    clock.start();
    if (!realClock)
        service->setSendLimitClock([&nowMs] { return nowMs; });
    Class c = enter(*service, true);
    QVERIFY(c.teacher && c.student && c.flooder);
    Observed teacher;
    Observed student;
    // Connected before the flood, so its messages reach the service while it still reads the flood.
    std::unique_ptr<LiveTestClient> second;
    if (newConnection) {
        second = std::make_unique<LiveTestClient>();
        QVERIFY(second->open(QUrl(service->url().toString() + QStringLiteral("/rtc"))));
    }

    for (int i = 0; i < (realClock ? 100000 : kCycles); ++i) {
        if (realClock && clock.elapsed() > 3000)
            break;
        if (realClock && i % 200 == 0)
            QCoreApplication::processEvents();
        const bool muted = i % 2 == 0;
        c.flooder->send(Kind::RtcLeave, QJsonObject());
        c.flooder->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, !muted, muted));
        c.flooder->send(Kind::RtcMuteState, mutesBody(muted));
        c.flooder->send(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), i % 256}});
    }
    c.flooder->send(Kind::RtcMuteState, mutesBody(true));

    const QJsonObject lastMutes{{QStringLiteral("audioMuted"), false}, {QStringLiteral("videoMuted"), true}};
    LiveTestClient* member = newConnection ? second.get() : c.flooder.get();
    switch (last) {
    case LastState::JoinWithMutes:
        if (!newConnection)
            member->send(Kind::RtcLeave, QJsonObject());
        member->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, false, true));
        break;
    case LastState::JoinThenMute:
        if (!newConnection)
            member->send(Kind::RtcLeave, QJsonObject());
        member->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, true, true));
        member->send(Kind::RtcMuteState, lastMutes);
        break;
    case LastState::AudioMuteChange:
    case LastState::VideoMuteChange: {
        const bool audioFirst = last == LastState::VideoMuteChange;
        if (newConnection)
            member->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, !audioFirst, audioFirst));
        // The member was muted both ways, or joined with one of them changed already.
        member->send(Kind::RtcMuteState, lastMutes);
        break;
    }
    case LastState::LeaveThenJoin:
        if (newConnection)
            member->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, true, true));
        member->send(Kind::RtcLeave, QJsonObject());
        member->send(Kind::RtcJoin, joinBody(*service, kChannel, kFlooderUid, false, true));
        break;
    }
    // The member's own connection is served to the end: its last message has been taken.
    member->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, "last");
    QTRY_VERIFY_WITH_TIMEOUT(c.student->count(Kind::RtcStreamMessage) > 0, 30000);

    // The limits refill a second at a time; the others learn the last state, and keep it.
    const QString expected = QStringLiteral("in, audio open, video muted");
    const bool learnt = QTest::qWaitFor(
        [&] {
            nowMs += 250;
            teacher.absorb(*c.teacher, kFlooderUid);
            student.absorb(*c.student, kFlooderUid);
            return teacher.text() == expected && student.text() == expected;
        },
        30000);
    QVERIFY2(learnt, qPrintable(teacher.text() + QStringLiteral(" / ") + student.text() + QStringLiteral(" member closed %1 flooder closed %2 errors %3").arg(member->isClosed()).arg(c.flooder->isClosed()).arg(member->count(Kind::Error))));
    // Ten more seconds of the limits' clock: nothing held is left to come after it.
    for (int i = 0; i < 10; ++i) {
        nowMs += 1000;
        QVERIFY(barrier(*c.teacher, *c.student));
        QVERIFY(barrier(*c.student, *c.teacher));
    }
    teacher.absorb(*c.teacher, kFlooderUid);
    student.absorb(*c.student, kFlooderUid);
    QCOMPARE(teacher.text(), expected);
    QCOMPARE(student.text(), expected);
    QVERIFY(member->isClosed() == false);
}

// A member floods logouts, logins and channel joins on one signalling connection, ending logged out,
// then logs in on a second connection; the first sends one more login, as a flood the service reads late
// does. The second connection keeps its login, and the first is closed at the second's login.
void tst_LiveEventLimit::newerLoginKeepsItsPlaceAfterAFlood()
{
    auto service = startService();
    QVERIFY(service);
    Class c = enter(*service, false);
    QVERIFY(c.teacher && c.student && c.flooder);

    const std::vector<Step> steps = cycle(*service, Flood::Logins);
    for (int i = 0; i < 100; ++i) {
        for (const Step& step : steps)
            c.flooder->send(step.kind, step.body);
    }
    c.flooder->send(Kind::SigLogout, QJsonObject());
    QTRY_COMPARE_WITH_TIMEOUT(c.flooder->count(Kind::SigLoggedOut), 101, 30000);

    auto second = inChannel(*service, kFlooder, kChannel);
    QVERIFY(second);
    c.flooder->send(Kind::SigLogin, loginBody(*service, kFlooder));
    QVERIFY(c.flooder->waitClosed(30000));
    QCOMPARE(c.flooder->count(Kind::SigLoginResult), 100);

    second->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), kChannel},
                                                   {QStringLiteral("messageId"), QStringLiteral("m")},
                                                   {QStringLiteral("message"), QStringLiteral("still here")}});
    QCOMPARE(c.teacher->take(Kind::SigChannelMessage, 30000).body.value(QStringLiteral("message")).toString(),
             QStringLiteral("still here"));
    QCOMPARE(second->count(Kind::SigLoggedOut), 0);
    QVERIFY(!second->isClosed());
}

// Ten students whose programs end and start again at once: each joins with its microphone muted and
// opens it; every student hears every other's microphone open, as the media stand-in tracks it (the
// members its join was answered with, then joins, leaves and mute states).
void tst_LiveEventLimit::restartedClassHearsEveryMicrophone()
{
    constexpr int kStudents = 10;
    auto service = startService();
    QVERIFY(service);
    auto teacher = joined(*service, kChannel, kTeacherUid);
    QVERIFY(teacher);
    std::vector<std::unique_ptr<LiveTestClient>> students(kStudents);
    for (int round = 0; round < 2; ++round) {
        // All at once: every connection goes, then every student comes back.
        for (auto& student : students)
            student.reset();
        for (int i = 0; i < kStudents; ++i) {
            students[size_t(i)] = std::make_unique<LiveTestClient>();
            QVERIFY(students[size_t(i)]->open(QUrl(service->url().toString() + QStringLiteral("/rtc"))));
        }
        for (int i = 0; i < kStudents; ++i)
            students[size_t(i)]->send(Kind::RtcJoin, joinBody(*service, kChannel, kStudentUid + quint32(i), true, true));
        // What each knows of the others: uid -> microphone open.
        std::vector<QMap<qint64, bool>> known(kStudents);
        for (int i = 0; i < kStudents; ++i) {
            const LiveMessage joinedMessage = students[size_t(i)]->take(Kind::RtcJoined, 30000);
            QCOMPARE(joinedMessage.kind, Kind::RtcJoined);
            for (const QJsonValue& value : joinedMessage.body.value(QStringLiteral("members")).toArray()) {
                const QJsonObject m = value.toObject();
                known[size_t(i)].insert(qint64(m.value(QStringLiteral("uid")).toDouble()),
                                        !m.value(QStringLiteral("audioMuted")).toBool());
            }
            students[size_t(i)]->send(Kind::RtcMuteState, QJsonObject{{QStringLiteral("audioMuted"), false},
                                                                      {QStringLiteral("videoMuted"), true}});
        }
        auto absorbAll = [&] {
            for (int i = 0; i < kStudents; ++i) {
                LiveTestClient& client = *students[size_t(i)];
                const QList<Kind> kinds = client.pendingKinds();
                for (const Kind kind : kinds) {
                    const LiveMessage message = client.take(kind);
                    const qint64 uid = uidOf(message);
                    if (kind == Kind::RtcUserJoined && !known[size_t(i)].contains(uid))
                        known[size_t(i)].insert(uid, true);
                    else if (kind == Kind::RtcUserOffline)
                        known[size_t(i)].remove(uid);
                    else if (kind == Kind::RtcUserMuteState && known[size_t(i)].contains(uid))
                        known[size_t(i)][uid] = !message.body.value(QStringLiteral("audioMuted")).toBool();
                }
            }
            for (int i = 0; i < kStudents; ++i) {
                for (int j = 0; j < kStudents; ++j) {
                    if (i != j && !known[size_t(i)].value(kStudentUid + j, false))
                        return false;
                }
            }
            return true;
        };
        QVERIFY2(QTest::qWaitFor(absorbAll, 30000), qPrintable(QStringLiteral("round %1").arg(round)));
    }
}

QTEST_GUILESS_MAIN(tst_LiveEventLimit)
#include "tst_liveeventlimit.moc"
