/*
 * Starts a devcloud process, launches two live client processes with the arguments and environment
 * it gives for each uid, and checks that each member joins the media channel, sees the other join,
 * receives the other's stream greeting and at least one rendered frame, and gets channel messages
 * from both members. Both are then told to quit and must exit normally after printing their last
 * line.
 */
#include "DevcloudProcess.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

const QString kApp = QStringLiteral("e2eapp1");
const QString kChannel = QStringLiteral("9001");

} // namespace

class tst_LiveE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoProcessesShareAClass();
};

void tst_LiveE2E::twoProcessesShareAClass()
{
    DevcloudProcess devcloud(TOLVANE_DEVCLOUD_EXE);
    QVERIFY2(devcloud.waitForReady(), qPrintable(devcloud.process().output()));

    QProcessEnvironment env = devcloud.memberEnvironment();

    // Exactly two uids: the loop below finds the other member as index 1 - i.
    const QStringList uids{"1000001", "1000010"};
    std::vector<std::unique_ptr<ChildProcess>> members;
    for (const QString& uid : uids) {
        const QStringList args = devcloud.memberArguments(kApp, kChannel, uid);
        QVERIFY(!args.isEmpty());
        members.push_back(std::make_unique<ChildProcess>(TOLVANE_LIVECLIENT_EXE, args, env));
    }

    for (int i = 0; i < 2; ++i) {
        ChildProcess& me = *members[i];
        const QString mine = uids[i];
        const QString other = uids[1 - i];
        // Every expectation waits up to 20 s, polling the member's collected output, since the
        // processes report asynchronously.
        QTRY_VERIFY2_WITH_TIMEOUT(me.has("rtc-joined " + mine), qPrintable(me.output()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(me.has("rtc-user-joined " + other), qPrintable(me.output()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(me.has("stream " + other + " hello from " + other + " to " + mine),
                                  qPrintable(me.output()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(me.output().contains(QRegularExpression("frame " + other + " \\d+x\\d+")),
                                  qPrintable(me.output()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(me.has("sig-message " + other + " hi from " + other), qPrintable(me.output()),
                                  20000);
        // The sender gets its own channel message back too.
        QTRY_VERIFY2_WITH_TIMEOUT(me.has("sig-message " + mine + " hi from " + mine), qPrintable(me.output()),
                                  20000);
        // Any output line containing "error" or "failed" fails the test, which covers rtc-error,
        // rtc-initialize-failed, sig-instance-failed and sig-login-failed.
        QVERIFY2(!me.output().contains("error") && !me.output().contains("failed"), qPrintable(me.output()));
    }

    for (auto& member : members) {
        // Each member is told to quit and awaited in turn; "bye" is printed only after the
        // client's event loop has ended and it has left both channels.
        member->process().write("quit\n");
        QVERIFY(member->process().waitForFinished(10000));
        QCOMPARE(member->process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(member->has("bye"), qPrintable(member->output()));
    }
}

QTEST_GUILESS_MAIN(tst_LiveE2E)
#include "tst_livee2e.moc"
