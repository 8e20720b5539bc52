#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"

#include "IHYLiveMessageEngine.h"
#include "RtcEngine.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QtTest>

using MediaTestKit::callTexts;

namespace {

const QString kChannel = QStringLiteral("messages");
// 3000000000 exceeds 2147483647, so this uid only fits the unsigned type;
// messageArrivesWithItsSender checks that it comes back as the text "3000000000".
constexpr quint32 kTeacherUid = 3000000000u;
constexpr quint32 kStudentUid = 2002;

// One member of the class: an engine set up and joined through the live service.
struct Member
{
    // recorder is built from engine.object() in the initializer list; this works because engine is
    // declared before recorder and so is constructed first. The join parameters are only filled
    // here; nothing joins until join() is called.
    Member(MediaTestKit::LiveServiceFixture& live, quint32 uid) : recorder(engine.object()), uid(uid)
    {
        engine.setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
        engine.init();
        params.uid = QString::number(uid);
        params.channel = kChannel;
        params.token = live.channelKey(kChannel, uid);
        params.reserved = -1;
    }
    // The engine's threads report volumes to the recorder as they like: they stop before the recorder,
    // which is otherwise destroyed first, goes (a report queued to it as it went was once left behind,
    // leaked at exit).
    ~Member() { engine.release(); }

    bool join()
    {
        // The recorder size is taken before joining so waitFor skips earlier signals; on a rejoin,
        // the first join's onLiveJoinSuccess must not satisfy the wait.
        const int from = recorder.size();
        engine.setJoinParams(params);
        engine.join();
        return recorder.waitFor(
                   "onLiveJoinSuccess",
                   [this](const MediaSignalRecorder::Signal& s) { return s.args.at(0).toString() == params.uid; },
                   from) >= 0;
    }

    // Waits until other is in the channel as this member sees it.
    bool sees(const Member& other)
    {
        // No start index is given, so a join this member reported before the call still counts.
        return recorder.waitFor("onLiveJoinSuccess", [&](const MediaSignalRecorder::Signal& s) {
            return s.args.at(0).toString() == other.params.uid;
        }) >= 0;
    }

    // The declaration order is a rule: engine before recorder, because the recorder's constructor
    // takes engine.object().
    RtcEngine engine;
    MediaSignalRecorder recorder;
    quint32 uid;
    HYLiveJoinParams params;
};

} // namespace

// Text over the data stream between two members of one channel.
class tst_RtcMessageEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void messageArrivesWithItsSender_data();
    void messageArrivesWithItsSender();
    void everyAcceptedJoinOpensANewStream();
    void refusedSendIsReportedAndLogged();
    void directMessageGoesToTheChannel();

private:
    std::unique_ptr<MediaTestKit::LiveServiceFixture> m_live;
    std::unique_ptr<Member> m_teacher;
    std::unique_ptr<Member> m_student;
};

void tst_RtcMessageEngine::init()
{
    RtcStandInSeam::reset();
    m_live = std::make_unique<MediaTestKit::LiveServiceFixture>();
    QVERIFY(m_live->isListening());
    m_teacher = std::make_unique<Member>(*m_live, kTeacherUid);
    m_student = std::make_unique<Member>(*m_live, kStudentUid);
    QVERIFY(m_teacher->join());
    QVERIFY(m_student->join());
    // Both directions are awaited, so every test starts with each side already knowing the other.
    QVERIFY(m_student->sees(*m_teacher));
    QVERIFY(m_teacher->sees(*m_student));
}

void tst_RtcMessageEngine::cleanup()
{
    // The members go before the service they joined through.
    m_student.reset();
    m_teacher.reset();
    m_live.reset();
    RtcStandInSeam::reset();
}

void tst_RtcMessageEngine::messageArrivesWithItsSender_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << "hello class";
    QTest::newRow("chinese") << QString::fromUtf8("同学们好，请打开第三页");
    QTest::newRow("json envelope")
        << R"({"type":"classcontrol","content":"{\"contentType\":\"HandUp\"}","_msgId":"7"})";
}

void tst_RtcMessageEngine::messageArrivesWithItsSender()
{
    QFETCH(QString, text);
    IHYLiveMessageEngine* messenger = m_teacher->engine.getMessageEngine();
    QVERIFY(messenger != nullptr);
    // The message id plays no part in what arrives: the student gets only the text and the
    // sender's uid as text.
    QVERIFY(messenger->sendGroupMessage(text, QStringLiteral("msg-1")));
    const int received = m_student->recorder.waitFor("onLiveChannelMessage");
    QVERIFY(received >= 0);
    QCOMPARE(m_student->recorder.signalList().at(received).args, (QVariantList{text, QString::number(kTeacherUid)}));
    // The data stream reaches the others, not the sender.
    QCOMPARE(m_teacher->recorder.count("onLiveChannelMessage"), 0);
}

void tst_RtcMessageEngine::everyAcceptedJoinOpensANewStream()
{
    // Recording starts after init's joins, so the exact single call expected below can only come
    // from the rejoin.
    RtcStandInSeam::recordCalls(true);
    const int beforeRejoin = m_student->recorder.size();
    m_teacher->engine.leave();
    QVERIFY(m_teacher->join());
    QVERIFY(m_student->recorder.waitFor(
                "onLiveJoinSuccess",
                [](const MediaSignalRecorder::Signal& s) {
                    return s.args.at(0).toString() == QString::number(kTeacherUid);
                },
                beforeRejoin) >= 0);
    QCOMPARE(callTexts(m_teacher->engine.rtcEngine(), {"createDataStream"}),
             QStringList{"createDataStream(true, true)"});
    const int from = m_student->recorder.size();
    QVERIFY(m_teacher->engine.getMessageEngine()->sendGroupMessage(QStringLiteral("after rejoin"), QString()));
    const int received = m_student->recorder.waitFor("onLiveChannelMessage", nullptr, from);
    QVERIFY(received >= 0);
    QCOMPARE(m_student->recorder.signalList().at(received).args.at(0).toString(), QStringLiteral("after rejoin"));
}

void tst_RtcMessageEngine::refusedSendIsReportedAndLogged()
{
    RtcStandInSeam::refuseCall(nullptr, "sendStreamMessage", -12);
    MediaTestKit::MessageCapture capture;
    QVERIFY(!m_teacher->engine.getMessageEngine()->sendGroupMessage(QStringLiteral("too often"), QStringLiteral("m")));
    QCOMPARE(
        capture.containing(QStringLiteral("sendStreamMessage error: errCode:-12, streaId:1 sendMsg:too often")).size(),
        1);
}

void tst_RtcMessageEngine::directMessageGoesToTheChannel()
{
    RtcStandInSeam::recordCalls(true);
    // The recorded call shows the direct message goes out on stream 1 with only its text and no
    // target uid, and the student receives it as a channel message.
    QVERIFY(m_teacher->engine.getMessageEngine()->sendC2CMessage(QString::number(kStudentUid), QStringLiteral("to you"),
                                                                 QStringLiteral("m-2")));
    QCOMPARE(callTexts(m_teacher->engine.rtcEngine(), {"sendStreamMessage"}),
             QStringList{"sendStreamMessage(1, to you)"});
    QVERIFY(m_student->recorder.waitFor("onLiveChannelMessage") >= 0);
}

QTEST_GUILESS_MAIN(tst_RtcMessageEngine)
#include "tst_rtcmessageengine.moc"
