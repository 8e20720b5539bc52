#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kApp = QStringLiteral("e2eapp1");
const QString kChannel = QStringLiteral("9001");

// One child process whose standard output is collected line by line.
class Child
{
public:
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env = {})
    {
        m_process.setProgram(program);
        m_process.setArguments(args);
        if (!env.isEmpty()) {
            m_process.setProcessEnvironment(env);
        }
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this]() {
            m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        });
        m_process.start();
    }
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    bool has(const QString& line) const { return m_output.split('\n').contains(line); }
    QString output() const { return m_output; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_output;
};

// Runs devcloud once to print a token or key from the same data folder.
QString printed(const QString& dataDir, const QString& option, const QString& value)
{
    QProcess p;
    p.start(TOLVANE_DEVCLOUD_EXE, {"--data-dir", dataDir, option, value});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class tst_LiveE2E : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void twoProcessesShareAClass();
};

void tst_LiveE2E::twoProcessesShareAClass()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    Child devcloud(TOLVANE_DEVCLOUD_EXE, {"--live-port", "0", "--data-dir", data.path()});
    const QRegularExpression liveLine("live service: (ws://127\\.0\\.0\\.1:\\d+)");
    QTRY_VERIFY_WITH_TIMEOUT(liveLine.match(devcloud.output()).hasMatch(), 15000);
    const QString url = liveLine.match(devcloud.output()).captured(1);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOLVANE_LIVE_SERVICE", url);

    const QStringList uids{"1000001", "1000010"};
    std::vector<std::unique_ptr<Child>> members;
    for (const QString& uid : uids) {
        const QString key = printed(data.path(), "--print-channel-key", kApp + ':' + kChannel + ':' + uid);
        const QString token = printed(data.path(), "--print-signaling-token", kApp + ':' + uid);
        QVERIFY(!key.isEmpty());
        QVERIFY(!token.isEmpty());
        members.push_back(std::make_unique<Child>(
            TOLVANE_LIVECLIENT_EXE,
            QStringList{"--app", kApp, "--channel", kChannel, "--uid", uid, "--key", key, "--token", token}, env));
    }

    for (int i = 0; i < 2; ++i) {
        Child& me = *members[i];
        const QString mine = uids[i];
        const QString other = uids[1 - i];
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
        QVERIFY2(!me.output().contains("error") && !me.output().contains("failed"), qPrintable(me.output()));
    }

    for (auto& member : members) {
        member->process().write("quit\n");
        QVERIFY(member->process().waitForFinished(10000));
        QCOMPARE(member->process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(member->has("bye"), qPrintable(member->output()));
    }
}

QTEST_GUILESS_MAIN(tst_LiveE2E)
#include "tst_livee2e.moc"
