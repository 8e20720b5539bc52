// What the main window hosts: the profile page filled from the user record (for every role, reached by a
// student), the lesson button back from it, and the settings button opening the device test window through
// the program's own hook.
#include "KLMainWidget.h"
#include "KLMainWidgetManager.h"
#include "KLScheduleProgram.h"
#include "KLScheduleServices.h"
#include "KLUserInfoDelegate.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLMainWidget.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLLogger.h"
#include "KLMacHelper.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "QTestMainWidget.h"

#include "RtcStandInSeam.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSysInfo>
#include <QtTest>

// Fixture for the main window pages: every test builds its own KLMainWidget from a user record set
// just before construction. Fresh fakes and a fixed server clock come from init. App data, the ini
// values and the logs go to one temporary directory that lives for the whole run.
class tst_KLMainWidgetPages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void profilePageFillsFromTheUserRecord_data();
    void profilePageFillsFromTheUserRecord();
    void lessonButtonLeavesTheProfile_data();
    void lessonButtonLeavesTheProfile();
    void settingsOpensTheDeviceTest();
    void liveStartUpDescribesThisClient();

private:
    // Stores a user record for the given role and profile text in KLAppConfig, then constructs the
    // window, so the window starts with that record already in place. The uid is 7 * 8 + role, so
    // a student (role 1) gets 57, the uid the live start-up test expects as text.
    std::unique_ptr<KLMainWidget> build(int role, const QString& profile);

    std::unique_ptr<FakeMaterials> materials;
    std::unique_ptr<ServerClock> clock;
    // Holds the app data root and the log folder. QTemporaryDir deletes it when the fixture is
    // destroyed.
    QTemporaryDir data;
};

void tst_KLMainWidgetPages::initTestCase()
{
    // The directory must exist before its path becomes the app data root.
    QVERIFY(data.isValid());
    // The override lasts for every test function; cleanupTestCase clears it.
    KLConfig::setAppDataPathOverride(data.path() + "/School/Teacher");
    // The device test window lists the devices of the live engine: the media stand-in's synthetic ones.
    KLAgoraLiveManager::instance().initAgora("app1", "signal-token", {"Ann", "MAC", "56", "Linux", "", "3.4.3"});
    // Every later window and the device test rely on this engine, so the run stops here if
    // initialisation gave none.
    QVERIFY(KLAgoraLiveManager::instance().getVideoManager()->liveEngine() != nullptr);
}

void tst_KLMainWidgetPages::init()
{
    // Fresh fakes for each test function, released again in cleanup.
    materials = std::make_unique<FakeMaterials>();
    clock = std::make_unique<ServerClock>();
    // A fixed server time keeps the lesson timing the same on every run.
    clock->setServerTime(1800000000000);
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.3"));
    // Empty by default. The profile test sets it per row, and the version label reads "MacOS V
    // 3.4.3" when empty and "MacOS C 3.4.3" for "TRUE".
    KLConfig::setIniValue(QStringLiteral("CoreMode"), QString());
    KLScheduleServices::reset();
    // Every question box answers no at once, so no dialog waits for a click.
    KLMessageBox::setAnswerHook([](const QString&) { return false; });
    // Every permission is present, so the live start-up follows the version check without a question.
    KLMainWidget::setLiveStarter([](const QString&, const QString&) {});
    // A default version record replaces whatever an earlier test left behind.
    KLAppConfig::instance()->setVersionInfo(KLAppVersionInfo());
    // A 1 ms network check keeps the device test window from holding up the run; cleanup sets it
    // back to 0.
    QTestMainWidget::setNetworkCheckMs(1);
}

void tst_KLMainWidgetPages::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
    KLMainWidget::setLiveStarter(nullptr);
    KLScheduleServices::reset();
    QTestMainWidget::setNetworkCheckMs(0);
    // Objects queued with deleteLater are destroyed here, before the fakes and the clock they were
    // built around are released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    materials.reset();
    clock.reset();
}

void tst_KLMainWidgetPages::cleanupTestCase()
{
    // Undoes the override set in initTestCase.
    KLConfig::setAppDataPathOverride(QString());
}

std::unique_ptr<KLMainWidget> tst_KLMainWidgetPages::build(int role, const QString& profile)
{
    KLAppUserInfo self;
    self.role = role;
    self.id = 7;
    self.uid = 7 * 8 + role;
    self.name = QStringLiteral("Ann");
    self.token = QStringLiteral("1:app42:sig");
    self.profile = profile;
    KLAppConfig::instance()->setSelfInfo(self);
    return std::make_unique<KLMainWidget>(nullptr);
}

namespace {

// Builds a reply-shaped record: status "1" plus a data object. From it the page should show the
// Chinese name, the English name and level "L3", and check the female radio button.
QString studentProfile()
{
    QJsonObject data{{"name", QString::fromUtf8("王小明")},
                     {"englishName", "Tom"},
                     {"school", "Hill School"},
                     {"address", "12 Lake Road"},
                     {"sex", "female"},
                     {"studentLevel", "L3"}};
    // toJson gives UTF-8 bytes, and fromUtf8 turns them back into text with the Chinese name
    // intact.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"status", "1"}, {"data", data}}).toJson());
}

} // namespace

void tst_KLMainWidgetPages::profilePageFillsFromTheUserRecord_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QString>("chineseName");
    QTest::addColumn<QString>("englishName");
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("woman");
    QTest::addColumn<QString>("coreMode");
    QTest::addColumn<QString>("version");
    // Version text is the platform, then "V" or "C" depending on CoreMode, then the build version.
    QTest::newRow("student with a profile") << 1 << studentProfile() << QString::fromUtf8("王小明") << "Tom" << "L3"
                                            << true << "" << "MacOS V 3.4.3";
    QTest::newRow("student in core mode") << 1 << studentProfile() << QString::fromUtf8("王小明") << "Tom" << "L3"
                                          << true << "TRUE" << "MacOS C 3.4.3";
    QTest::newRow("teacher without a profile") << 0 << "" << "" << "" << "" << false << "" << "MacOS V 3.4.3";
    QTest::newRow("staff without a profile") << 3 << "" << "" << "" << "" << false << "" << "MacOS V 3.4.3";
    // A profile text that is not JSON leaves the page empty and the window usable.
    QTest::newRow("student with a broken profile")
        << 1 << "{\"data\": {\"name\": " << "" << "" << "" << false << "" << "MacOS V 3.4.3";
    // Valid JSON, but "data" is an array rather than an object, so every field stays empty.
    QTest::newRow("student with a profile of the wrong shape")
        << 1 << "{\"data\": [\"name\", \"Tom\"]}" << "" << "" << "" << false << "" << "MacOS V 3.4.3";
}

void tst_KLMainWidgetPages::profilePageFillsFromTheUserRecord()
{
    QFETCH(int, role);
    QFETCH(QString, profile);
    QFETCH(QString, coreMode);
    KLConfig::setIniValue(QStringLiteral("CoreMode"), coreMode);
    const auto window = build(role, profile);
    // A profile page must exist for every role, including teacher and staff rows that have no
    // profile text.
    QVERIFY(window->profile());
    Ui_KLMainWidget* ui = window->form();
    QTEST(ui->lineEditChName->text(), "chineseName");
    QTEST(ui->lineEditEnName->text(), "englishName");
    QTEST(ui->labelLevel->text(), "level");
    QTEST(ui->radioWoman->isChecked(), "woman");
    QTEST(ui->txtVersion->text(), "version");
    // The page's own lists are there for every role.
    QVERIFY(ui->comboBoxYear->count() > 0);
    // The month list always has exactly twelve entries, whatever the role.
    QCOMPARE(ui->comboBoxMonth->count(), 12);
    QVERIFY(ui->comboBoxProvince->count() > 0);
}

void tst_KLMainWidgetPages::lessonButtonLeavesTheProfile_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("startPage");
    QTest::addColumn<QString>("afterLessonButton");
    // The first column is the page the window opens on; the last is where the lesson button leaves
    // the stack after starting from the profile page.
    QTest::newRow("student") << 1 << "pageCourse" << "pageCourse";
    QTest::newRow("teacher") << 0 << "pageCourse" << "pageCourse";
    // Staff stay on their course page: the lesson button does nothing for them.
    QTest::newRow("staff") << 3 << "pageJianKe" << "pageUserInfo";
}

void tst_KLMainWidgetPages::lessonButtonLeavesTheProfile()
{
    QFETCH(int, role);
    const auto window = build(role, studentProfile());
    Ui_KLMainWidget* ui = window->form();
    QTEST(ui->stakedWidget->currentWidget()->objectName(), "startPage");
    if (role == 1) {
        // For a student, clicking the avatar both shows the profile and unchecks the lesson
        // button, as the next two checks require.
        QTest::mouseClick(window->avatar(), Qt::LeftButton);
    } else {
        // Only a student's avatar leads there; put the others on the page to see what the button does.
        ui->stakedWidget->setCurrentWidget(ui->pageUserInfo);
        // Unchecked by hand so the later check shows that the click itself checks it.
        ui->btnLesson->setChecked(false);
    }
    QCOMPARE(ui->stakedWidget->currentWidget(), ui->pageUserInfo);
    QVERIFY(!ui->btnLesson->isChecked());
    // click() toggles the checkable button and emits its signals, just as a user click would.
    ui->btnLesson->click();
    QTEST(ui->stakedWidget->currentWidget()->objectName(), "afterLessonButton");
    QVERIFY(ui->btnLesson->isChecked());
}

void tst_KLMainWidgetPages::settingsOpensTheDeviceTest()
{
    // Installed before the window is built, so the settings button goes through the program's
    // hook.
    KLScheduleProgram::install();
    const auto window = build(0, QString());
    // Polls the event loop until the live start-up has finished; only then is settings clicked.
    QTRY_VERIFY(window->manager()->isLiveStarted());
    QString opened;
    bool parentless = false;
    bool modal = false;
    QPointer<QTestMainWidget> shown;
    // The click below blocks while the device test window runs modally. This zero-delay timer
    // fires inside that window's loop, records what it sees and closes the window. If no modal
    // widget is active, it returns and opened stays empty.
    QTimer::singleShot(0, this, [&] {
        auto* test = qobject_cast<QTestMainWidget*>(QApplication::activeModalWidget());
        if (!test)
            return;
        shown = test;
        opened = QString::fromLatin1(test->metaObject()->className());
        parentless = test->parentWidget() == nullptr;
        // Either the dialog-style modal flag or a window modality counts as modal.
        modal = test->isModal() || test->windowModality() != Qt::NonModal;
        // Closing ends the modal run, which lets click() return.
        test->closeWindow();
    });
    window->form()->btnSettings->click();
    QCOMPARE(opened, QStringLiteral("QTestMainWidget"));
    QVERIFY(parentless);
    QVERIFY(modal);
    // The window is gone once the run returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // QPointer becomes null once the widget is deleted. After the flush above, a null pointer
    // proves the window was destroyed, not just hidden.
    QVERIFY(shown.isNull());
}

void tst_KLMainWidgetPages::liveStartUpDescribesThisClient()
{
    // The program's own live start-up, not the recorder the other functions put in its place.
    KLMainWidget::setLiveStarter(nullptr);
    // Pointing the logger at the temporary logs folder puts the engine log path inside it.
    KLLogger::instance()->init(data.filePath("logs"));
    // Clears earlier calls and records only during this build and start-up, so the log_file check
    // sees this start-up alone.
    RtcStandInSeam::clearCalls();
    RtcStandInSeam::recordCalls(true);
    const auto window = build(1, QString());
    QTRY_VERIFY(window->manager()->isLiveStarted());
    RtcStandInSeam::recordCalls(false);
    const KLAgoraLiveUserInfo info = KLAgoraLiveManager::instance().getUserInfo();
    QCOMPARE(info.name, QStringLiteral("Ann"));
    // The device name and build version come from initAgora in initTestCase. The uid and system
    // version were replaced by the start-up: "57" from build(1) instead of "56", and QSysInfo's
    // product name instead of "Linux".
    QCOMPARE(info.deviceName, QStringLiteral("MAC"));
    QCOMPARE(info.uid, QStringLiteral("57"));
    QCOMPARE(info.systemVersion, QSysInfo::prettyProductName());
    QVERIFY(!info.systemVersion.isEmpty());
    QCOMPARE(info.agoraVersion, QString()); // filled in at each class join
    QCOMPARE(info.buildVersion, QStringLiteral("3.4.3"));
    // The engine writes its own log into the current log folder.
    const QString agoraLog = KLLogger::instance()->getAgoraLogPath();
    QCOMPARE(QFileInfo(agoraLog).fileName(), QStringLiteral("agora.log"));
    QVERIFY(agoraLog.startsWith(data.filePath("logs")));
    QStringList logFiles;
    // Keeps only setString calls that set the engine log file. There must be exactly one, naming
    // the logger's path.
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls()) {
        if (call.name == "setString" && call.args.size() == 2 && call.args.at(0) == "rtc.log_file")
            logFiles << QString::fromStdString(call.args.at(1));
    }
    QCOMPARE(logFiles, QStringList{agoraLog});
    QVERIFY(QFileInfo::exists(agoraLog));
    // Releases the logger so nothing stays open in the temporary directory for later tests.
    KLLogger::instance()->unInit();
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLMainWidgetPages)
#include "tst_klmainwidgetpages.moc"
