// The staff log pull through the chat windows, end to end on the fake upload worker: "getlog" from
// staff, the participant's upload, "returnLogUrl" to the asker alone and the address on the asker's
// window; and what a hostile peer's commands and addresses achieve (nothing).
#include "KLChatView.h"

#include "KLChatInfo.h"
#include "support/ChatSupport.h"

#include "AgoraFakes.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLUploadWorker.h"

#include <QComboBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// The uids the tests use: kTeacher, kAmy and kBob are the only members in the room list
// initTestCase sets, kStaff and kOtherStaff are uids whose getlog the client obeys and whose
// windows ask for logs, and kOutsider's getlog is ignored, as hostileGetlog's rows expect.
constexpr int kTeacher = 1000;
constexpr int kAmy = 1001;
constexpr int kBob = 1009;
constexpr int kStaff = 2003;
constexpr int kOtherStaff = 2011;
constexpr int kOutsider = 2001;
// The default logBucketUrl that init loads; an address is shown only if it lies under this, and
// currentLogUrl builds the expected answer on it.
const QString kBucket = QStringLiteral("https://logs.example.test");

// Worker the uploader gets from the factory set in initTestCase: it records the file and remote
// name and does nothing on start, so an upload stays running until the test calls succeed(), and
// stop reports failure for the recorded file.
class FakeWorker : public KLUploadWorker
{
public:
    void setUploadNode(const QString&) override {}
    void setFileName(const QString& value) override { file = value; }
    void setEndPoint(const QString&) override {}
    void setBucketName(const QString&) override {}
    void setRemoteName(const QString& value) override { remote = value; }
    void start() override {}
    void stop() override { emit onUploadFailed(file); }

    // Finishes the upload at a moment the test chooses, reporting the recorded file and remote
    // name with an empty third argument.
    void succeed() { emit onUploadSuccess(file, remote, QString()); }

    QString file, remote;
};

// The describeSent form of the answer Amy's client sends, e.g. answerFor(2003, u) gives cmdcontrol
// 1001->2003 with u as logurl and type returnLogUrl; tests compare sent() against it string for
// string.
QString answerFor(int asker, const QString& url)
{
    return QStringLiteral(R"(cmdcontrol %1->%2 {"logurl":"%3","type":"returnLogUrl"})").arg(kAmy).arg(asker).arg(url);
}

// The lines a window's list shows, in the "other: text" form chatLines gives.
QStringList lines(KLChatView* view)
{
    return chatLines(view->findChild<QListView*>("listView"));
}

// Every message that passed the Qt handler since init cleared it; captureLog appends and then
// forwards to the handler that was installed before, so output still reaches the console.
QStringList logLines;
QtMessageHandler previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    previousHandler(type, context, message);
}

} // namespace

class tst_KLChatLogPull : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void staffPullsAParticipantsLog();
    void answerGoesToEachAskerOnceThenForgotten();
    void hostileGetlog_data();
    void hostileGetlog();
    void returnLogUrl_data();
    void returnLogUrl();
    void oneAnswerPerQuestion();
    void commandTextShowsUnderTheSameRule_data();
    void commandTextShowsUnderTheSameRule();

private:
    // Sets the own uid before building, because the window keeps the uid it was built with.
    std::unique_ptr<KLChatView> makeView(int ownUid);
    // The engine's outgoing messages as text with the shown sender, e.g. cmdcontrol 2003->1001
    // followed by the JSON.
    QStringList sent() const;
    void receive(const QString& type, const QJsonObject& content, int sender, int target);
    QString currentLogUrl() const;
    // Null both when fewer workers were made than index+1 and when the uploader has deleted that
    // worker, since entries are QPointers; callers check with QVERIFY.
    FakeWorker* worker(int index) const { return index < m_workers.size() ? m_workers.at(index).data() : nullptr; }

    QTemporaryDir m_data;
    QTemporaryDir m_logs;
    QPointer<FakeImEngine> m_im;
    // Every worker the factory made, in order of creation; entries turn null once a worker is
    // deleted, which cleanup uses to find the one still running.
    QList<QPointer<FakeWorker>> m_workers;
};

void tst_KLChatLogPull::initTestCase()
{
    QVERIFY(m_data.isValid() && m_logs.isValid());
    // The application name is set before the logger's init, which runs later in this function.
    QCoreApplication::setApplicationName(QStringLiteral("Student"));
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    room.users = {chatMember(kTeacher, "Teacher"), chatMember(kAmy, "Amy"), chatMember(kBob, "Bob")};
    KLAppConfig::instance()->setRoomInfo(room);

    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    // Installed once for the whole run; init clears logLines so each test reads only its own
    // messages.
    previousHandler = qInstallMessageHandler(captureLog);
    // Every upload the uploader starts gets a FakeWorker, so nothing leaves the process and each
    // upload waits for succeed().
    logger->uploader()->setWorkerFactory([this] {
        auto* fake = new FakeWorker;
        m_workers << fake;
        return fake;
    });
    logger->init(m_logs.path());
    // Name and id make the "Amy-137" part of the address currentLogUrl expects.
    logger->setupUserName(QStringLiteral("Amy"));
    logger->setupUserID(QStringLiteral("137"));

    QVERIFY(joinChatClass(&m_im, "Amy", kAmy, room.channel));
}

void tst_KLChatLogPull::init()
{
    // Reloaded before each test because returnLogUrl replaces the deploy config with a bucket
    // alone; the three keys give the upload bucket, its endpoint and the bucket addresses must lie
    // under.
    KLDeployConfig::loadFromJson(QJsonObject{
        {"ossDefaultBucket", "log-bucket"}, {"ossDefaultEndPoint", "oss.example.test"}, {"logBucketUrl", kBucket}});
    m_im->sent.clear();
    // Cleared only after cleanup finished every upload, so no worker from an earlier test is still
    // running.
    m_workers.clear();
    logLines.clear();
}

void tst_KLChatLogPull::cleanup()
{
    // Every upload a test started is finished, so none answers into the next test.
    while (KLLogger::instance()->uploader()->isUploading()) {
        // Picks the first worker still alive: finished ones have turned null.
        auto running =
            std::find_if(m_workers.begin(), m_workers.end(), [](const QPointer<FakeWorker>& w) { return !w.isNull(); });
        // Still uploading with no live worker would loop for ever, so the test fails here instead.
        QVERIFY(running != m_workers.end());
        (*running)->succeed();
        // Waits until that worker is gone or nothing uploads; a queued request may then start a
        // new worker, which the next round finishes.
        QTRY_VERIFY(running->isNull() || !KLLogger::instance()->uploader()->isUploading());
    }
    // The views were local to each test and are destroyed by now, so any handler left registered
    // belongs to a window that did not remove its own.
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), 0);
}

std::unique_ptr<KLChatView> tst_KLChatLogPull::makeView(int ownUid)
{
    setChatSelf(ownUid);
    return std::make_unique<KLChatView>(nullptr);
}

QStringList tst_KLChatLogPull::sent() const
{
    return describeSent(*m_im, EnvelopeSender::Shown);
}

void tst_KLChatLogPull::receive(const QString& type, const QJsonObject& content, int sender, int target)
{
    receiveChatMessage(m_im, type, content, sender, target);
}

QString tst_KLChatLogPull::currentLogUrl() const
{
    // With a log folder named F this gives kBucket + "/tolvane-log/Amy-137/F.zip".
    return kBucket + QStringLiteral("/tolvane-log/Amy-137/") +
           QFileInfo(KLLogger::instance()->getLogFolder()).fileName() + QStringLiteral(".zip");
}

void tst_KLChatLogPull::staffPullsAParticipantsLog()
{
    // Two clients in one process: the window keeps the own uid it was built with.
    std::unique_ptr<KLChatView> staff = makeView(kStaff);
    std::unique_ptr<KLChatView> amy = makeView(kAmy);

    // Staff choose Amy and press the log button.
    setChatSelf(kStaff);
    // Index 1 is Amy, as the expected 2003->1001 below shows.
    staff->findChild<QComboBox*>("cmbLog")->setCurrentIndex(1);
    QTest::mouseClick(staff->findChild<QPushButton*>("btnLog"), Qt::LeftButton);
    QCOMPARE(sent(), QStringList{QStringLiteral(R"(cmdcontrol 2003->1001 {"type":"getlog"})")});
    // Taken off the sent list so it can be fed to Amy's client and the next sent() check starts
    // empty.
    const QString ask = m_im->sent.takeFirst();

    // Amy's client: the command arrives from staff and her current log goes up.
    setChatSelf(kAmy);
    emit m_im->onMessage(ask, QString::number(kStaff));
    QCOMPARE(m_workers.size(), 1);
    // What goes up is the current log folder with ".zip" appended.
    QCOMPARE(worker(0)->file, KLLogger::instance()->getLogFolder() + ".zip");
    // Nothing is answered before the upload reports success.
    QCOMPARE(sent(), QStringList());
    worker(0)->succeed();
    // QTRY because the answer is sent only after the success signal has been handled, which may
    // take a turn of the event loop.
    QTRY_COMPARE(sent(), QStringList{answerFor(kStaff, currentLogUrl())});
    const QString answer = m_im->sent.takeFirst();

    // The staff client shows the address as another's line; Amy's window shows nothing.
    setChatSelf(kStaff);
    emit m_im->onMessage(answer, QString::number(kAmy));
    QCOMPARE(lines(staff.get()), QStringList{"other: " + currentLogUrl()});
    QCOMPARE(lines(amy.get()), QStringList());
}

void tst_KLChatLogPull::answerGoesToEachAskerOnceThenForgotten()
{
    std::unique_ptr<KLChatView> amy = makeView(kAmy);
    // Two staff ask, one of them twice, while no upload is finished.
    receive("cmdcontrol", {{"type", "getlog"}}, kStaff, kAmy);
    receive("cmdcontrol", {{"type", "getlog"}}, kOtherStaff, kAmy);
    receive("cmdcontrol", {{"type", "getlog"}}, kStaff, kAmy);
    // One upload is running for all three requests at this point.
    QCOMPARE(m_workers.size(), 1);

    // An upload of another lesson answers nobody, and the askers stay.
    emit KLLogger::instance()->onCurLogUploaded(kBucket + "/other.zip", 78);
    QCOMPARE(sent(), QStringList());

    worker(0)->succeed();
    // Each asker is answered once, in the order of first asking; the repeated request adds no
    // second answer.
    QTRY_COMPARE(sent(), (QStringList{answerFor(kStaff, currentLogUrl()), answerFor(kOtherStaff, currentLogUrl())}));

    // The requests queued behind the first upload finish too, but the askers are answered already.
    m_im->sent.clear();
    // Requests queued behind the first upload start further workers once it finishes; each is
    // finished here.
    for (int i = 1; i < m_workers.size(); ++i) {
        QVERIFY(worker(i));
        worker(i)->succeed();
    }
    QTRY_VERIFY(!KLLogger::instance()->uploader()->isUploading());
    // The same address again answers nobody: askers are forgotten once answered.
    emit KLLogger::instance()->onCurLogUploaded(currentLogUrl(), 77);
    QCOMPARE(sent(), QStringList());
}

void tst_KLChatLogPull::hostileGetlog_data()
{
    // Only a staff uid sending to the window's own uid is obeyed; each row breaks one of these.
    QTest::addColumn<int>("sender");
    QTest::addColumn<int>("target");

    QTest::newRow("from a student") << kBob << kAmy;
    QTest::newRow("from the teacher") << kTeacher << kAmy;
    QTest::newRow("from an outsider") << kOutsider << kAmy;
    QTest::newRow("from staff, for another uid") << kStaff << kBob;
    QTest::newRow("from staff, to everyone") << kStaff << 0;
}

void tst_KLChatLogPull::hostileGetlog()
{
    QFETCH(int, sender);
    QFETCH(int, target);

    std::unique_ptr<KLChatView> amy = makeView(kAmy);
    receive("cmdcontrol", {{"type", "getlog"}}, sender, target);
    QCOMPARE(m_workers.size(), 0);
    QVERIFY(!KLLogger::instance()->uploader()->isUploading());

    // Nobody was remembered as an asker: a finished upload of this lesson answers nobody.
    emit KLLogger::instance()->onCurLogUploaded(currentLogUrl(), 77);
    QCOMPARE(sent(), QStringList());
    QCOMPARE(lines(amy.get()), QStringList());
}

void tst_KLChatLogPull::returnLogUrl_data()
{
    // Each row replaces the deploy config with only this bucket.
    QTest::addColumn<QString>("bucket"); // deploy.json's "logBucketUrl"
    QTest::addColumn<int>("ownUid");
    QTest::addColumn<int>("asked"); // whom the own window sent "getlog" first, 0 for nobody
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("logurl");
    QTest::addColumn<QString>("shown"); // empty: nothing
    QTest::addColumn<bool>("logged");   // refused and logged

    const QString b = kBucket;
    QTest::newRow("https address under the bucket")
        << b << kStaff << kBob << kStaff << b + "/tolvane-log/a.zip" << b + "/tolvane-log/a.zip" << false;
    QTest::newRow("https address with an escaped name")
        << b << kStaff << kBob << kStaff << b + "/tolvane-log/%E5%BC%A0-137/a.zip"
        << b + "/tolvane-log/%E5%BC%A0-137/a.zip" << false;
    QTest::newRow("https address under a bucket with a path")
        << b + "/logs/" << kStaff << kBob << kStaff << b + "/logs/a.zip" << b + "/logs/a.zip" << false;
    // A relative path is joined to the bucket: "tolvane-log/a.zip" with kBucket gives kBucket +
    // "/tolvane-log/a.zip".
    QTest::newRow("relative path") << b << kStaff << kBob << kStaff << "tolvane-log/a.zip" << b + "/tolvane-log/a.zip"
                                   << false;
    // A trailing slash on the bucket is not doubled when joining.
    QTest::newRow("relative path, bucket with trailing slash")
        << b + "/" << kStaff << kBob << kStaff << "tolvane-log/a.zip" << b + "/tolvane-log/a.zip" << false;
    // Leading slashes of the path are dropped, so "//tolvane-log/a.zip" still gives one slash
    // after the host.
    QTest::newRow("relative path with leading slashes")
        << b + "/" << kStaff << kBob << kStaff << "//tolvane-log/a.zip" << b + "/tolvane-log/a.zip" << false;

    // Addresses that do not lie under the bucket, or that show something else than they are.
    QTest::newRow("https address on another host") << b << kStaff << kBob << kStaff << "https://elsewhere.test/a.zip"
                                                   << "" << true;
    QTest::newRow("host that starts like the bucket's")
        << b << kStaff << kBob << kStaff << "https://logs.example.test.evil.test/a.zip" << "" << true;
    QTest::newRow("bucket as user part of another host")
        << b << kStaff << kBob << kStaff << "https://logs.example.test@evil.test/a.zip" << "" << true;
    QTest::newRow("user part on the bucket's host")
        << b << kStaff << kBob << kStaff << "https://admin@logs.example.test/a.zip" << "" << true;
    QTest::newRow("another port") << b << kStaff << kBob << kStaff << "https://logs.example.test:8443/a.zip" << ""
                                  << true;
    QTest::newRow("path beside the bucket's path")
        << b + "/logs" << kStaff << kBob << kStaff << b + "/logs-evil/a.zip" << "" << true;
    // The address must name something under the bucket, not the bucket itself.
    QTest::newRow("the bucket itself") << b << kStaff << kBob << kStaff << b + "/" << "" << true;
    QTest::newRow("dot-dot segment") << b + "/logs" << kStaff << kBob << kStaff << b + "/logs/../admin/a.zip" << ""
                                     << true;
    QTest::newRow("escaped dot-dot segment")
        << b + "/logs" << kStaff << kBob << kStaff << b + "/logs/%2e%2E/admin/a.zip" << "" << true;
    QTest::newRow("escaped slash") << b << kStaff << kBob << kStaff << b + "/tolvane-log%2F..%2Fadmin/a.zip" << ""
                                   << true;
    QTest::newRow("backslash") << b << kStaff << kBob << kStaff << b + "/tolvane-log\\..\\a.zip" << "" << true;
    QTest::newRow("relative path with dot-dot") << b << kStaff << kBob << kStaff << "tolvane-log/../../a.zip" << ""
                                                << true;
    QTest::newRow("right-to-left override")
        << b << kStaff << kBob << kStaff << b + QString::fromUtf8("/tolvane-log/\u202Epiz.exe") << "" << true;
    QTest::newRow("escaped right-to-left override")
        << b << kStaff << kBob << kStaff << b + "/tolvane-log/%E2%80%AEpiz.exe" << "" << true;
    QTest::newRow("line break") << b << kStaff << kBob << kStaff << b + "/a.zip\nhttps://evil.test/" << "" << true;
    QTest::newRow("query") << b << kStaff << kBob << kStaff << b + "/a.zip?next=https://evil.test" << "" << true;
    QTest::newRow("fragment") << b << kStaff << kBob << kStaff << b + "/a.zip#@evil.test" << "" << true;
    QTest::newRow("http address") << b << kStaff << kBob << kStaff << "http://logs.example.test/a.zip"
                                  << "" << true;
    QTest::newRow("javascript") << b << kStaff << kBob << kStaff << "javascript:alert(1)"
                                << "" << true;
    QTest::newRow("file address") << b << kStaff << kBob << kStaff << "file:///etc/passwd"
                                  << "" << true;
    QTest::newRow("empty address") << b << kStaff << kBob << kStaff << ""
                                   << "" << true;
    // A relative path is refused when the bucket is not an https address, or is empty.
    QTest::newRow("relative path, http bucket") << "http://logs.example.test" << kStaff << kBob << kStaff << "a.zip"
                                                << "" << true;
    QTest::newRow("relative path, javascript bucket") << "javascript:alert(1)//" << kStaff << kBob << kStaff << "a.zip"
                                                      << "" << true;
    QTest::newRow("relative path, no bucket") << "" << kStaff << kBob << kStaff << "a.zip"
                                              << "" << true;

    // Only the answer to the own question is shown.
    QTest::newRow("staff never asked") << b << kStaff << 0 << kStaff << b + "/a.zip" << "" << false;
    // The window asked Amy, but the answer comes from Bob.
    QTest::newRow("staff asked another member") << b << kStaff << kAmy << kStaff << b + "/a.zip" << "" << false;
    QTest::newRow("for another staff member") << b << kStaff << kBob << kOtherStaff << b + "/a.zip"
                                              << "" << false;
    QTest::newRow("to everyone") << b << kStaff << kBob << 0 << b + "/a.zip"
                                 << "" << false;
    // Student and teacher windows never show an answer, even one sent to their own uid.
    QTest::newRow("student window, its own uid") << b << kAmy << kBob << kAmy << b + "/a.zip"
                                                 << "" << false;
    QTest::newRow("teacher window, its own uid") << b << kTeacher << kBob << kTeacher << b + "/a.zip"
                                                 << "" << false;
}

void tst_KLChatLogPull::returnLogUrl()
{
    QFETCH(QString, bucket);
    QFETCH(int, ownUid);
    QFETCH(int, asked);
    QFETCH(int, target);
    QFETCH(QString, logurl);
    QFETCH(QString, shown);
    QFETCH(bool, logged);

    KLDeployConfig::loadFromJson(QJsonObject{{"logBucketUrl", bucket}});
    std::unique_ptr<KLChatView> view = makeView(ownUid);
    // findData looks the member up by the uid stored as item data; onGetLog sends getlog to that
    // member, and the send is cleared so the final check sees only what the answer caused.
    if (asked != 0) {
        auto* picker = view->findChild<QComboBox*>("cmbLog");
        picker->setCurrentIndex(picker->findData(asked));
        view->onGetLog();
        m_im->sent.clear();
    }
    // Every answer comes from Bob, so only rows where Bob was asked can show anything.
    receive("cmdcontrol", {{"type", "returnLogUrl"}, {"logurl", logurl}}, kBob, target);
    QCOMPARE(lines(view.get()), shown.isEmpty() ? QStringList() : QStringList{"other: " + shown});
    const bool refusedLine = std::any_of(logLines.cbegin(), logLines.cend(), [](const QString& line) {
        // A refused address is told by this prefix; rows without a refusal must not log it.
        return line.startsWith(QLatin1String("log address not shown"));
    });
    QCOMPARE(refusedLine, logged);
    // Whatever happens to the answer, the window sends nothing in reply.
    QCOMPARE(sent(), QStringList());
    // Whatever was refused, the log holds no control or direction character of the address.
    for (const QString& line : qAsConst(logLines)) {
        // Category checks catch line breaks and the right-to-left override from the rows above,
        // escaped or not.
        for (const QChar c : line)
            QVERIFY2(c.category() != QChar::Other_Format && c.category() != QChar::Other_Control, qPrintable(line));
    }
}

// One question, one address: a member who answers once more, or floods answers, shows nothing further.
void tst_KLChatLogPull::oneAnswerPerQuestion()
{
    std::unique_ptr<KLChatView> staff = makeView(kStaff);
    auto* picker = staff->findChild<QComboBox*>("cmbLog");
    picker->setCurrentIndex(picker->findData(kBob));
    staff->onGetLog();
    // Fifty answers from the asked member, each to a different file.
    for (int i = 0; i < 50; ++i)
        receive("cmdcontrol", {{"type", "returnLogUrl"}, {"logurl", QString("%1/a%2.zip").arg(kBucket).arg(i)}}, kBob,
                kStaff);
    // Only the first answer is shown.
    QCOMPARE(lines(staff.get()), QStringList{"other: " + kBucket + "/a0.zip"});
    // The forty-nine extra answers give one log line between them, not one each.
    QCOMPARE(logLines.filter(QRegularExpression("^log address from \\d+ not shown")).size(), 1);
}

void tst_KLChatLogPull::commandTextShowsUnderTheSameRule_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("shown");

    // Text handed to onCmdControl directly; this window never asked anyone, yet an address under
    // the bucket is shown, so this path judges by the address alone.
    QTest::newRow("https address under the bucket")
        << R"({"type":"returnLogUrl","logurl":"https://logs.example.test/a.zip"})" << kBucket + "/a.zip";
    QTest::newRow("https address on another host") << R"({"type":"returnLogUrl","logurl":"https://x.test/a.zip"})"
                                                   << "";
    QTest::newRow("relative path") << R"({"type":"returnLogUrl","logurl":"a.zip"})" << kBucket + "/a.zip";
    QTest::newRow("http address") << R"({"type":"returnLogUrl","logurl":"http://x.test/a.zip"})"
                                  << "";
    // Only a returnLogUrl command shows an address; a getlog carrying one shows nothing.
    QTest::newRow("another kind") << R"({"type":"getlog","logurl":"https://x.test/a.zip"})"
                                  << "";
    QTest::newRow("not JSON") << "returnLogUrl https://x.test/a.zip"
                              << "";
}

void tst_KLChatLogPull::commandTextShowsUnderTheSameRule()
{
    QFETCH(QString, command);
    QFETCH(QString, shown);

    std::unique_ptr<KLChatView> view = makeView(kAmy);
    view->onCmdControl(command);
    QCOMPARE(lines(view.get()), shown.isEmpty() ? QStringList() : QStringList{"other: " + shown});
    // No row starts an upload, the getlog text included.
    QCOMPARE(m_workers.size(), 0);
}

QTEST_MAIN(tst_KLChatLogPull)
#include "tst_klchatlogpull.moc"
