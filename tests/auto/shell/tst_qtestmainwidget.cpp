/*
 * Qt Test cases that drive QTestMainWidget, the device check window, from its network page through
 * the speaker, microphone and camera tests to the result page. They check its widgets by object
 * name and watch the media engine through the call log that RtcStandInSeam keeps. initTestCase
 * must run first: it points the config at a temporary directory, sets the self info and starts the
 * engine that every case uses. init and openOnTests clear the call log, so each case sees only the
 * calls its own clicks cause. setNetworkCheckMs, set per case, decides how long the network page
 * shows before the window turns to the tests.
 */
#include "QTestMainWidget.h"

#include "KLMicphoneRender.h"
#include "ShellTestMain.h"

#include "HYCpuVideoRender.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include "RtcStandInSeam.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#include <memory>

namespace {

// Keeps only the names of the recorded calls, in the order they were made, so a case can test for
// a call or compare a sequence of calls.
QStringList standInCalls()
{
    QStringList names;
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls())
        names << QString::fromStdString(call.name);
    return names;
}

// Takes the arguments of the first recorded call with this name. It returns an empty list when
// there is no such call, so comparing against a one-item list fails whenever the call was never
// made.
QStringList argsOf(const std::string& name)
{
    for (const RtcStandInSeam::Call& call : RtcStandInSeam::calls()) {
        if (call.name == name) {
            QStringList args;
            for (const std::string& arg : call.args)
                args << QString::fromStdString(arg);
            return args;
        }
    }
    return {};
}

// A camera picture (the stand-in's test pattern) rather than a plain background: many colours.
bool showsPicture(const QImage& image)
{
    // Samples every third pixel in each direction: a 200x150 view gives 67 x 50 = 3350 samples.
    // Distinct colours are counted in a set.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    }
    // More than eight distinct colours counts as a picture, so a flat fill or a frame with a few
    // colours returns false.
    return colours.size() > 8;
}

} // namespace

// The device test window on the live-class control and the media stand-in's synthetic devices.
class tst_QTestMainWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void networkPageTurnsToTheTests();
    void closingBeforeTheTurnSwitchesNothing();
    void deviceListsFollowTheControl();
    void choosingADeviceMakesItCurrent_data();
    void choosingADeviceMakesItCurrent();
    void answersReachTheResultPage_data();
    void answersReachTheResultPage();
    void speakerTestPlaysTheSoundBesideTheProgram();
    void cameraTileLeavesTheSoundPlaying();
    void microphoneLevelMovesTheBar();
    void cameraFramesReachTheView();
    void againStopsEverythingAndKeepsTheAnswers();
    void closingStopsAllThreeTests();
    void windowDestroyedWhileTheCameraTestRuns();
    void settingsOnOpening_data();
    void settingsOnOpening();
    void noCameraShowsThePlaceholder();

private:
    std::unique_ptr<QTestMainWidget> openOnTests();
    // Looks the widget up by object name. A missing name aborts the whole run through qFatal, so
    // callers dereference the result without checking it.
    template <typename T> T* child(QTestMainWidget& window, const char* name)
    {
        T* found = window.findChild<T*>(name);
        if (!found)
            qFatal("no %s", name);
        return found;
    }

    // Holds the app data path for the whole run and is removed when the test object is destroyed,
    // taking every ini value the cases wrote with it.
    QTemporaryDir m_data;
};

void tst_QTestMainWidget::initTestCase()
{
    QVERIFY(m_data.isValid());
    // Redirects config.ini and the app data into the temporary directory, so the settings the
    // cases write never touch a real profile.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    KLAppUserInfo self;
    self.role = 1;
    self.id = 2001;
    // Gives 2001 * 8 + 1 = 16009, which goes to initAgora as the third item of its list.
    self.uid = 2001 * 8 + 1;
    KLAppConfig::instance()->setSelfInfo(self);
    // Resets the recorder before the engine starts, so the engine starts from the recorder's
    // default devices with one device of each kind.
    RtcStandInSeam::reset();
    KLAgoraLiveManager::instance().initAgora("app1", "signal-token",
                                             {"Ann", "Mac", QString::number(self.uid), "Linux", "", "3.4.3"});
    // Without an engine, no later case would have calls or devices to check.
    QVERIFY(KLAgoraLiveManager::instance().getVideoManager()->liveEngine() != nullptr);
    // Recording starts only after initialisation, so initAgora's own calls never appear in the
    // log.
    RtcStandInSeam::recordCalls(true);
}

void tst_QTestMainWidget::init()
{
    // With a 1 ms network check, openOnTests waits only briefly for the turn. Cases that need to
    // see the network page set a longer value after this.
    QTestMainWidget::setNetworkCheckMs(1);
    RtcStandInSeam::clearCalls();
}

void tst_QTestMainWidget::cleanup()
{
    QTestMainWidget::setNetworkCheckMs(0);
    // Deletes the objects that a closed window queued with deleteLater before the next case
    // starts, so nothing from one case runs during the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_QTestMainWidget::cleanupTestCase()
{
    RtcStandInSeam::recordCalls(false);
    KLConfig::setAppDataPathOverride(QString());
}

std::unique_ptr<QTestMainWidget> tst_QTestMainWidget::openOnTests()
{
    // The caller owns the window, and it is destroyed when the returned pointer leaves scope.
    auto window = std::make_unique<QTestMainWidget>(nullptr);
    window->show();
    auto* pages = window->findChild<QStackedWidget*>("stackedWidgetMain");
    // Index 2 is the device test page. A timeout only warns, so the case's own checks report the
    // failure.
    if (!QTest::qWaitFor([pages] { return pages->currentIndex() == 2; }, 10000))
        qWarning("the network page did not turn");
    // Drops the calls made while the window opened, such as querying devices, so the case sees
    // only what its own clicks cause.
    RtcStandInSeam::clearCalls();
    return window;
}

void tst_QTestMainWidget::networkPageTurnsToTheTests()
{
    // 30 ms leaves time to see the network page at index 0 before the turn.
    QTestMainWidget::setNetworkCheckMs(30);
    QTestMainWidget window(nullptr);
    auto* pages = child<QStackedWidget>(window, "stackedWidgetMain");
    auto* title = child<QLabel>(window, "labelTitle");
    QCOMPARE(pages->currentIndex(), 0);
    QCOMPARE(child<QStackedWidget>(window, "stackedWidgetTest")->currentIndex(), 0);
    QCOMPARE(title->text(), QStringLiteral("Network Test"));
    QVERIFY(child<QLabel>(window, "labelChkNet")->movie() != nullptr);
    // QTRY_COMPARE keeps processing events and polls until the timer has turned the page.
    QTRY_COMPARE(pages->currentIndex(), 2);
    QCOMPARE(title->text(), QStringLiteral("Device Check"));
    QCOMPARE(child<QLabel>(window, "labelChkNet")->movie(), nullptr);
    QVERIFY(child<QWidget>(window, "groupBox")->isHidden());
    // No device test runs until the user starts one.
    QVERIFY(!standInCalls().contains("startPlaybackDeviceTest"));
    QVERIFY(!standInCalls().contains("startRecordingDeviceTest"));
}

void tst_QTestMainWidget::closingBeforeTheTurnSwitchesNothing()
{
    QTestMainWidget::setNetworkCheckMs(20);
    auto window = std::make_unique<QTestMainWidget>(nullptr);
    window->show();
    child<QPushButton>(*window, "btnClose")->click();
    QVERIFY(!window->isVisible());
    // The window is destroyed here, before its network timer would have fired.
    window.reset();
    // A timer started after the window's fires later: by then the window's turn would have come.
    bool later = false;
    QTimer::singleShot(60, [&later] { later = true; });
    // The case passes if the event loop gets past the window's turn without touching the destroyed
    // window.
    QTRY_VERIFY(later);
}

void tst_QTestMainWidget::deviceListsFollowTheControl()
{
    const auto window = openOnTests();
    // Ties each combo box to the device type the manager reports: 0 speaker, 1 microphone, 2
    // camera.
    const struct
    {
        const char* box;
        KLAgoraLiveDeviceType kind;
    } lists[] = {{"cmbSpeaker", KLAgoraLiveDeviceType(0)},
                 {"cmbMic", KLAgoraLiveDeviceType(1)},
                 {"cmbCamera", KLAgoraLiveDeviceType(2)}};
    for (const auto& list : lists) {
        auto* box = child<QComboBox>(*window, list.box);
        const QList<KLAgoraLiveDevice> devices = KLAgoraLiveManager::instance().getAllDeviceByType(list.kind);
        QVERIFY2(!devices.isEmpty(), list.box);
        // Each list must match the manager's devices in order: the text, the id as item data, the
        // name as tooltip, and the current device selected.
        QCOMPARE(box->count(), devices.size());
        for (int i = 0; i < devices.size(); ++i) {
            QCOMPARE(box->itemText(i), devices.at(i).name);
            QCOMPARE(box->itemData(i).toString(), devices.at(i).id);
            QCOMPARE(box->itemData(i, Qt::ToolTipRole).toString(), devices.at(i).name);
            if (devices.at(i).current)
                QCOMPARE(box->currentIndex(), i);
        }
    }
    // Choosing another microphone makes it current and restarts the microphone test.
    auto* mic = child<QComboBox>(*window, "cmbMic");
    // The branch runs only when there are at least two microphones. With a single one, nothing
    // after this is checked.
    if (mic->count() > 1) {
        mic->setCurrentIndex(mic->count() - 1);
        // The choice is written to config.ini as soon as the index changes, with no extra event
        // processing.
        QCOMPARE(KLConfig::getIniValue("devices/micphone").toString(), mic->currentData().toString());
        QVERIFY(standInCalls().contains("startRecordingDeviceTest"));
        child<QPushButton>(*window, "btnClose")->click();
    }
}

void tst_QTestMainWidget::choosingADeviceMakesItCurrent_data()
{
    QTest::addColumn<int>("kind");          // KLAgoraLiveDeviceType
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("tile");      // pressed first: the device's test runs when the choice is made
    QTest::addColumn<QString>("setting");   // config.ini key the choice is kept under
    QTest::addColumn<QString>("setCall");   // the media engine's call that switches the device
    QTest::addColumn<QStringList>("after"); // the engine's device-test calls the choice makes, in order
    // The speaker list is disabled while the test sound plays: a choice starts no test.
    QTest::newRow("speaker") << 0 << "cmbSpeaker" << "btnSpeaker" << "devices/audio" << "setPlaybackDevice"
                             << QStringList{};
    QTest::newRow("microphone") << 1 << "cmbMic" << "btnMic" << "devices/micphone" << "setRecordingDevice"
                                << QStringList{"startRecordingDeviceTest"};
    QTest::newRow("camera") << 2 << "cmbCamera" << "btnCamera" << "devices/camera" << "setDevice"
                            << QStringList{"stopDeviceTest", "startDeviceTest"};
}

void tst_QTestMainWidget::choosingADeviceMakesItCurrent()
{
    QFETCH(int, kind);
    QFETCH(QString, box);
    QFETCH(QString, tile);
    QFETCH(QString, setting);
    QFETCH(QString, setCall);
    QFETCH(QStringList, after);
    // The stand-in offers one device of each kind: a second one to choose.
    const agora::rtc::DeviceKind kinds[] = {agora::rtc::kPlayoutDevice, agora::rtc::kRecordingDevice,
                                            agora::rtc::kCaptureDevice};
    // For example, the microphone row plugs in "second-device-1".
    const std::string id = "second-device-" + std::to_string(kind);
    const int before = KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(kind)).size();
    RtcStandInSeam::plugDevice(kinds[kind], id, "Second device");
    // The comma expression first refreshes the manager's device list and then compares the count.
    // The poll repeats until the plugged device shows up.
    QTRY_VERIFY((KLAgoraLiveManager::instance().queryDevices(),
                 KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(kind)).size() == before + 1));
    {
        // The inner scope destroys the window before the device is unplugged, so its lists never
        // lose the device they hold.
        const auto window = openOnTests();
        auto* list = child<QComboBox>(*window, qPrintable(box));
        const int index = list->findData(QString::fromStdString(id));
        QVERIFY(index >= 0);
        QVERIFY(index != list->currentIndex());
        // Pressing the tile first opens the device's test page, so choosing a device happens while
        // that page is shown.
        child<QPushButton>(*window, qPrintable(tile))->click();
        QVERIFY(list->isEnabled());
        // Clearing here leaves only the calls made by the choice itself.
        RtcStandInSeam::clearCalls();
        list->setCurrentIndex(index);
        QCOMPARE(KLConfig::getIniValue(setting).toString(), QString::fromStdString(id));
        // The engine's switch call must carry exactly one argument, the new device's id.
        QCOMPARE(argsOf(setCall.toStdString()), QStringList{QString::fromStdString(id)});
        QCOMPARE(KLAgoraLiveManager::instance().getCurDeviceByType(KLAgoraLiveDeviceType(kind)).id,
                 QString::fromStdString(id));
        // Keeps only the device-test calls, in their recorded order. For the camera that is a stop
        // followed by a start.
        QStringList tests;
        for (const QString& call : standInCalls()) {
            if (call.contains(QLatin1String("DeviceTest")))
                tests << call;
        }
        QCOMPARE(tests, after);
        // Choosing a device, even a speaker, leaves the test sound off.
        QVERIFY(!window->isSpeakerTestRunning());
        child<QPushButton>(*window, "btnClose")->click();
    }
    // Restores the recorder's device set for the cases that follow, then waits until the manager's
    // count is back to before.
    RtcStandInSeam::unplugDevice(kinds[kind], id);
    QTRY_VERIFY((KLAgoraLiveManager::instance().queryDevices(),
                 KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(kind)).size() == before));
}

void tst_QTestMainWidget::answersReachTheResultPage_data()
{
    QTest::addColumn<bool>("speaker");
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<bool>("camera");
    QTest::newRow("all work") << true << true << true;
    QTest::newRow("nothing works") << false << false << false;
    // Each row gives the answers to the three questions in order. A false answer marks that device
    // as broken.
    QTest::newRow("speaker broken") << false << true << true;
    QTest::newRow("camera broken") << true << true << false;
}

void tst_QTestMainWidget::answersReachTheResultPage()
{
    QFETCH(bool, speaker);
    QFETCH(bool, microphone);
    QFETCH(bool, camera);
    const auto window = openOnTests();
    auto* pages = child<QStackedWidget>(*window, "stackedWidgetMain");
    auto* tests = child<QStackedWidget>(*window, "stackedWidgetTest");

    // The speaker answer moves on to the microphone page, index 1, and starts the recording test.
    child<QPushButton>(*window, speaker ? "btnCanHear" : "btnCannotHear")->click();
    QCOMPARE(tests->currentIndex(), 1);
    QVERIFY(standInCalls().contains("startRecordingDeviceTest"));
    // On the microphone page the answer buttons are btnCanSee and btnCannotSee, as named.
    child<QPushButton>(*window, microphone ? "btnCanSee" : "btnCannotSee")->click();
    QCOMPARE(tests->currentIndex(), 2);
    QVERIFY(standInCalls().contains("startDeviceTest"));
    // The camera answer leads to the result page, index 3, of the main stack.
    child<QPushButton>(*window, camera ? "btnCanSee1" : "btnCannotSee1")->click();
    QCOMPARE(pages->currentIndex(), 3);

    const struct
    {
        const char* row;
        const char* tile;
        const char* image;
        bool works;
    } rows[] = {{"rbtnSpeaker", "btnSpeaker", "speaker", speaker},
                {"rbtnMicrophone", "btnMic", "microphone", microphone},
                {"rbtnCamera", "btnCamera", "camera", camera}};
    for (const auto& row : rows) {
        auto* result = child<QRadioButton>(*window, row.row);
        // A checked radio button means Abnormal. For example, "speaker broken" leaves rbtnSpeaker
        // checked and the other two unchecked.
        QCOMPARE(result->isChecked(), !row.works);
        // The exact text is compared, including the two trailing spaces after Normal.
        QCOMPARE(result->text(), row.works ? QStringLiteral("Normal  ") : QStringLiteral("Abnormal"));
        // Built from the image name and the verdict. For example, "camera broken" gives
        // btn_camera_error.png.
        QCOMPARE(child<QPushButton>(*window, row.tile)->styleSheet(),
                 QStringLiteral("border:none; border-image: url(:/image/detect/btn_%1_%2.png);")
                     .arg(row.image, row.works ? "correct" : "error"));
    }

    // Again and the opposite answers: a row that said Abnormal says Normal again.
    child<QPushButton>(*window, "btnTestAgain")->click();
    // The speaker tile returns to the speaker question, so only that answer is given again.
    child<QPushButton>(*window, "btnSpeaker")->click();
    child<QPushButton>(*window, speaker ? "btnCannotHear" : "btnCanHear")->click();
    // Because the answer was flipped, the radio is now checked exactly when the first answer said
    // the speaker worked: true becomes CannotHear, which checks it.
    QCOMPARE(child<QRadioButton>(*window, "rbtnSpeaker")->isChecked(), speaker);
    child<QPushButton>(*window, "btnClose")->click();
}

void tst_QTestMainWidget::speakerTestPlaysTheSoundBesideTheProgram()
{
    const auto window = openOnTests();
    auto* play = child<QPushButton>(*window, "btnTestSpeaker");
    auto* speakers = child<QComboBox>(*window, "cmbSpeaker");
    QCOMPARE(play->text(), QStringLiteral("Click to play the audio"));
    play->click();
    QVERIFY(window->isSpeakerTestRunning());
    QCOMPARE(play->text(), QStringLiteral("Click to stop the audio"));
    QVERIFY(!speakers->isEnabled());
    // The sound file is test.mp3 in the application's own directory.
    QCOMPARE(argsOf("startPlaybackDeviceTest"), QStringList{QCoreApplication::applicationDirPath() + "/test.mp3"});
    play->click();
    QVERIFY(!window->isSpeakerTestRunning());
    QCOMPARE(play->text(), QStringLiteral("Click to play the audio"));
    QVERIFY(speakers->isEnabled());
    QVERIFY(standInCalls().contains("stopPlaybackDeviceTest"));
}

void tst_QTestMainWidget::cameraTileLeavesTheSoundPlaying()
{
    const auto window = openOnTests();
    child<QPushButton>(*window, "btnTestSpeaker")->click();
    RtcStandInSeam::clearCalls();
    child<QPushButton>(*window, "btnCamera")->click();
    QVERIFY(window->isSpeakerTestRunning());
    QCOMPARE(child<QPushButton>(*window, "btnTestSpeaker")->text(), QStringLiteral("Click to stop the audio"));
    QVERIFY(!standInCalls().contains("stopPlaybackDeviceTest"));
    // The open tile's panel turns white and the others stay grey.
    QCOMPARE(child<QWidget>(*window, "widgetCamera")->styleSheet(), QStringLiteral("background:white;"));
    QCOMPARE(child<QWidget>(*window, "widgetSpeaker")->styleSheet(), QStringLiteral("background:rgb(240,240,240);"));
    // The microphone tile stops it.
    child<QPushButton>(*window, "btnMic")->click();
    QVERIFY(!window->isSpeakerTestRunning());
    QVERIFY(standInCalls().contains("stopPlaybackDeviceTest"));
    child<QPushButton>(*window, "btnClose")->click();
}

void tst_QTestMainWidget::microphoneLevelMovesTheBar()
{
    const auto window = openOnTests();
    auto* bar = window->findChild<KLMicphoneRender*>();
    QVERIFY(bar);
    // The bar's position and size are fixed, and its level starts at 0.0 before any test runs.
    QCOMPARE(bar->geometry(), QRect(120, 190, 275, 24));
    QCOMPARE(bar->level(), 0.0);
    // The microphone tile opens page 1 and starts the recording test that feeds the bar.
    child<QPushButton>(*window, "btnMic")->click();
    QCOMPARE(child<QStackedWidget>(*window, "stackedWidgetTest")->currentIndex(), 1);
    // The stand-in's microphone level moves: two different levels in a row show on the bar.
    QSet<double> seen;
    // Each poll adds the bar's current level to the set. The check passes once three distinct
    // levels were seen, the starting 0.0 possibly among them, within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT((seen.insert(bar->level()), seen.size() >= 3), 10000);
    // Every level shown must stay within 0.0 to 1.0.
    for (double level : seen)
        QVERIFY(level >= 0.0 && level <= 1.0);
    child<QPushButton>(*window, "btnClose")->click();
    // Closing the window stops the recording test.
    QVERIFY(standInCalls().contains("stopRecordingDeviceTest"));
}

void tst_QTestMainWidget::cameraFramesReachTheView()
{
    const auto window = openOnTests();
    auto* view = window->findChild<HYCpuVideoRender*>();
    QVERIFY(view);
    QCOMPARE(view->size(), QSize(200, 150));
    // Before the camera test starts, the view shows no picture.
    QVERIFY(!showsPicture(view->grab().toImage()));
    child<QPushButton>(*window, "btnCamera")->click();
    // Grabs the view on each poll until the engine's frames have drawn a picture into it.
    QTRY_VERIFY_WITH_TIMEOUT(showsPicture(view->grab().toImage()), 10000);
    child<QPushButton>(*window, "btnClose")->click();
}

void tst_QTestMainWidget::againStopsEverythingAndKeepsTheAnswers()
{
    const auto window = openOnTests();
    // The answers are: speaker works, microphone broken, camera works.
    child<QPushButton>(*window, "btnCanHear")->click();
    child<QPushButton>(*window, "btnCannotSee")->click();
    child<QPushButton>(*window, "btnCanSee1")->click();
    RtcStandInSeam::clearCalls();
    child<QPushButton>(*window, "btnTestAgain")->click();
    // Again returns to the test page, and the inner stack stays on the camera page, index 2.
    QCOMPARE(child<QStackedWidget>(*window, "stackedWidgetMain")->currentIndex(), 2);
    QCOMPARE(child<QStackedWidget>(*window, "stackedWidgetTest")->currentIndex(), 2);
    // Again stops the recording test that the microphone answer started.
    QVERIFY(standInCalls().contains("stopRecordingDeviceTest"));
    // The earlier answers survive Again: the microphone is still marked Abnormal and the speaker
    // still Normal.
    QVERIFY(child<QRadioButton>(*window, "rbtnMicrophone")->isChecked());
    QVERIFY(!child<QRadioButton>(*window, "rbtnSpeaker")->isChecked());
    child<QPushButton>(*window, "btnClose")->click();
}

void tst_QTestMainWidget::closingStopsAllThreeTests()
{
    const auto window = openOnTests();
    // Starts all three tests at once: the microphone test, the speaker sound and the camera test.
    child<QPushButton>(*window, "btnMic")->click();
    child<QPushButton>(*window, "btnTestSpeaker")->click();
    child<QPushButton>(*window, "btnCamera")->click();
    RtcStandInSeam::clearCalls();
    // The result page's notice promises a restart: nothing restarts, Finish only closes.
    child<QPushButton>(*window, "btnCanSee1")->click();
    QVERIFY(child<QLabel>(*window, "label_9")->text().contains("restart"));
    child<QPushButton>(*window, "btnFinish")->click();
    QVERIFY(!window->isVisible());
    const QStringList calls = standInCalls();
    // Finish alone must stop every running test: playback, recording and camera.
    QVERIFY(calls.contains("stopPlaybackDeviceTest"));
    QVERIFY(calls.contains("stopRecordingDeviceTest"));
    QVERIFY(calls.contains("stopDeviceTest"));
    QVERIFY(!window->isSpeakerTestRunning());
}

void tst_QTestMainWidget::windowDestroyedWhileTheCameraTestRuns()
{
    auto window = openOnTests();
    child<QPushButton>(*window, "btnCamera")->click();
    auto* view = window->findChild<HYCpuVideoRender*>();
    QTRY_VERIFY_WITH_TIMEOUT(showsPicture(view->grab().toImage()), 10000);
    // Gone without Finish or the close button (its owner deleted it): the engine must not keep drawing
    // into the deleted view.
    window.reset();
    QVERIFY(standInCalls().contains("stopDeviceTest"));
    // The manager is stopped once more, and a new view then receives frames. This shows the camera
    // test can start again after the window was destroyed.
    KLAgoraLiveManager::instance().stopTestCamera();
    QWidget other;
    // The view gets a parent widget, as the window's view has one.
    HYCpuVideoRender next(&other);
    KLAgoraLiveManager::instance().testCamera(&next);
    QTRY_VERIFY_WITH_TIMEOUT(showsPicture(next.grab().toImage()), 10000);
    // Stops the camera so later cases start with no camera test running.
    KLAgoraLiveManager::instance().stopTestCamera();
}

void tst_QTestMainWidget::settingsOnOpening_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("gpuBefore");
    QTest::addColumn<QString>("gpuAfter");
    QTest::addColumn<QString>("modeBefore");
    QTest::addColumn<int>("modeAfter");
    QTest::addColumn<QString>("checked");
    // With nothing stored, gpuMode becomes TRUE for role 0 and FALSE for role 1, and the capture
    // mode becomes 0.
    QTest::newRow("teacher, nothing stored") << 0 << "" << "TRUE" << "" << 0 << "radioDS";
    QTest::newRow("student, nothing stored") << 1 << "" << "FALSE" << "" << 0 << "radioDS";
    // A stored FALSE stays for role 0, while the stored mode 3 becomes 0.
    QTest::newRow("teacher with FALSE, mode 3") << 0 << "FALSE" << "FALSE" << "3" << 0 << "radioDS";
    QTest::newRow("staff, mode 1") << 3 << "" << "FALSE" << "1" << 1 << "radioVFM";
    QTest::newRow("mode 2") << 1 << "TRUE" << "TRUE" << "2" << 2 << "radioMF";
    // Mode 5 is kept, and none of the three buttons is checked.
    QTest::newRow("mode 5 stays, nothing checked") << 1 << "" << "FALSE" << "5" << 5 << "";
}

void tst_QTestMainWidget::settingsOnOpening()
{
    QFETCH(int, role);
    QFETCH(QString, gpuBefore);
    QFETCH(QString, gpuAfter);
    QFETCH(QString, modeBefore);
    QFETCH(int, modeAfter);
    QFETCH(QString, checked);
    // Both keys are removed first, so values from an earlier row cannot carry over. An empty value
    // in the row means the key stays unset.
    KLConfig::removeIniValue("gpuMode");
    KLConfig::removeIniValue("devices/captureMode");
    if (!gpuBefore.isEmpty())
        KLConfig::setIniValue("gpuMode", gpuBefore);
    if (!modeBefore.isEmpty())
        KLConfig::setIniValue("devices/captureMode", modeBefore.toInt());
    // The role is changed through the reference that getSelfInfo returns, before the window is
    // built, because the window reads it at construction.
    KLAppConfig::instance()->getSelfInfo().role = role;
    QTestMainWidget window(nullptr);
    // The role goes straight back to 1, the value initTestCase set, so later cases see the student
    // role.
    KLAppConfig::instance()->getSelfInfo().role = 1;
    QCOMPARE(KLConfig::getIniValue("gpuMode").toString(), gpuAfter);
    QCOMPARE(KLConfig::getIniValue("devices/captureMode").toInt(), modeAfter);
    // Exactly the named button is checked. An empty name means all three are unchecked.
    for (const char* radio : {"radioDS", "radioVFM", "radioMF"})
        QCOMPARE(child<QRadioButton>(window, radio)->isChecked(), checked == QLatin1String(radio));
    // Checking the stored mode's button at opening switches nothing: no camera test starts.
    QVERIFY(!standInCalls().contains("startDeviceTest"));
}

void tst_QTestMainWidget::noCameraShowsThePlaceholder()
{
    // The cameras are saved so the same ids and names can be plugged back in at the end.
    const QList<KLAgoraLiveDevice> cameras = KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(2));
    for (const KLAgoraLiveDevice& camera : cameras)
        RtcStandInSeam::unplugDevice(agora::rtc::kCaptureDevice, camera.id.toStdString());
    // Polls until the manager's refreshed list has no camera left.
    QTRY_VERIFY((KLAgoraLiveManager::instance().queryDevices(),
                 KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(2)).isEmpty()));
    {
        const auto window = openOnTests();
        QCOMPARE(child<QComboBox>(*window, "cmbCamera")->count(), 0);
        // With no camera, the label shows the no-camera image.
        QCOMPARE(child<QLabel>(*window, "labelNoCamera")->styleSheet(),
                 QStringLiteral("background-image:url(:/image/detect/img_nocamera.png);"));
        // Even with no camera, the camera tile still opens the camera page.
        child<QPushButton>(*window, "btnCamera")->click();
        QCOMPARE(child<QStackedWidget>(*window, "stackedWidgetTest")->currentIndex(), 2);
        child<QPushButton>(*window, "btnClose")->click();
    }
    // Plugs back the saved cameras and waits until the manager counts them all again, so later
    // cases find their devices.
    for (const KLAgoraLiveDevice& camera : cameras)
        RtcStandInSeam::plugDevice(agora::rtc::kCaptureDevice, camera.id.toStdString(), camera.name.toStdString());
    QTRY_VERIFY((KLAgoraLiveManager::instance().queryDevices(),
                 KLAgoraLiveManager::instance().getAllDeviceByType(KLAgoraLiveDeviceType(2)).size() == cameras.size()));
}

TOLVANE_SHELL_TEST_MAIN(tst_QTestMainWidget)
#include "tst_qtestmainwidget.moc"
