#include "DevcloudProcess.h"
#include "LongWait.h"

#include <QtTest>

#include <memory>

// Two processes' live-class control share a class through a devcloud process: every envelope travels
// on both paths (signalling channel and media data stream) and reaches the other's handlers once.

namespace {

const QString kApp = QStringLiteral("e2eagora1");
const QString kChannel = QStringLiteral("9002");
constexpr int kMessages = 5;
// Limits of the waits, scaled for sanitizer builds, which run several times slower on a loaded machine.
// Waited for through LongWait.h, which reports a wait that fails before Qt Test's 300 s for a test function
// run out.
constexpr int kWaitMs = 20000 * TOLVANE_WAIT_SCALE;

} // namespace

class tst_AgoraE2E : public QObject
{
    Q_OBJECT

private slots:
    void envelopesCrossBothPathsAndArriveOnce();
};

void tst_AgoraE2E::envelopesCrossBothPathsAndArriveOnce()
{
    DevcloudProcess devcloud(TOLVANE_DEVCLOUD_EXE);
    QVERIFY2(devcloud.waitForReady(), qPrintable(devcloud.process().output()));

    QProcessEnvironment env = devcloud.memberEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");

    // A teacher (role 0) and a student (role 1).
    const QStringList uids{"1000", "1001"};
    std::vector<std::unique_ptr<ChildProcess>> members;
    for (const QString& uid : uids) {
        QStringList args = devcloud.memberArguments(kApp, kChannel, uid);
        QVERIFY(!args.isEmpty());
        args << "--members" << uids.join(',');
        members.push_back(std::make_unique<ChildProcess>(TOLVANE_AGORACLIENT_EXE, args, env));
    }
    for (int i = 0; i < 2; ++i) {
        ChildProcess& me = *members[i];
        TOLVANE_TRY_VERIFY2(me.has("im-joined"), qPrintable(me.output()), kWaitMs);
        TOLVANE_TRY_VERIFY2(me.has("rtc-joined " + uids[1 - i]), qPrintable(me.output()), kWaitMs);
    }

    for (int i = 0; i < 2; ++i) {
        for (int n = 0; n < kMessages; ++n)
            members[i]->process().write(QString("send %1\n").arg(i * 100 + n).toUtf8());
    }
    for (int i = 0; i < 2; ++i) {
        ChildProcess& receiver = *members[1 - i];
        for (int n = 0; n < kMessages; ++n) {
            const int number = i * 100 + n;
            // Both copies arrived ...
            TOLVANE_TRY_VERIFY2(receiver.has(QString("sig-raw %1").arg(number)), qPrintable(receiver.output()),
                                kWaitMs);
            TOLVANE_TRY_VERIFY2(receiver.has(QString("stream-raw %1").arg(number)), qPrintable(receiver.output()),
                                kWaitMs);
        }
    }
    // ... and, after both copies of every message were in, each was dispatched exactly once.
    for (int i = 0; i < 2; ++i) {
        ChildProcess& receiver = *members[1 - i];
        for (int n = 0; n < kMessages; ++n) {
            const QString line = QString("rcv %1 %2").arg(uids[i]).arg(i * 100 + n);
            QVERIFY2(receiver.count(line) == 1, qPrintable(line + " in\n" + receiver.output()));
        }
        // Nobody dispatches its own messages.
        QVERIFY2(!members[i]->output().contains(QString("rcv %1 ").arg(uids[i])), qPrintable(members[i]->output()));
        QVERIFY2(!receiver.has("im-failed"), qPrintable(receiver.output()));
    }

    // Both are asked to quit at once, and each is waited for by its own exit: the event loop runs
    // meanwhile, so the output of both is read as it comes.
    for (auto& member : members)
        member->process().write("quit\n");
    for (auto& member : members) {
        QProcess& process = member->process();
        TOLVANE_TRY_VERIFY2(process.state() == QProcess::NotRunning, qPrintable(member->output()), kWaitMs);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(member->has("bye"), qPrintable(member->output()));
    }
}

QTEST_GUILESS_MAIN(tst_AgoraE2E)
#include "tst_agorae2e.moc"
