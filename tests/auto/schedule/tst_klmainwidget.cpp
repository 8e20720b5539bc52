// The main window: pages per role, tooltips, the quit question, the cache wipe once per version, the
// version check and the live start-up's permission questions.
#include "KLMainWidget.h"
#include "KLLessonRows.h"
#include "KLMainWidgetManager.h"
#include "KLScheduleServices.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLMainWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLMacHelper.h"
#include "KLMacHelperBackend.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "KLToolTipView.h"

#include <QJsonObject>
#include <QtTest>

namespace {

// Permissions as the test sets them; requests are answered at once (on this thread), as the test says.
class FakePermissions : public KLMacHelperBackend
{
public:
    // Each has-permission query reports the flag the test set beforehand, so the window's start-up
    // sees exactly the state a data row describes.
    bool hasMicrophonePermission() override { return mic; }
    // The request is logged, the stored permission becomes whatever `grant` says, and the answer
    // is called before returning. The window therefore learns the outcome synchronously, with no
    // event loop turn in between.
    void requestMicrophonePermission(Answer answer) override
    {
        requests << "mic";
        mic = grant;
        answer(grant);
    }
    bool hasCameraPermission() override { return camera; }
    void requestCameraPermission(Answer answer) override
    {
        requests << "camera";
        camera = grant;
        answer(grant);
    }
    bool hasScreenRecordPermission() override { return screen; }
    // A screen-recording request is only logged: `screen` keeps its value and no answer is ever
    // called back, so the window cannot wait on one.
    void requestScreenRecordPermission() override { requests << "screen"; }
    void closeNativeWindow(QWidget*) override {}

    // All four flags default to granted, so a test that never touches permissions gets no
    // permission questions at all.
    bool mic = true;
    bool camera = true;
    bool screen = true;
    bool grant = true;
    // Refers to the fixture's `requests` list, so the log survives after `setBackend` takes
    // ownership of this object or replaces it with another.
    QStringList& requests;
    explicit FakePermissions(QStringList& log) : requests(log) {}
};

} // namespace

// Each test builds its own `KLMainWidget` from a role set by `build`. Message boxes, URL opening,
// folder deletion, the live starter and the tooltip clock are routed through hooks into the fields
// below, so every effect can be checked without a real dialog, browser or clock.
class tst_KLMainWidget : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pagesPerRole_data();
    void pagesPerRole();
    void studentAvatarOpensTheProfile();
    void avatarFollowsTheProfilesEdit();
    void windowShadowIsDrawn();
    void tooltipsStackAndExpire();
    void tooltipOfTheWrongTypeShowsNothing();
    void quitQuestion_data();
    void quitQuestion();
    void materialsWindowToggles();
    void cacheWipeOncePerVersion();
    void versionCheck_data();
    void versionCheck();
    void permissionRuns_data();
    void permissionRuns();
    void deviceTestWaitsForTheLiveStart();

private:
    // Stores the signed-in user as id 7 named "Ann" with the given role (0 teacher, 1 student, 3
    // staff) and constructs a fresh window. The tests expect the live starter to receive "app42"
    // from the token set here.
    std::unique_ptr<KLMainWidget> build(int role);

    std::unique_ptr<FakeMaterials> materials;
    std::unique_ptr<ServerClock> clock;
    // `questions` receives every message-box text in order. `answer` is the reply the hook gives
    // to each of them.
    QStringList questions;
    // App ids handed to the live starter; one entry means the live start-up ran once.
    QStringList starts;
    QStringList requests;
    QList<QUrl> opened;
    QStringList deleted;
    bool answer = true;
    // Current time reported to `KLToolTipView`, so tooltip expiry moves only when a test assigns
    // to it.
    qint64 tipNow = 0;
};

// Every recorded list is emptied and `answer` returns to yes, so no test sees questions, starts or
// deletions left over from the previous one.
void tst_KLMainWidget::init()
{
    questions.clear();
    starts.clear();
    requests.clear();
    opened.clear();
    deleted.clear();
    answer = true;
    materials = std::make_unique<FakeMaterials>();
    clock = std::make_unique<ServerClock>();
    // The server clock is pinned to a fixed millisecond time, making time-dependent start-up
    // behaviour repeatable.
    clock->setServerTime(1800000000000);
    // Storing the running version (the label reads 3.4.3) marks the per-version cache wipe as
    // already done. Only `cacheWipeOncePerVersion`, which removes this value, sees it happen.
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.3"));
    KLScheduleServices::reset();
    // URLs are recorded instead of opened, and reported as opened successfully.
    KLScheduleServices::hooks().openUrl = [this](const QUrl& url) {
        opened << url;
        return true;
    };
    KLScheduleServices::hooks().runFolderDelete = [this](const QStringList& folders) { deleted << folders; };
    KLMessageBox::setAnswerHook([this](const QString& text) {
        questions << text;
        return answer;
    });
    KLMainWidget::setLiveStarter([this](const QString& appId, const QString&) { starts << appId; });
    KLMacHelper::instance()->setBackend(std::make_unique<FakePermissions>(requests));
    // Empty version info, so start-up asks no update question unless `versionCheck` stores one.
    KLAppConfig::instance()->setVersionInfo(KLAppVersionInfo());
    KLToolTipView::setClock([this] { return tipNow; });
}

// The hooks capture `this`, so they are cleared here before the fixture's recorded state goes
// away.
void tst_KLMainWidget::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
    KLMainWidget::setLiveStarter(nullptr);
    KLScheduleServices::reset();
    KLToolTipView::setClock(nullptr);
    materials.reset();
    clock.reset();
}

std::unique_ptr<KLMainWidget> tst_KLMainWidget::build(int role)
{
    setSelf(role, 7, QStringLiteral("Ann"), QStringLiteral("1:app42:sig"));
    return std::make_unique<KLMainWidget>(nullptr);
}

void tst_KLMainWidget::pagesPerRole_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("clearFiles");
    QTest::addColumn<bool>("materialsButton");
    // Columns are: role, expected page, whether the clear-caches button shows, whether the
    // materials button shows. Only the teacher sees materials, and only staff get `pageJianKe`.
    QTest::newRow("teacher") << 0 << "pageCourse" << false << true;
    QTest::newRow("student") << 1 << "pageCourse" << true << false;
    QTest::newRow("staff") << 3 << "pageJianKe" << true << false;
}

void tst_KLMainWidget::pagesPerRole()
{
    QFETCH(int, role);
    QFETCH(QString, page);
    QFETCH(bool, clearFiles);
    QFETCH(bool, materialsButton);
    auto window = build(role);
    Ui_KLMainWidget* ui = window->form();
    QCOMPARE(ui->stakedWidget->currentWidget()->objectName(), page);
    QVERIFY(ui->btnLesson->isChecked());
    QCOMPARE(!ui->btnClearCaches->isHidden(), clearFiles);
    QCOMPARE(!ui->btnMaterial->isHidden(), materialsButton);
    QVERIFY(ui->btnMin->isHidden());
    QVERIFY(ui->loadingWidget->isHidden());
    QCOMPARE(ui->txtUserName->text(), QStringLiteral("Ann"));
    QCOMPARE(ui->txtUserName->textFormat(), Qt::PlainText); // the name is a server text
    QCOMPARE(ui->txtVersion->text(), QStringLiteral("MacOS V 3.4.3"));
    // The window has a fixed 1020×660 size, which is also the size of the shadow picture checked
    // in `windowShadowIsDrawn`.
    QCOMPARE(window->size(), QSize(1020, 660));
}

void tst_KLMainWidget::studentAvatarOpensTheProfile()
{
    // A right press on the avatar switches to the profile page only for the student (role 1). For
    // the other roles it leaves the current page and the lesson button unchanged.
    for (int role : {0, 1, 3}) {
        auto window = build(role);
        const QWidget* before = window->form()->stakedWidget->currentWidget();
        QTest::mousePress(window->avatar(), Qt::RightButton);
        if (role == 1) {
            QCOMPARE(window->form()->stakedWidget->currentWidget(), window->form()->pageUserInfo);
            QVERIFY(!window->form()->btnLesson->isChecked());
        } else {
            QCOMPARE(window->form()->stakedWidget->currentWidget(), before);
            QVERIFY(window->form()->btnLesson->isChecked());
        }
    }
}

void tst_KLMainWidget::avatarFollowsTheProfilesEdit()
{
    // The new avatar URL lies under this host. The empty reload at the end keeps the host from
    // carrying into later tests.
    KLDeployConfig::loadFromJson(QJsonObject{{"upyunPictureHost", "https://pics.example/tolvane"}});
    auto window = build(1);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QColor before = window->avatar()->grab().toImage().pixelColor(40, 40);
    // The profile page stored a new avatar, whose picture it has fetched already.
    const QString url = QStringLiteral("https://pics.example/tolvane/new-avatar.png");
    // The picture is saved in advance at the viewer's cache path, so the avatar can show it
    // without any network. Its green fill is what the sample at (40, 40) must find afterwards.
    QImage picture(60, 60, QImage::Format_ARGB32);
    picture.fill(QColor(0, 200, 0));
    QVERIFY(picture.save(KLNetworkImagerViewer::cachePathFor(url), "PNG"));
    KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    self.avatarUrl = url;
    KLAppConfig::instance()->setSelfInfo(self);
    // Changing the stored self info alone does not touch the avatar; only the `EVT_AVATAR_EDIT`
    // event makes it pick up the new URL.
    QCOMPARE(window->avatar()->getUrl(), QString());
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_AVATAR_EDIT"), MBAny(nullptr));
    QCOMPARE(window->avatar()->getUrl(), url);
    const QColor after = window->avatar()->grab().toImage().pixelColor(40, 40);
    QCOMPARE(after, QColor(0, 200, 0));
    QVERIFY(before != after);
    // The name label is not refreshed by it.
    QCOMPARE(window->form()->txtUserName->text(), QStringLiteral("Ann"));
    KLDeployConfig::loadFromJson(QJsonObject());
}

void tst_KLMainWidget::windowShadowIsDrawn()
{
    // The form's frame picture is compiled in, at the window's size.
    QCOMPARE(QImage(QStringLiteral("://image/img_bgshadow.png")).size(), QSize(1020, 660));
    auto window = build(0);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QImage shot = window->grab().toImage();
    QCOMPARE(shot.size(), QSize(1020, 660));
    // Along every edge, inside the 5-pixel margin, a dark shadow that fades outwards; the window is
    // translucent there without it.
    const QPoint edges[][2] = {{QPoint(3, 330), QPoint(0, 330)},
                               {QPoint(1016, 330), QPoint(1019, 330)},
                               {QPoint(510, 3), QPoint(510, 0)},
                               {QPoint(510, 656), QPoint(510, 659)}};
    // Each pair is a point 3 px inside an edge and the outermost pixel on that edge. For example,
    // on the right edge x = 1016 is compared with x = 1019 of the 1020-wide grab.
    for (const auto& edge : edges) {
        const QColor inner = shot.pixelColor(edge[0]);
        const QColor outer = shot.pixelColor(edge[1]);
        // The alpha must lie strictly between 20 and 200: the shadow is visible but not opaque.
        QVERIFY2(inner.alpha() > 20 && inner.alpha() < 200, qPrintable(QString::number(inner.alpha())));
        QVERIFY(inner.red() < 60 && inner.green() < 60 && inner.blue() < 60);
        QVERIFY(outer.alpha() < inner.alpha());
    }
}

void tst_KLMainWidget::tooltipsStackAndExpire()
{
    auto window = build(0);
    const auto tip = [](const QString& text) {
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_SHOW_TOOLTIPS"), MBAny(text));
    };
    QPointer<KLToolTipView> first;
    // Tip i appears at (i − 1) × 100 ms, so tips go up at 0, 100 … 500 ms. At most five are kept,
    // so the sixth evicts tip 1.
    for (int i = 1; i <= 6; ++i) {
        tip(QStringLiteral("tip %1").arg(i));
        if (i == 1)
            first = window->tooltips().first();
        tipNow += 100;
    }
    QVERIFY(!first); // deleted at once when the sixth came
    QCOMPARE(window->tooltips().size(), 5);
    // Tips stack at x = 500 from y = 100 in 60 px steps, so the fifth sits at y = 340.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(window->tooltips().at(i)->pos(), QPoint(500, 100 + i * 60));
    // The oldest went up at 0 ms + 100 (tip 2); at 3099 ms none has had its 3000 ms.
    tipNow = 3099;
    window->tickToolTips();
    QCOMPARE(window->tooltips().size(), 5);
    tipNow = 3100;
    window->tickToolTips();
    QCOMPARE(window->tooltips().size(), 4);
    QCOMPARE(window->tooltips().first()->pos(), QPoint(500, 100)); // the next one moved up
    // The newest tip went up at 500 ms, so at 10000 ms every remaining tip has passed its 3000 ms
    // and all are removed in one tick.
    tipNow = 10000;
    window->tickToolTips();
    QVERIFY(window->tooltips().isEmpty());
}

void tst_KLMainWidget::tooltipOfTheWrongTypeShowsNothing()
{
    auto window = build(0);
    // Only a text payload makes a tooltip; an int and a null payload are both ignored.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_SHOW_TOOLTIPS"), MBAny(42));
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_SHOW_TOOLTIPS"), MBAny(nullptr));
    QVERIFY(window->tooltips().isEmpty());
}

void tst_KLMainWidget::quitQuestion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
}

void tst_KLMainWidget::quitQuestion()
{
    QFETCH(bool, yes);
    auto window = build(1);
    // Waits until the live start-up has run, so the close click lands on a fully started window.
    QTRY_COMPARE(starts.size(), 1);
    // The application object deletes the main window while it handles the event.
    struct Closer
    {
        std::unique_ptr<KLMainWidget>* window;
        int closes = 0;
        void onClose(const QString&, const MBAny&)
        {
            ++closes;
            window->reset();
        }
    } closer{&window};
    // The listener is registered only around the click and removed right after, because `closer`
    // lives on the stack and must not be called once this test ends.
    MBEventDispatcher::instance()->addEventListener(QStringLiteral("CLOSE_APP"), &Closer::onClose, &closer);
    answer = yes;
    window->form()->btnClose->click();
    MBEventDispatcher::instance()->removeEventListener(QStringLiteral("CLOSE_APP"), &Closer::onClose, &closer);
    QCOMPARE(questions.last(), QStringLiteral("Do you want to quit the platform ?"));
    QCOMPARE(closer.closes, yes ? 1 : 0);
    // The window is gone exactly when the quit was confirmed; on "no" it survives the click.
    QCOMPARE(window == nullptr, yes);
}

void tst_KLMainWidget::materialsWindowToggles()
{
    QPointer<QWidget> materialsWindow;
    // The hook creates the materials window at the main window's construction. The `QPointer` lets
    // the test see that it is deleted along with its owner.
    KLScheduleServices::hooks().createMaterialWindow = [&materialsWindow]() -> QWidget* {
        materialsWindow = new QWidget;
        return materialsWindow;
    };
    auto window = build(0);
    QVERIFY(materialsWindow);
    QVERIFY(materialsWindow->isHidden());
    window->form()->btnMaterial->click();
    QVERIFY(materialsWindow->isVisible());
    window->form()->btnMaterial->click();
    QVERIFY(materialsWindow->isHidden());
    window.reset();
    QVERIFY(!materialsWindow); // owned by the main window
}

void tst_KLMainWidget::cacheWipeOncePerVersion()
{
    // Without a stored version the first show performs the wipe.
    KLConfig::removeIniValue(QStringLiteral("clearCaches"));
    auto window = build(1);
    window->show();
    // The wipe happens after `show`, so the test polls until the material folder is handed to the
    // delete hook. It must be the only folder.
    QTRY_COMPARE(deleted, QStringList{KLConfig::materialPath()});
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("clearCaches")).toString(), QStringLiteral("3.4.3"));
    // The materials service is first told to cancel and then to clear, in that order.
    QCOMPARE(materials->calls, (QStringList{"cancel", "clear"}));
    window->hide();
    window->show();
    // Pending events are run so that a second wipe, had one been triggered, would already be
    // recorded. The version stored by the first wipe prevents it.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QCOMPARE(deleted.size(), 1);
    // A stored older version wipes again.
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.2"));
    window->hide();
    window->show();
    QTRY_COMPARE(deleted.size(), 2);
}

void tst_KLMainWidget::versionCheck_data()
{
    QTest::addColumn<QString>("versionName");
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("closes");
    // Columns are: offered version name, download link, the user's answer, then whether the update
    // question appears, whether the link is opened, and whether the app closes.
    const QString https = QStringLiteral("https://updates.example/tolvane.dmg");
    QTest::newRow("same version") << "mac_3.4.3" << https << true << false << false << false;
    QTest::newRow("newer, No") << "mac_3.4.4" << https << false << true << false << false;
    QTest::newRow("newer, Yes") << "mac_3.4.4" << https << true << true << true << true;
    // For the http, file and host-less links the newer version is still asked about and accepted,
    // and the app closes, but nothing is opened. Only the https link with a host reaches
    // `openUrl`.
    QTest::newRow("newer, Yes, http link") << "mac_3.4.4"
                                           << "http://updates.example/a.dmg" << true << true << false << true;
    QTest::newRow("newer, Yes, file link") << "mac_3.4.10"
                                           << "file:///etc/passwd" << true << true << false << true;
    // A name without the "mac_" prefix is still taken as newer than 3.4.3 and asked about.
    QTest::newRow("newer, Yes, no host") << "3.5.0-rc"
                                         << "https://" << true << true << false << true;
}

void tst_KLMainWidget::versionCheck()
{
    QFETCH(QString, versionName);
    QFETCH(QString, link);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, opens);
    QFETCH(bool, closes);
    KLAppVersionInfo version;
    version.versionName = versionName;
    version.externalLink = link;
    KLAppConfig::instance()->setVersionInfo(version);
    answer = yes;
    BusRecorder bus({QStringLiteral("CLOSE_APP")});
    auto window = build(0);
    // Accepting an update closes the app and skips the live start-up. Every other path starts it
    // exactly once with "app42" and sends no close.
    if (closes) {
        QTRY_COMPARE(bus.events.size(), 1);
        QVERIFY(starts.isEmpty()); // no live start-up after an accepted update
    } else {
        QTRY_COMPARE(starts, QStringList{"app42"});
        QVERIFY(bus.events.isEmpty());
    }
    // The question text is compared verbatim, as the window shows it.
    QCOMPARE(questions.contains("new version need to upadte,do it right now?"), asked);
    QCOMPARE(opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(opened.first(), QUrl(link));
}

void tst_KLMainWidget::permissionRuns_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("mic");
    QTest::addColumn<bool>("camera");
    QTest::addColumn<bool>("screen");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("requested");
    // These three strings are compared character for character with what the message-box hook
    // receives.
    const QString micQ = QStringLiteral("The platform hasn`t gotten the micphone privacy,do you want to get it ?");
    const QString camQ = QStringLiteral("The platform hasn`t gotten the camera privacy,do you want to get it ?");
    const QString scrQ = QStringLiteral("The platform hasn`t gotten the screen record privacy,do you want to get it ?");
    QTest::newRow("all granted") << 0 << true << true << true << true << QStringList{} << QStringList{};
    // The student is asked about microphone and camera, in that order, but not about screen
    // recording even though that is denied. The teacher and staff rows with only screen denied are
    // asked about screen recording alone.
    QTest::newRow("student, none, Yes twice")
        << 1 << false << false << false << true << QStringList{micQ, camQ} << QStringList{"mic", "camera"};
    QTest::newRow("student, none, No") << 1 << false << false << false << false << QStringList{micQ, camQ}
                                       << QStringList{};
    QTest::newRow("teacher, screen only")
        << 0 << true << true << false << true << QStringList{scrQ} << QStringList{"screen"};
    QTest::newRow("staff, screen, No") << 3 << true << true << false << false << QStringList{scrQ} << QStringList{};
}

void tst_KLMainWidget::permissionRuns()
{
    QFETCH(int, role);
    QFETCH(bool, mic);
    QFETCH(bool, camera);
    QFETCH(bool, screen);
    QFETCH(bool, yes);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, requested);
    auto permissions = std::make_unique<FakePermissions>(requests);
    permissions->mic = mic;
    permissions->camera = camera;
    permissions->screen = screen;
    // With `grant` false every system request answers no. The expected lists show each question
    // asked once, and each request made once only after a yes.
    permissions->grant = false; // the system refuses: each question still comes only once
    KLMacHelper::instance()->setBackend(std::move(permissions));
    answer = yes;
    auto window = build(role);
    // The live start-up still runs exactly once, whether the permissions were refused or granted.
    QTRY_COMPARE(starts, QStringList{"app42"});
    // One more event round lets a late question or a second start show up before the lists are
    // compared.
    QCoreApplication::processEvents();
    QCOMPARE(questions, asked);
    QCOMPARE(requests, requested);
    QCOMPARE(starts.size(), 1);
    QVERIFY(window->manager()->isLiveStarted());
}

void tst_KLMainWidget::deviceTestWaitsForTheLiveStart()
{
    int tests = 0;
    KLScheduleServices::hooks().runDeviceTest = [&tests] { ++tests; };
    // With this token the live start-up is refused, which the user is told about. That message is
    // awaited on the next line.
    setSelf(0, 7, QStringLiteral("Ann"), QStringLiteral("no-app-id"));
    KLMainWidget window(nullptr);
    QTRY_VERIFY(!questions.isEmpty()); // the live start-up refused the token
    // Settings clicked before the live start-up has succeeded does not run the device test.
    window.form()->btnSettings->click();
    QCOMPARE(tests, 0);
    // Told once; the lesson list, which has no server here, may have said that it could not be loaded.
    int told = 0;
    // Tooltips carrying the lesson list's load-failure text are skipped. Exactly one other tooltip
    // must remain: the message about the refused start-up.
    for (const KLToolTipView* tip : window.tooltips()) {
        if (tip->text() != KLLessonRows::loadFailedText())
            ++told;
    }
    QCOMPARE(told, 1);
    // Once the live start-up is reported as done, the same settings click runs the device test
    // exactly once.
    window.manager()->onLiveStarted();
    window.form()->btnSettings->click();
    QCOMPARE(tests, 1);
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLMainWidget)
#include "tst_klmainwidget.moc"
