/*
 * Tests the courseware pane KLCoursewareView with Qt Test by building a pane for one role and then
 * driving it in one of three ways: calling its slots, emitting its page view's or decorator's
 * signals, or delivering live-class messages. Each case then reads back what the pane did from the
 * FakeWebView's calls and scripts lists, from sentSummary and sentEnvelopes for outgoing
 * signalling, from the decorator's overlays, and from warnings caught by a message handler. No
 * timer runs delayed work: makePane gives the pane a scheduler that only stores each delay and
 * task, so a case runs the task when it chooses. initTestCase joins the class once and installs
 * the page-set source, init writes a fresh package for each case, and cleanup drops the pane and
 * resets the audio mixer before the next case. Roles are passed as 0 for the teacher, 1 for a
 * student and 3 for staff.
 */
#include "KLCoursewareView.h"

#include "FakeWebView.h"
#include "KLCoursewareCanvas.h"
#include "KLCoursewarePaintView.h"
#include "KLCoursewareToolDelegate.h"
#include "KLPageScript.h"
#include "KLWebDecorator.h"
#include "KLWebItem.h"
#include "PackageMedia.h"
#include "PaneFixture.h"
#include "QtCourseWebView.h"

#include "ForgedNumbers.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLClassControlPolicy.h"

#include <QAbstractButton>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using namespace PaneFixture;

// Who sends as each role (never the own uid: the signalling channel's echo of the own messages is
// dropped before any handler).
int senderUid(int role)
{
    // Any role other than 0, 1 or 3 sends as kOutsider; the dispatch data pass -1 for this.
    return role == 0 ? kTeacher2 : role == 1 ? kStudent2 : role == 3 ? kStaff2 : kOutsider;
}

// Holds the warnings seen since the last clearRecords. The script-gate and video-id cases count
// the pane's "dropped" lines in it.
QStringList capturedWarnings;
// Holds the handler that was installed before captureMessages. Every message is forwarded to it.
QtMessageHandler previousHandler = nullptr;

// Records only QtWarningMsg text and always forwards, so the messages still reach the test log.
// previousHandler must be set before the first message arrives.
void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
    previousHandler(type, context, message);
}

// Parses the text as a JSON object into the QVariantMap form that received contents take, so
// expected contents can be compared with QCOMPARE. Text that is not an object gives an empty map.
QVariantMap json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
}

QString stopScript(const QString& id)
{
    return QString("document.getElementById(\"%1\").pause(); document.getElementById(\"%1\").currentTime = 0;").arg(id);
}

// Builds the expected play script for an element id, inserted as given, like stopScript.
QString playScript(const QString& id)
{
    return QString("document.getElementById(\"%1\").play();").arg(id);
}

} // namespace

class tst_KLCoursewareView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void supportedTypes_data();
    void supportedTypes();
    void constructionOpensForNonTeachers_data();
    void constructionOpensForNonTeachers();
    void formControls_data();
    void formControls();
    void formImagesAreCompiledIn();
    void pageViewGeometry_data();
    void pageViewGeometry();
    void resizePlacesThePageView();
    void drawingLayerLiesOverThePage_data();
    void drawingLayerLiesOverThePage();
    void pageReportSwitchesTheDrawingPage_data();
    void pageReportSwitchesTheDrawingPage();

    void dispatchThroughTheLiveClass_data();
    void dispatchThroughTheLiveClass();
    void forgedNumbersNeverHideTheCourseware_data();
    void forgedNumbersNeverHideTheCourseware();

    void pageSetAddressIsALocalFileUrl_data();
    void pageSetAddressIsALocalFileUrl();
    void pageSetLoadsOnceWithoutAPath();
    void teacherAnnouncesOpenAndClose();
    void closingStopsAndForgetsTheMedium();
    void openingShowsTheOverlaysOfThePlace_data();
    void openingShowsTheOverlaysOfThePlace();
    void pageTurnStopsThePlayingMedium_data();
    void pageTurnStopsThePlayingMedium();
    void pageReportIsAnnouncedByTeachersOnly_data();
    void pageReportIsAnnouncedByTeachersOnly();

    void lateJoinAsksForStateThenPage_data();
    void lateJoinAsksForStateThenPage();
    void reloginAsksTheTeacherAgain_data();
    void reloginAsksTheTeacherAgain();
    void pageRequestOfADestroyedPaneIsNotSent();
    void pageRequestWaitsOnTheRealTimer();
    void pageRequestsAreAnsweredOncePerSecondPerMember_data();
    void pageRequestsAreAnsweredOncePerSecondPerMember();
    void teacherLeavingOpensTheCourseware_data();
    void teacherLeavingOpensTheCourseware();

    void mediaPlayAppliesOnlyOnTheSamePageAndStep_data();
    void mediaPlayAppliesOnlyOnTheSamePageAndStep();
    void pageMediaOnAPageWithAVideoOverlay_data();
    void pageMediaOnAPageWithAVideoOverlay();
    void receivedScriptsPassTheGate_data();
    void receivedScriptsPassTheGate();
    void hostileVideoIdsAreDropped_data();
    void hostileVideoIdsAreDropped();
    void pageMediaPlayIsAnnouncedByTeachersOnly_data();
    void pageMediaPlayIsAnnouncedByTeachersOnly();
    void overlayPlayIsAnnouncedWithItsVideoInfo_data();
    void overlayPlayIsAnnouncedWithItsVideoInfo();
    void positionReportsAreSentByEveryRole();

    void closingTheCoursewareStopsPageAudio();
    void destroyingThePaneStopsPageAudio();

private:
    // Builds a 1000x700 pane for the role, replacing any earlier one, and points m_view at its
    // page view.
    KLCoursewareView* makePane(int role);
    // Empties every record a case compares: sent messages, engine calls, warnings, and the view's
    // calls and scripts.
    void clearRecords();

    // Application data folder for the whole suite. It is made once in initTestCase and kept until
    // the process ends.
    std::unique_ptr<QTemporaryDir> m_appData;
    // Package folder for one case. m_pageSet and the media files live under it, and cleanup
    // deletes it only after the pane is gone.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Owns the pane under test. Resetting it destroys the pane, which several cases do on purpose
    // mid-case.
    std::unique_ptr<KLCoursewareView> m_pane;
    // Does not own the page view. It is nulled whenever the pane is destroyed, because
    // clearRecords dereferences it when it is non-null.
    FakeWebView* m_view = nullptr;
    // The path the page-set source returns for material 42. It is read at each lookup, so changing
    // it between calls changes what a pane finds.
    QString m_pageSet;
    // The delays the pane passed to the recording scheduler, in order; entry i belongs to m_tasks
    // entry i.
    QList<int> m_delays;
    // The tasks the scheduler was given. Cases run them by hand with takeFirst, and none run on
    // their own.
    QList<std::function<void()>> m_tasks;
    // The time in ms returned by the clock that the rate-limit case installs with setClock.
    qint64 m_nowMs = 0;
};

void tst_KLCoursewareView::initTestCase()
{
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    // No poster frames and no decoding: the videos here are placeholders, and a real player's
    // streaming threads would outlive the suite.
    prepareProcess(m_appData->path() + "/School/Teacher");
    // After the program's logger took over and gave Qt's messages back, so that the warnings
    // still reach this suite.
    previousHandler = qInstallMessageHandler(captureMessages);
    // Joins once for the whole suite with kTeacher as the own account. Panes of every role are
    // then built inside this one session.
    QVERIFY(joinLiveClass(kTeacher, "Ann"));
    // The source is static and captures this. Only material id 42 yields a path, and any other id
    // yields the empty string, which a pane takes as having no page set.
    KLCoursewareView::setPageSetSource([this](int materialId) { return materialId == 42 ? m_pageSet : QString(); });
}

void tst_KLCoursewareView::init()
{
    setRoom();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Each case gets its own template file, so a case that rewrites m_pageSet or the package never
    // leaks into the next.
    m_pageSet = m_dir->path() + "/pkg/template.html";
    QVERIFY(writeFile(m_pageSet));
    // Media in the formats their names say: a page medium must be one before it is played or mixed.
    for (const char* file : {"a1.mp3", "clip.mp3"})
        QVERIFY(writeFile(m_dir->path() + "/pkg/data/pres/" + QLatin1String(file), PackageMedia::silentMp3()));
    QVERIFY(writeFile(m_dir->path() + "/pkg/data/pres/clip.mp4", PackageMedia::selfContainedMovie()));
    // Marked joined again for each case, after the package files exist and before any pane is
    // made.
    engine().joined = true;
    m_delays.clear();
    m_tasks.clear();
    // m_view is still null here, so only the signalling, engine and warning records are cleared.
    clearRecords();
}

void tst_KLCoursewareView::cleanup()
{
    // The pane goes first, while m_dir still exists. m_view is nulled so that clearRecords below
    // does not touch the destroyed view.
    m_pane.reset();
    m_view = nullptr;
    // Runs flushDeletes once the pane is released and before the mixer is reset.
    flushDeletes();
    // Whatever a case left in the mixer is not the next case's.
    KLAgoraLiveManager::instance().startAudioMixing(QString(), false);
    clearRecords();
    // The package folder is removed last, once nothing uses it.
    m_dir.reset();
}

void tst_KLCoursewareView::clearRecords()
{
    // Guarded because signalling may be unset; then there is nothing to clear.
    if (signalling)
        signalling->sent.clear();
    engine().calls.clear();
    capturedWarnings.clear();
    // m_view is null before the first makePane of a case and after a case destroys its pane.
    if (m_view) {
        m_view->calls.clear();
        m_view->scripts.clear();
    }
}

KLCoursewareView* tst_KLCoursewareView::makePane(int role)
{
    // The scheduler only records. Nothing delayed runs until a case calls a task from m_tasks,
    // which makes the 2000 ms page request deterministic.
    m_pane = openPane(role, QSize(1000, 700), [this](int delayMs, std::function<void()> task) {
        m_delays.append(delayMs);
        m_tasks.append(std::move(task));
    });
    // This unchecked cast relies on openPane giving the pane a FakeWebView as its page view.
    m_view = static_cast<FakeWebView*>(m_pane->pageView());
    return m_pane.get();
}

// ---- construction and layout

void tst_KLCoursewareView::supportedTypes_data()
{
    // Type names must match exactly. Upper or mixed case, other control kinds and the empty string
    // are all unsupported.
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("supported");
    QTest::newRow("statecontrol") << "statecontrol" << true;
    QTest::newRow("pptcontrol") << "pptcontrol" << true;
    QTest::newRow("doodlecontrol") << "doodlecontrol" << true;
    QTest::newRow("classcontrol") << "classcontrol" << true;
    QTest::newRow("PPTCONTROL") << "PPTCONTROL" << false;
    QTest::newRow("pptControl") << "pptControl" << false;
    QTest::newRow("chatcontrol") << "chatcontrol" << false;
    QTest::newRow("cmdcontrol") << "cmdcontrol" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_KLCoursewareView::supportedTypes()
{
    QFETCH(QString, type);
    QFETCH(bool, supported);
    makePane(1);
    QCOMPARE(m_pane->supportType(type), supported);
}

void tst_KLCoursewareView::constructionOpensForNonTeachers_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("opened");
    QTest::newRow("teacher") << 0 << false;
    QTest::newRow("student") << 1 << true;
    QTest::newRow("staff") << 3 << true;
}

void tst_KLCoursewareView::constructionOpensForNonTeachers()
{
    QFETCH(int, role);
    QFETCH(bool, opened);
    // Counted before the pane exists, so the check is relative to whatever handlers the suite or
    // earlier cases left registered.
    const int handlers = KLAgoraLiveNotify::instance().handlerCount();
    makePane(role);
    // The pane, and the chat dialog its tool bar makes.
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), handlers + 2);
    // Non-teacher panes open at construction: the page view shows and has a URL. A teacher's stays
    // hidden with no URL. Either way the view lives in contentArea.
    QCOMPARE(m_view->isVisible(), opened);
    QCOMPARE(m_view->getUrl().isEmpty(), !opened);
    QCOMPARE(m_view->parentWidget(), m_pane->contentArea());
    // A pane announces nothing while it is built: only a teacher announces, and a teacher's pane
    // stays closed.
    QVERIFY(sentSummary().isEmpty());
    // Destroying the pane must unregister both handlers, bringing the count back to where it
    // started.
    m_pane.reset();
    QCOMPARE(KLAgoraLiveNotify::instance().handlerCount(), handlers);
}

void tst_KLCoursewareView::formControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QSize>("fixedSize"); // (0, 0): not fixed
    QTest::addColumn<bool>("checkable");
    // The eight tool buttons are 40x40 and checkable.
    for (const char* button :
         {"btnPen", "btnText", "btnClear", "btnPPT", "btnHandup", "btnScreenShot", "btnScreenRecord", "btnMessage"})
        QTest::newRow(button) << button << "QPushButton" << QSize(40, 40) << true;
    // The refresh and paging buttons are 40x40 but not checkable.
    for (const char* button : {"btnRefresh", "btnPrevPage", "btnNextPage"})
        QTest::newRow(button) << button << "QPushButton" << QSize(40, 40) << false;
    QTest::newRow("labelPage") << "labelPage"
                               << "QPushButton" << QSize(60, 30) << false;
    QTest::newRow("colorBox") << "colorBox"
                              << "QGroupBox" << QSize(308, 28) << false;
    QTest::newRow("lineEditPage") << "lineEditPage"
                                  << "QLineEdit" << QSize() << false;
    QTest::newRow("labelMessage") << "labelMessage"
                                  << "QLabel" << QSize() << false;
    QTest::newRow("labelVersion") << "labelVersion"
                                  << "QLabel" << QSize() << false;
    QTest::newRow("contentWidget") << "contentWidget"
                                   << "QWidget" << QSize() << false;
    QTest::newRow("toolWidget") << "toolWidget"
                                << "QWidget" << QSize() << false;
}

void tst_KLCoursewareView::formControls()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QSize, fixedSize);
    QFETCH(bool, checkable);
    makePane(0);
    QCOMPARE(m_pane->objectName(), QString("KLCoursewareView"));
    auto* widget = m_pane->findChild<QWidget*>(name);
    QVERIFY(widget != nullptr);
    QCOMPARE(QString(widget->metaObject()->className()), className);
    // A default QSize is invalid, so rows without a fixed size skip the minimum and maximum
    // checks.
    if (fixedSize.isValid()) {
        QCOMPARE(widget->minimumSize(), fixedSize);
        QCOMPARE(widget->maximumSize(), fixedSize);
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QCOMPARE(button->isCheckable(), checkable);
        // Every button starts with empty text except labelPage, which reads "0/0" until a page is
        // reported.
        QCOMPARE(button->text(), name == "labelPage" ? QString("0/0") : QString());
    }
    // toolWidget has a fixed height of 100 only, which is why the content area in
    // resizePlacesThePageView gets the pane's height less 100.
    if (name == "toolWidget") {
        QCOMPARE(widget->minimumHeight(), 100);
        QCOMPARE(widget->maximumHeight(), 100);
    }
}

void tst_KLCoursewareView::formImagesAreCompiledIn()
{
    makePane(0);
    QStringList images;
    // Matches image URLs in style sheets with or without the leading colon. Both
    // "url(://image/a.png)" and "url(/image/a.png)" match, and the capture starts at the optional
    // colon.
    const QRegularExpression url(QStringLiteral("url\\((:?/+image/[^)]+)\\)"));
    const QList<QWidget*> widgets = m_pane->findChildren<QWidget*>();
    for (const QWidget* widget : widgets) {
        auto it = url.globalMatch(widget->styleSheet());
        while (it.hasNext())
            images.append(it.next().captured(1));
    }
    // Duplicates are dropped first, so 26 is the number of distinct image references across all
    // child widgets.
    images.removeDuplicates();
    QCOMPARE(images.size(), 26);
    QVERIFY(images.contains("://image/ppt_img_logo.png"));
    for (const QString& image : qAsConst(images)) {
        // Rebuilds a resource path from the "image/" part, e.g. "://image/ppt_img_logo.png"
        // becomes ":/image/ppt_img_logo.png". A null QImage means the file is not among the
        // compiled resources.
        const QString resource = ":/" + image.mid(image.indexOf("image/"));
        QVERIFY2(!QImage(resource).isNull(), qPrintable(resource));
    }
}

void tst_KLCoursewareView::pageViewGeometry_data()
{
    QTest::addColumn<QSize>("content");
    QTest::addColumn<QRect>("place");
    // The expected rectangle is the largest 4:3 box centred in the content. For 900x700 the height
    // is 900*3/4 = 675 and the top is (700-675)/2 = 12.5, expected as 13. For 1000x600 the width
    // is 800 and the left edge is 100.
    QTest::newRow("900x700") << QSize(900, 700) << QRect(0, 13, 900, 675);
    QTest::newRow("1000x600") << QSize(1000, 600) << QRect(100, 0, 800, 600);
    QTest::newRow("800x600") << QSize(800, 600) << QRect(0, 0, 800, 600);
    // An empty content area gives an empty rectangle at the origin.
    QTest::newRow("0x0") << QSize(0, 0) << QRect(0, 0, 0, 0);
    // 901*3/4 = 675.75 is cut to 675, leaving (677-675)/2 = 1 above.
    QTest::newRow("odd 901x677") << QSize(901, 677) << QRect(0, 1, 901, 675);
    // A tall area fits by width: 400*3/4 = 300 high, centred at (900-300)/2 = 300.
    QTest::newRow("tall 400x900") << QSize(400, 900) << QRect(0, 300, 400, 300);
}

void tst_KLCoursewareView::pageViewGeometry()
{
    QFETCH(QSize, content);
    QFETCH(QRect, place);
    // The second argument is 1.0f in every row.
    QCOMPARE(KLCoursewareView::pageViewGeometry(content, 1.0f), place);
}

void tst_KLCoursewareView::resizePlacesThePageView()
{
    makePane(1);
    m_pane->resize(1300, 900);
    const QSize content = m_pane->contentArea()->size();
    QCOMPARE(content.height(), 800); // the tool bar below keeps its 100
    QCOMPARE(m_view->geometry(), KLCoursewareView::pageViewGeometry(content, 1.0f));
    // Worked through: the content is 1300x800, the width is 800*4/3 = 1066.7 cut to 1066, and the
    // left edge is (1300-1066)/2 = 117.
    QCOMPARE(m_view->geometry(), QRect(117, 0, 1066, 800));
}

void tst_KLCoursewareView::drawingLayerLiesOverThePage_data()
{
    QTest::addColumn<int>("role");
    QTest::newRow("teacher") << 0;
    QTest::newRow("student") << 1;
}

void tst_KLCoursewareView::drawingLayerLiesOverThePage()
{
    QFETCH(int, role);
    makePane(role);
    KLCoursewarePaintView* layer = m_pane->drawingLayer();
    QVERIFY(layer);
    QCOMPARE(layer->parentWidget(), m_pane->contentArea());
    // Made after the page view: above it.
    const QObjectList siblings = m_pane->contentArea()->children();
    QVERIFY(siblings.indexOf(layer) > siblings.indexOf(m_view));
    // Built closed, drawing nothing, in the tool bar's colour.
    QVERIFY(layer->isHidden());
    QVERIFY(!layer->canvas()->isActive());
    // The canvas starts with the colour the tool bar currently shows, so the two agree before any
    // pick.
    QCOMPARE(layer->canvas()->curColor(), m_pane->toolBar()->getColor());

    m_pane->onOpenPaint(true, false, false);
    m_pane->resize(1300, 900);
    // Over the page view while it shows, over the whole content area while it does not.
    const QRect expected = m_view->isVisible() ? m_view->geometry() : m_pane->contentArea()->rect();
    QCOMPARE(layer->geometry(), expected);
}

void tst_KLCoursewareView::pageReportSwitchesTheDrawingPage_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("drawingPage");
    // The drawing page follows a page report only while the page view shows. The teacher's hidden
    // view leaves it at 0.
    QTest::newRow("student, page view shown") << 1 << 4;
    QTest::newRow("teacher, page view hidden") << 0 << 0;
}

void tst_KLCoursewareView::pageReportSwitchesTheDrawingPage()
{
    QFETCH(int, role);
    QFETCH(int, drawingPage);
    makePane(role);
    m_view->page = 4;
    // The signal gives 9 pages, page 4, step 1. The label reads "page/total" for both roles,
    // whether or not the view shows.
    emit m_view->onPageInfo(9, 4, 1);
    QCOMPARE(m_pane->drawingLayer()->canvas()->currentPage(), drawingPage);
    QCOMPARE(m_pane->findChild<QAbstractButton*>("labelPage")->text(), QString("4/9"));
}

// ---- dispatch

void tst_KLCoursewareView::dispatchThroughTheLiveClass_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("senderRole"); // -1: a student of another lesson
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("target");
    QTest::addColumn<bool>("startOpen");
    // "open" or "closed" afterwards, then the page view's navigation, the scripts run, what was sent
    // and the overlays shown.
    QTest::addColumn<QStringList>("effects");

    // actionType chooses the action. When the key is absent it reads as 0, as the "no actionType"
    // row shows by closing the courseware.
    const QString hide = R"({"actionType":0})";
    const QString show = R"({"actionType":2})";
    const QString stateRequest = R"({"actionType":4})";
    const QString pageRequest = R"({"actionType":5})";
    const QString jump = R"({"actionType":0,"pageId":3,"step":2,"content":"Presentation.JumpToAnim(2,3,1);"})";
    const QString play = R"({"actionType":1,"pageId":0,"frame":0,"isPlay":true,)"
                         R"("content":"document.getElementById(\"a1\").play();"})";
    const QString position = R"({"actionType":4,"webKey":"clip","content":"/data/pres/clip.mp4","position":1500,)"
                             R"("x":0,"y":0,"w":5000,"h":5000})";

    using L = QStringList;
    // statecontrol 0 and 2: followed by non-teachers, from the teacher only.
    QTest::newRow("hide, teacher to student") << 1 << 0 << "statecontrol" << hide << 0 << true << L{"closed"};
    QTest::newRow("hide, teacher to staff") << 3 << 0 << "statecontrol" << hide << 0 << true << L{"closed"};
    QTest::newRow("hide, teacher to teacher") << 0 << 0 << "statecontrol" << hide << 0 << true << L{"open"};
    QTest::newRow("hide, student to student") << 1 << 1 << "statecontrol" << hide << 0 << true << L{"open"};
    QTest::newRow("hide, staff to student") << 1 << 3 << "statecontrol" << hide << 0 << true << L{"open"};
    QTest::newRow("hide, outsider to student") << 1 << -1 << "statecontrol" << hide << 0 << true << L{"open"};
    // With no actionType the message is a hide.
    QTest::newRow("no actionType, teacher to student") << 1 << 0 << "statecontrol"
                                                       << "{}" << 0 << true << L{"closed"};
    // The show rows start closed so that an opening shows in the effects.
    QTest::newRow("show, teacher to student") << 1 << 0 << "statecontrol" << show << 0 << false << L{"open"};
    QTest::newRow("show, teacher to teacher") << 0 << 0 << "statecontrol" << show << 0 << false << L{"closed"};
    QTest::newRow("show, student to student") << 1 << 1 << "statecontrol" << show << 0 << false << L{"closed"};
    // Action 3 leaves the state as it was.
    QTest::newRow("action 3, teacher to student") << 1 << 0 << "statecontrol"
                                                  << R"({"actionType":3})" << 0 << true << L{"open"};
    // statecontrol 4 and 5: asked by any member, answered by teachers to the one who asked.
    QTest::newRow("state request, student to teacher")
        << 0 << 1 << "statecontrol" << stateRequest << kTeacher << true << L{"open", "statecontrol 2 to 1009"};
    // This row starts closed, so the answer carries action 0: it reports the teacher pane's own
    // state rather than echoing the request.
    QTest::newRow("state request, staff to teacher")
        << 0 << 3 << "statecontrol" << stateRequest << kTeacher << false << L{"closed", "statecontrol 0 to 2011"};
    QTest::newRow("state request, teacher to teacher")
        << 0 << 0 << "statecontrol" << stateRequest << kTeacher << true << L{"open", "statecontrol 2 to 1008"};
    // The answer goes to the sender's uid, not to the uid the request named.
    QTest::newRow("state request naming another uid")
        << 0 << 1 << "statecontrol" << stateRequest << kStudent << true << L{"open", "statecontrol 2 to 1009"};
    QTest::newRow("state request, student to student")
        << 1 << 1 << "statecontrol" << stateRequest << 0 << true << L{"open"};
    // An outsider is not answered, and a student pane does not answer at all.
    QTest::newRow("state request, outsider to teacher")
        << 0 << -1 << "statecontrol" << stateRequest << kTeacher << true << L{"open"};
    // A page request is answered with two pptcontrol messages, actions 0 and 3, sent to the asker
    // only.
    QTest::newRow("page request, student to teacher") << 0 << 1 << "statecontrol" << pageRequest << kTeacher << true
                                                      << L{"open", "pptcontrol 0 to 1009", "pptcontrol 3 to 1009"};
    QTest::newRow("page request, staff to teacher") << 0 << 3 << "statecontrol" << pageRequest << kTeacher << true
                                                    << L{"open", "pptcontrol 0 to 2011", "pptcontrol 3 to 2011"};
    // A staff pane does not answer page requests.
    QTest::newRow("page request, student to staff")
        << 3 << 1 << "statecontrol" << pageRequest << 0 << true << L{"open"};
    // pptcontrol: from the teacher only, followed by every role.
    QTest::newRow("page, teacher to student")
        << 1 << 0 << "pptcontrol" << jump << 0 << true << L{"open", "gotoPageFrame(3,2)"};
    // A jump from the second teacher account is not followed on the teacher's pane.
    QTest::newRow("page, a second teacher to the teacher") << 0 << 0 << "pptcontrol" << jump << 0 << true << L{"open"};
    QTest::newRow("page, teacher to staff naming another uid")
        << 3 << 0 << "pptcontrol" << jump << kStudent << true << L{"open", "gotoPageFrame(3,2)"};
    QTest::newRow("page, student to student") << 1 << 1 << "pptcontrol" << jump << 0 << true << L{"open"};
    QTest::newRow("page, staff to teacher") << 0 << 3 << "pptcontrol" << jump << 0 << true << L{"open"};
    // Missing pageId and step read as 0.
    QTest::newRow("page without keys, teacher to student") << 1 << 0 << "pptcontrol"
                                                           << "{}" << 0 << true << L{"open", "gotoPageFrame(0,0)"};
    // Numbers written as text read as 0, so this jump lands on page 0 step 0.
    QTest::newRow("page as text, teacher to student")
        << 1 << 0 << "pptcontrol"
        << R"({"actionType":0,"pageId":"3","step":"2"})" << 0 << true << L{"open", "gotoPageFrame(0,0)"};
    // actionType "1" as text reads as 0, a jump, which the navigation to page 3 step 2 shows.
    QTest::newRow("action as text, teacher to student")
        << 1 << 0 << "pptcontrol"
        << R"({"actionType":"1","pageId":3,"step":2})" << 0 << true << L{"open", "gotoPageFrame(3,2)"};
    // "2" as text reads as 0, so a show written as text hides the courseware.
    QTest::newRow("show as text, teacher to student") << 1 << 0 << "statecontrol"
                                                      << R"({"actionType":"2"})" << 0 << true << L{"closed"};
    QTest::newRow("play, teacher to student")
        << 1 << 0 << "pptcontrol" << play << 0 << true << L{"open", "js " + playScript("a1")};
    QTest::newRow("play, student to teacher") << 0 << 1 << "pptcontrol" << play << 0 << true << L{"open"};
    // pptcontrol action 2 has no effect.
    QTest::newRow("action 2, teacher to student") << 1 << 0 << "pptcontrol"
                                                  << R"({"actionType":2})" << 0 << true << L{"open"};
    // Action 4 places the named video as one overlay on the page.
    QTest::newRow("position, teacher to student")
        << 1 << 0 << "pptcontrol" << position << 0 << true << L{"open", "overlays 1"};
    QTest::newRow("position, student to student") << 1 << 1 << "pptcontrol" << position << 0 << true << L{"open"};
    // Type matching is case-sensitive, so the upper-case type is ignored.
    QTest::newRow("PPTCONTROL, teacher to student") << 1 << 0 << "PPTCONTROL" << jump << 0 << true << L{"open"};
}

void tst_KLCoursewareView::dispatchThroughTheLiveClass()
{
    QFETCH(int, ownRole);
    QFETCH(int, senderRole);
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(int, target);
    QFETCH(bool, startOpen);
    QFETCH(QStringList, effects);

    makePane(ownRole);
    m_pane->onOpenPPT(startOpen);
    clearRecords();

    // The teacher is the room's own teacher, but on the teacher's machine, where that uid is the own one:
    // there it is a second teacher account.
    deliver(type, content, senderRole == 0 && ownRole != 0 ? kTeacher : senderUid(senderRole), target);

    // Effects are collected in the column's order: visibility, navigation calls, scripts prefixed
    // "js ", sent messages, and the overlay count.
    QStringList seen{m_view->isVisible() ? "open" : "closed"};
    seen += m_view->calls;
    for (const QString& script : qAsConst(m_view->scripts))
        seen.append("js " + script);
    seen += sentSummary();
    // Overlays are listed only when there are some, so rows without overlays need no entry.
    if (!m_pane->pageDecorator()->getItems().isEmpty())
        seen.append(QString("overlays %1").arg(m_pane->pageDecorator()->getItems().size()));
    QCOMPARE(seen, effects);
}

void tst_KLCoursewareView::forgedNumbersNeverHideTheCourseware_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("json");
    // One row for each forged message that ForgedNumbers builds for kStudent2 as the sender.
    for (const ForgedNumbers::Message& message : ForgedNumbers::messages(kStudent2)) {
        QTest::addRow("%s to a student", message.tag.constData()) << 1 << message.type << message.json;
        // Staff panes read every other kind as students' do.
        if (message.type == "statecontrol")
            QTest::addRow("%s to staff", message.tag.constData()) << 3 << message.type << message.json;
    }
}

// A student forges a number ("actionType" "4" as text, 4.4, 2^32 + 4, ...) so that the policy takes the
// message for one it may send while the panes obey another: a catch-up request that every student's and
// staff member's pane would read as action 0 and hide the courseware for. The policy reads the number as
// the pane does, refuses it, and nothing changes on any pane.
void tst_KLCoursewareView::forgedNumbersNeverHideTheCourseware()
{
    QFETCH(int, ownRole);
    QFETCH(QString, type);
    QFETCH(QString, json);

    makePane(ownRole);
    // Non-teacher panes start open, so any hide would show up.
    QVERIFY(m_view->isVisible());
    clearRecords();

    deliver(type, json, kStudent2);

    QVERIFY(m_view->isVisible());
    QCOMPARE(m_view->calls, QStringList());
    QCOMPARE(m_view->scripts, QStringList());
    QCOMPARE(sentSummary(), QStringList());
    // The forged message must not grant drawing or open the drawing layer either.
    QVERIFY(!m_pane->hasDrawingRight());
    QVERIFY(m_pane->drawingLayer()->isHidden());
    // Not merely harmless here: refused before any handler saw it.
    const QVariantMap content = QJsonDocument::fromJson(json.toUtf8()).object().toVariantMap();
    // The policy is asked directly, with the room teacher's uid as the live class passes it.
    const int roomTeacher = KLAppConfig::instance()->getRoomTeacher().uid;
    QVERIFY2(!KLClassControlPolicy::accepts(type, content, kStudent2, roomTeacher), qPrintable(json));
}

// ---- state and page sync

void tst_KLCoursewareView::pageSetAddressIsALocalFileUrl_data()
{
    QTest::addColumn<QString>("relative");
    // Each row puts a character with URL meaning (#, ?, %, a written "%20", a space) in the path.
    // It must stay part of the file name.
    QTest::newRow("plain") << "/pkg/template.html";
    QTest::newRow("hash in a folder") << "/a#b/template.html";
    QTest::newRow("question mark in a folder") << "/what?now/template.html";
    QTest::newRow("percent in a folder") << "/100%/template.html";
    QTest::newRow("percent-20 as written") << "/my%20pkg/template.html";
    QTest::newRow("spaces") << "/my lesson/page one.html";
}

void tst_KLCoursewareView::pageSetAddressIsALocalFileUrl()
{
    QFETCH(QString, relative);
    m_pageSet = m_dir->path() + relative;
    makePane(1);
    const QString address = m_view->getUrl();
    // Checks that the address is a file URL string.
    QVERIFY(address.startsWith("file:///"));
    // Read back the way the page view reads it: the same file, nothing cut off as a fragment or query.
    const QUrl url = QtCourseWebView::engineUrlFor(address);
    QVERIFY(!url.hasFragment());
    QVERIFY(!url.hasQuery());
    QCOMPARE(url.toLocalFile(), m_pageSet);
    // The view is loaded exactly once, with that same address.
    QCOMPARE(m_view->calls, QStringList{"loadUrl(" + address + ")"});
}

void tst_KLCoursewareView::pageSetLoadsOnceWithoutAPath()
{
    // An empty m_pageSet makes the source return the empty string for material 42.
    m_pageSet.clear();
    makePane(0);
    m_pane->onOpenPPT(true);
    // "file:///" alone would have the engine list "/" and make it the package the page may read.
    QCOMPARE(m_view->calls, QStringList());
    QVERIFY(m_view->getUrl().isEmpty());
    QVERIFY(m_view->isVisible());
    // The material completes later: the pane looked once, as it loads once.
    m_pageSet = m_dir->path() + "/pkg/template.html";
    // Closing and reopening after the path appears still loads nothing.
    m_pane->onOpenPPT(false);
    m_pane->onOpenPPT(true);
    QCOMPARE(m_view->calls, QStringList());
    // No base path reaches the decorator either, so no overlay list can be read from a package.
    QCOMPARE(m_pane->pageDecorator()->getBasePath(), QString());
}

void tst_KLCoursewareView::teacherAnnouncesOpenAndClose()
{
    makePane(0);
    m_pane->onOpenPPT(true);
    m_pane->onOpenPPT(false);
    // Each open and each close by the teacher announces statecontrol 2 or 0 to target 0, meaning
    // everyone.
    QCOMPARE(sentSummary(), QStringList({"statecontrol 2 to 0", "statecontrol 0 to 0"}));
    QCOMPARE(m_view->calls.size(), 1); // loaded at the first opening only
    m_pane->onOpenPPT(true);
    QCOMPARE(m_view->calls.size(), 1);
}

void tst_KLCoursewareView::closingStopsAndForgetsTheMedium()
{
    makePane(0);
    m_pane->onOpenPPT(true);
    // The medium "m" is playing when the close comes.
    m_pane->onPlayMedia("m", true);
    clearRecords();
    m_pane->onOpenPPT(false);
    QCOMPARE(m_view->scripts, QStringList{stopScript("m")});
    // The pane no longer reports a current medium after closing.
    QCOMPARE(m_pane->currentMedia(), QString());
    // The stop is local: only the closed state goes out.
    QCOMPARE(sentSummary(), QStringList{"statecontrol 0 to 0"});
}

void tst_KLCoursewareView::openingShowsTheOverlaysOfThePlace_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("opening"); // "button", "reopen" or "statecontrol"
    QTest::newRow("teacher opens") << 0 << "button";
    QTest::newRow("teacher reopens") << 0 << "reopen";
    QTest::newRow("student shown by the teacher") << 1 << "statecontrol";
}

// The page reports nothing when the courseware is merely shown again: the overlays of the page and
// step on display come from the opening itself.
void tst_KLCoursewareView::openingShowsTheOverlaysOfThePlace()
{
    QFETCH(int, role);
    QFETCH(QString, opening);
    // index.json lists one image overlay (type 1) covering 5000x5000 for page 2 step 1, and the
    // file it names is written too.
    const QJsonObject overlay{{"id", "pic"}, {"data", "/data/pic.png"}, {"type", 1}, {"x", 0}, {"y", 0}, {"w", 5000},
                              {"h", 5000}};
    const QJsonObject place{{"page", 2}, {"frame", 1}, {"data", QJsonArray{overlay}}};
    QVERIFY(writeFile(m_dir->path() + "/pkg/plugins/index.json",
                      QJsonDocument(QJsonObject{{"data", QJsonArray{place}}}).toJson()));
    QVERIFY(writeFile(m_dir->path() + "/pkg/data/pic.png"));

    makePane(role);
    // The fake reports page 2 step 1, the place the overlay is listed for, and no page report is
    // emitted.
    m_view->page = 2;
    m_view->frame = 1;
    if (opening == "statecontrol") {
        // Hiding first clears the overlays, so the check after the show proves the show itself
        // added them.
        deliver("statecontrol", R"({"actionType":0})", kTeacher);
        QVERIFY(m_pane->pageDecorator()->getItems().isEmpty());
        deliver("statecontrol", R"({"actionType":2})", kTeacher);
    } else {
        m_pane->onOpenPPT(true);
        if (opening == "reopen") {
            m_pane->onOpenPPT(false);
            // Closing removes the overlays, so a reopen must add them again.
            QVERIFY(m_pane->pageDecorator()->getItems().isEmpty());
            m_pane->onOpenPPT(true);
        }
    }
    QVERIFY(m_view->isVisible());
    const QVector<KLWebItem*> items = m_pane->pageDecorator()->getItems();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first()->getItemInfo().id, QString("pic"));
}

void tst_KLCoursewareView::pageTurnStopsThePlayingMedium_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("turn");
    QTest::addColumn<QString>("navigation");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<QString>("medium");
    QTest::addColumn<QString>("literal"); // the medium's id as the script spells it
    QTest::newRow("teacher, next") << 0 << "next"
                                   << "gotoNext()" << true << "m"
                                   << "m";
    QTest::newRow("teacher, prev") << 0 << "prev"
                                   << "gotoPrev()" << true << "m"
                                   << "m";
    QTest::newRow("teacher, page box") << 0 << "goto"
                                       << "gotoPageFrame(7,0)" << true << "m"
                                       << "m";
    QTest::newRow("student, next") << 1 << "next"
                                   << "gotoNext()" << false << "m"
                                   << "m";
    QTest::newRow("staff, prev") << 3 << "prev"
                                 << "gotoPrev()" << false << "m"
                                 << "m";
    QTest::newRow("teacher, next, id with a dot") << 0 << "next"
                                                  << "gotoNext()" << true << "clip.v2"
                                                  << "clip\\u002ev2";
    QTest::newRow("teacher, page box, CJK id")
        << 0 << "goto"
        << "gotoPageFrame(7,0)" << true << QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91") << "\\u89c6\\u9891";
    QTest::newRow("student, prev, id with a dot") << 1 << "prev"
                                                  << "gotoPrev()" << false << "clip.v2"
                                                  << "clip\\u002ev2";
}

void tst_KLCoursewareView::pageTurnStopsThePlayingMedium()
{
    QFETCH(int, role);
    QFETCH(QString, turn);
    QFETCH(QString, navigation);
    QFETCH(bool, announced);
    QFETCH(QString, medium);
    QFETCH(QString, literal);
    makePane(role);
    m_view->page = 2;
    m_view->frame = 1;
    m_pane->onPlayMedia(medium, true);
    clearRecords();

    // The three turns are next, previous, and the page box to page 7 step 0, picked by the row's
    // turn name.
    const std::function<void()> turns[] = {[this] { m_pane->onNextPage(); }, [this] { m_pane->onPrevPage(); },
                                           [this] { m_pane->onGotoPage(7, 0); }};
    turns[turn == "next" ? 0 : turn == "prev" ? 1 : 2]();

    // Every role stops the medium locally before navigating and forgets it.
    QCOMPARE(m_view->scripts, QStringList{stopScript(literal)});
    QCOMPARE(m_view->calls, QStringList{navigation});
    QCOMPARE(m_pane->currentMedia(), QString());
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    // Only the teacher announces. The announcement is action 1 for the place where the medium
    // played (page 2, step 1), with isPlay false and the stop script.
    QCOMPARE(sent.size(), announced ? 1 : 0);
    if (announced) {
        QCOMPARE(sent[0].type, QString("pptcontrol"));
        QCOMPARE(sent[0].target, 0);
        const QVariantMap expected{
            {"actionType", 1}, {"pageId", 2}, {"frame", 1}, {"isPlay", false}, {"content", stopScript(literal)}};
        // Both sides are round-tripped through JSON, so their numbers hold the types that parsing
        // gives.
        QCOMPARE(sent[0].content, QJsonObject::fromVariantMap(expected).toVariantMap());
    }

    // Without a playing medium a turn only navigates.
    clearRecords();
    // Nothing is playing now, so the next turn only navigates and sends nothing.
    turns[0]();
    QVERIFY(m_view->scripts.isEmpty());
    QCOMPARE(m_view->calls, QStringList{"gotoNext()"});
    QVERIFY(sentSummary().isEmpty());
}

void tst_KLCoursewareView::pageReportIsAnnouncedByTeachersOnly_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("announced");
    QTest::newRow("teacher") << 0 << true;
    QTest::newRow("student") << 1 << false;
    QTest::newRow("staff") << 3 << false;
}

void tst_KLCoursewareView::pageReportIsAnnouncedByTeachersOnly()
{
    QFETCH(int, role);
    QFETCH(bool, announced);
    makePane(role);
    m_view->page = 3;
    m_view->frame = 0;
    emit m_view->onPageInfo(12, 3, 0);
    emit m_view->onPageInfo(12, 3, 0); // unchanged: announced again
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), announced ? 2 : 0);
    for (const KLAgoraEnvelope::Parsed& message : sent) {
        QCOMPARE(message.type, QString("pptcontrol"));
        QCOMPARE(message.target, 0);
        // The announcement is a jump: action 0, pageId 3, step 0, and the JumpToAnim script for
        // that place.
        QCOMPARE(message.content,
                 json(R"({"actionType":0,"pageId":3,"step":0,"content":"Presentation.JumpToAnim(0,3,1);"})"));
    }
}

void tst_KLCoursewareView::lateJoinAsksForStateThenPage_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("joined");
    QTest::addColumn<QStringList>("requests");
    // Requests are sent only for the teacher's join, and only on a non-teacher pane. The state
    // request goes first, then the page request.
    QTest::newRow("teacher seen by a student")
        << 1 << kTeacher << QStringList({"statecontrol 4 to 1000", "statecontrol 5 to 1000"});
    QTest::newRow("teacher seen by staff")
        << 3 << kTeacher << QStringList({"statecontrol 4 to 1000", "statecontrol 5 to 1000"});
    QTest::newRow("own join of the teacher") << 0 << kTeacher << QStringList();
    QTest::newRow("own join of a student") << 1 << kStudent << QStringList();
    QTest::newRow("student seen by a student") << 1 << kStudent2 << QStringList();
    QTest::newRow("staff seen by a student") << 1 << kStaff2 << QStringList();
    QTest::newRow("outsider seen by a student") << 1 << kOutsider << QStringList();
}

void tst_KLCoursewareView::lateJoinAsksForStateThenPage()
{
    QFETCH(int, ownRole);
    QFETCH(int, joined);
    QFETCH(QStringList, requests);
    makePane(ownRole);
    clearRecords();
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(joined);
    if (requests.isEmpty()) {
        QVERIFY(sentSummary().isEmpty());
        QVERIFY(m_tasks.isEmpty());
        return;
    }
    // The state request at once; the page request waits 2000 ms.
    QCOMPARE(sentSummary(), requests.mid(0, 1));
    QCOMPARE(m_delays, QList<int>{2000});
    // Running the stored task sends the page request.
    m_tasks.takeFirst()();
    QCOMPARE(sentSummary(), requests);
}

void tst_KLCoursewareView::reloginAsksTheTeacherAgain_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<QStringList>("events"); // "join", "leave" (the teacher), "lost", "back" (signalling)
    QTest::addColumn<QStringList>("requests");
    const QStringList asked{"statecontrol 4 to 1000", "statecontrol 5 to 1000"};
    QTest::newRow("student, teacher in the room") << 1 << QStringList{"join", "lost", "back"} << asked;
    QTest::newRow("staff, teacher in the room") << 3 << QStringList{"join", "lost", "back"} << asked;
    // If the teacher leaves between the loss and the return, the pane does not ask again.
    QTest::newRow("student, teacher gone meanwhile")
        << 1 << QStringList{"join", "lost", "leave", "back"} << QStringList();
    QTest::newRow("student, no teacher yet") << 1 << QStringList{"lost", "back"} << QStringList();
    // A return without an earlier loss is a first login and asks nothing.
    QTest::newRow("student, first login") << 1 << QStringList{"join", "back"} << QStringList();
    QTest::newRow("the teacher itself") << 0 << QStringList{"join", "lost", "back"} << QStringList();
}

// devcloud restarted, or the network dropped: the requests the member sent when it saw the teacher join
// may have gone nowhere, and the teacher may have turned pages. Once the signalling is back the member
// asks again, state first, then page.
void tst_KLCoursewareView::reloginAsksTheTeacherAgain()
{
    QFETCH(int, ownRole);
    QFETCH(QStringList, events);
    QFETCH(QStringList, requests);
    makePane(ownRole);
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    for (const QString& event : events) {
        // At "back" the records and the task left from the first join are dropped, so only what
        // the reconnection itself sends is checked.
        if (event == QLatin1String("back")) {
            clearRecords();
            m_tasks.clear();
            m_delays.clear();
        }
        if (event == QLatin1String("join"))
            emit notify.onAgoraLiveUserJoin(kTeacher);
        else if (event == QLatin1String("leave"))
            emit notify.onAgoraLiveUserLeave(kTeacher);
        else if (event == QLatin1String("lost"))
            emit notify.onAgoraImDisconnected();
        else
            emit notify.onAgoraImJoinSuccess();
    }
    if (requests.isEmpty()) {
        QVERIFY(sentSummary().isEmpty());
        return;
    }
    QCOMPARE(sentSummary(), requests.mid(0, 1));
    QCOMPARE(m_delays, QList<int>{2000});
    m_tasks.takeFirst()();
    QCOMPARE(sentSummary(), requests);
}

void tst_KLCoursewareView::pageRequestOfADestroyedPaneIsNotSent()
{
    makePane(1);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(kTeacher);
    // The join queued one task: the page request.
    QCOMPARE(m_tasks.size(), 1);
    m_pane.reset();
    m_view = nullptr;
    // Run after the pane is gone, the task sends nothing, so only the state request sent at the
    // join remains.
    m_tasks.takeFirst()();
    QCOMPARE(sentSummary(), QStringList{"statecontrol 4 to 1000"});
}

void tst_KLCoursewareView::pageRequestWaitsOnTheRealTimer()
{
    makePane(1);
    m_pane->setScheduler(nullptr); // the pane's own single-shot timer
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(kTeacher);
    QCOMPARE(sentSummary(), QStringList{"statecontrol 4 to 1000"});
    // QTRY keeps the event loop running for up to 10 s, which lets the pane's own timer fire.
    QTRY_COMPARE_WITH_TIMEOUT(sentSummary().size(), 2, 10000);
    QCOMPARE(sentSummary().last(), QString("statecontrol 5 to 1000"));
}

// Each answer to a page request is two messages: a member repeating the request must not have the
// teacher flood the class.
void tst_KLCoursewareView::pageRequestsAreAnsweredOncePerSecondPerMember_data()
{
    QTest::addColumn<QStringList>("requests"); // "student@ms" or "staff@ms", on the pane's clock
    QTest::addColumn<QStringList>("answers");  // the uid each answer went to, in order

    const QString student = QString::number(kStudent2);
    const QString staff = QString::number(kStaff2);
    QTest::newRow("one request") << QStringList{"student@0"} << QStringList{student};
    // Twenty requests at 0, 10, ..., 190 ms get a single answer.
    QStringList flood;
    for (int i = 0; i < 20; ++i)
        flood.append(QString("student@%1").arg(i * 10));
    QTest::newRow("twenty from one student within a second") << flood << QStringList{student};
    // 999 ms is still inside the second. At 1000 ms a second answer goes out.
    QTest::newRow("again 999 ms later") << QStringList{"student@0", "student@999"} << QStringList{student};
    QTest::newRow("again 1000 ms later") << QStringList{"student@0", "student@1000"} << QStringList{student, student};
    // Worked through: the request at 0 is answered, the one at 600 is refused, and the one at 1000
    // is answered, because the second counts from the last answer at 0 and not from the refused
    // request at 600.
    QTest::newRow("refused ones do not put the next off")
        << QStringList{"student@0", "student@600", "student@1000"} << QStringList{student, student};
    QTest::newRow("two members at once") << QStringList{"student@0", "staff@0"} << QStringList{student, staff};
    // Limits are kept per uid. Staff at 3 is answered while the student's requests at 1, 2 and 4
    // are refused.
    QTest::newRow("a flooding member does not silence another")
        << QStringList{"student@0", "student@1", "student@2", "staff@3", "student@4"} << QStringList{student, staff};
}

void tst_KLCoursewareView::pageRequestsAreAnsweredOncePerSecondPerMember()
{
    QFETCH(QStringList, requests);
    QFETCH(QStringList, answers);
    makePane(0);
    // The clock starts at 50000. Each request moves m_nowMs to startMs plus the row's offset
    // before it is delivered.
    m_nowMs = 50000;
    const qint64 startMs = m_nowMs;
    m_pane->setClock([this] { return m_nowMs; });
    clearRecords();

    for (const QString& request : qAsConst(requests)) {
        const QStringList parts = request.split('@');
        m_nowMs = startMs + parts.at(1).toInt();
        deliver("statecontrol", R"({"actionType":5})", parts.at(0) == "staff" ? kStaff2 : kStudent2, kTeacher);
    }

    QStringList expected;
    for (const QString& uid : qAsConst(answers))
        expected << "pptcontrol 0 to " + uid << "pptcontrol 3 to " + uid;
    QCOMPARE(sentSummary(), expected);
}

void tst_KLCoursewareView::teacherLeavingOpensTheCourseware_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("left");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QStringList>("sent");
    // On a non-teacher pane the teacher's leave opens the courseware and sends nothing. A teacher
    // pane seeing the other teacher account leave opens and announces. Other leaves change
    // nothing.
    QTest::newRow("teacher leaves a student") << 1 << kTeacher << true << QStringList();
    QTest::newRow("teacher leaves staff") << 3 << kTeacher << true << QStringList();
    QTest::newRow("other teacher leaves the teacher") << 0 << kTeacher2 << true << QStringList{"statecontrol 2 to 0"};
    QTest::newRow("student leaves a student") << 1 << kStudent2 << false << QStringList();
    QTest::newRow("own leave") << 1 << 0 << false << QStringList();
}

void tst_KLCoursewareView::teacherLeavingOpensTheCourseware()
{
    QFETCH(int, ownRole);
    QFETCH(int, left);
    QFETCH(bool, opened);
    QFETCH(QStringList, sent);
    makePane(ownRole);
    // The pane is closed first so that an opening shows.
    m_pane->onOpenPPT(false);
    clearRecords();
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(left);
    QCOMPARE(m_view->isVisible(), opened);
    QCOMPARE(sentSummary(), sent);
}

// ---- media sync

void tst_KLCoursewareView::mediaPlayAppliesOnlyOnTheSamePageAndStep_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("frame");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("applied");
    const QString a1 = R"("content":"document.getElementById(\"a1\").play();")";
    // The play applies only when pageId and frame equal the fake's page and step. Missing keys
    // read as 0, so they match only on page 0 step 0.
    QTest::newRow("same page and step") << 2 << 0 << R"({"actionType":1,"pageId":2,"frame":0,)" + a1 + "}" << true;
    QTest::newRow("same page, other step") << 2 << 1 << R"({"actionType":1,"pageId":2,"frame":0,)" + a1 + "}" << false;
    QTest::newRow("other page, same step") << 3 << 0 << R"({"actionType":1,"pageId":2,"frame":0,)" + a1 + "}" << false;
    QTest::newRow("no page key on page 2") << 2 << 0 << R"({"actionType":1,"frame":0,)" + a1 + "}" << false;
    QTest::newRow("no page keys before any page") << 0 << 0 << R"({"actionType":1,)" + a1 + "}" << true;
    // Numbers are JSON numbers: text reads as 0, as a missing key does.
    QTest::newRow("page as text") << 2 << 0 << R"({"actionType":1,"pageId":"2","frame":0,)" + a1 + "}" << false;
    QTest::newRow("page as text before any page")
        << 0 << 0 << R"({"actionType":1,"pageId":"2","frame":"0",)" + a1 + "}" << true;
    // 2.5 does not match page 2.
    QTest::newRow("page as a fraction") << 2 << 0 << R"({"actionType":1,"pageId":2.5,"frame":0,)" + a1 + "}" << false;
}

void tst_KLCoursewareView::mediaPlayAppliesOnlyOnTheSamePageAndStep()
{
    QFETCH(int, page);
    QFETCH(int, frame);
    QFETCH(QString, message);
    QFETCH(bool, applied);
    makePane(1);
    m_view->page = page;
    m_view->frame = frame;
    KLAgoraLiveNotify::instance().onRcvImMessage("pptcontrol", json(message), kTeacher, 0);
    QCOMPARE(m_view->scripts, applied ? QStringList{playScript("a1")} : QStringList());
    // A message for another place is not kept for later.
    m_view->page = 2;
    m_view->frame = 0;
    // After moving to page 2 step 0 and reporting it, the script count is unchanged, so a refused
    // play is not replayed.
    emit m_view->onPageInfo(5, 2, 0);
    QCOMPARE(m_view->scripts.size(), applied ? 1 : 0);
}

// A page can carry a video overlay and page media of its own: a play message for the page's element
// still reaches the page, and one naming the overlay's record plays the overlay instead.
void tst_KLCoursewareView::pageMediaOnAPageWithAVideoOverlay_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("scripts");
    // A play naming the page's own element runs its script. One whose content is the overlay's
    // file path runs no page script.
    QTest::newRow("page audio element") << R"(document.getElementById("a1").play();)" << QStringList{playScript("a1")};
    QTest::newRow("the overlay's own record") << "/data/pres/clip.mp4" << QStringList();
}

void tst_KLCoursewareView::pageMediaOnAPageWithAVideoOverlay()
{
    QFETCH(QString, content);
    const QJsonObject overlay{
        {"id", "clip"}, {"data", "/data/pres/clip.mp4"}, {"type", 0}, {"x", 0}, {"y", 0}, {"w", 5000}, {"h", 5000}};
    const QJsonObject page{{"page", 2}, {"frame", 0}, {"data", QJsonArray{overlay}}};
    QVERIFY(writeFile(m_dir->path() + "/pkg/plugins/index.json",
                      QJsonDocument(QJsonObject{{"data", QJsonArray{page}}}).toJson()));

    makePane(1);
    m_view->page = 2;
    m_view->frame = 0;
    // The page report comes first so that page 2's overlay exists before the message. The scripts
    // it caused are cleared.
    emit m_view->onPageInfo(5, 2, 0);
    m_view->scripts.clear();
    const QJsonObject message{{"actionType", 1}, {"pageId", 2}, {"frame", 0}, {"isPlay", true}, {"content", content}};
    KLAgoraLiveNotify::instance().onRcvImMessage("pptcontrol", message.toVariantMap(), kTeacher, 0);
    QTEST(m_view->scripts, "scripts");
}

void tst_KLCoursewareView::receivedScriptsPassTheGate_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("run"); // empty: dropped, with one warning
    const QString stop = stopScript("m");
    // The accepted silence script is whatever KLPageScript builds for "v1".
    const QString silence = KLPageScript::silence("v1").text();
    QTest::newRow("play") << playScript("a1") << playScript("a1");
    QTest::newRow("pause") << "document.getElementById(\"a1\").pause();"
                           << "document.getElementById(\"a1\").pause();";
    QTest::newRow("stop and rewind") << stop << stop;
    QTest::newRow("silence") << silence << silence;
    QTest::newRow("prev") << "Presentation.Prev();"
                          << "Presentation.Prev();";
    QTest::newRow("next") << "Presentation.Next();"
                          << "Presentation.Next();";
    QTest::newRow("jump") << "Presentation.JumpToAnim(1,4,1);"
                          << "Presentation.JumpToAnim(1,4,1);";
    // From here on, anything outside the recognised play, pause, stop, silence and Presentation
    // calls is refused. This includes quote breakouts, trailing code, 65-character ids, empty text
    // and line breaks.
    QTest::newRow("breakout") << "\");alert(1);//"
                              << "";
    QTest::newRow("play with a breakout id") << playScript("a\\\");alert(1);//") << "";
    QTest::newRow("play with a breakout id, plain quotes") << "document.getElementById(\"a\");alert(1);//\").play();"
                                                           << "";
    QTest::newRow("foreign script") << "location.href='https://example.invalid/'"
                                    << "";
    QTest::newRow("play then more") << playScript("a1") + "fetch('/x');"
                                    << "";
    QTest::newRow("id too long") << playScript(QString(65, 'a')) << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("control characters") << "Presentation.Next();\n\u2028alert(1)"
                                        << "";
    // What a teacher's pane sends for an id with a dot or CJK characters is run; the same ids written
    // raw are not.
    QTest::newRow("play of an escaped id with a dot") << playScript("song\\u002e1") << playScript("song\\u002e1");
    QTest::newRow("stop of an escaped CJK id") << stopScript("\\u89c6\\u9891") << stopScript("\\u89c6\\u9891");
    QTest::newRow("play of a raw id with a dot") << playScript("song.1") << "";
    QTest::newRow("stop of a raw CJK id") << stopScript(QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91")) << "";
}

void tst_KLCoursewareView::receivedScriptsPassTheGate()
{
    QFETCH(QString, content);
    QFETCH(QString, run);
    // A staff pane, which follows pptcontrol from the teacher.
    makePane(3);
    clearRecords();
    const QVariantMap message{{"actionType", 1}, {"pageId", 0}, {"frame", 0}, {"isPlay", true}, {"content", content}};
    KLAgoraLiveNotify::instance().onRcvImMessage("pptcontrol", message, kTeacher, 0);
    QCOMPARE(m_view->scripts, run.isEmpty() ? QStringList() : QStringList{run});
    // Exactly one "pptcontrol 1 dropped" warning per refusal, and none when the script runs.
    const int refusals = int(std::count_if(capturedWarnings.cbegin(), capturedWarnings.cend(), [](const QString& line) {
        return line.startsWith("pptcontrol 1 dropped");
    }));
    QCOMPARE(refusals, run.isEmpty() ? 1 : 0);
    // Every warning is a single line under 400 characters, even when the refused content held a
    // newline or U+2028.
    for (const QString& line : qAsConst(capturedWarnings)) {
        QVERIFY2(!line.contains('\n') && !line.contains(QChar(0x2028)), qPrintable(line));
        QVERIFY(line.size() < 400);
    }
}

void tst_KLCoursewareView::hostileVideoIdsAreDropped_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("webKey");
    QTest::addColumn<bool>("shown");
    // Video ids must be plain. Path separators, an empty id, quotes, or 65 characters each refuse
    // the message.
    QTest::newRow("play, plain id") << 1 << "clip" << true;
    QTest::newRow("play, parent folder") << 1 << "../../secret" << false;
    QTest::newRow("play, absolute path") << 1 << "/etc/passwd" << false;
    QTest::newRow("play, empty") << 1 << "" << false;
    QTest::newRow("play, breakout") << 1 << "a\");alert(1);//" << false;
    QTest::newRow("position, plain id") << 4 << "clip" << true;
    QTest::newRow("position, parent folder") << 4 << "../clip" << false;
    QTest::newRow("position, too long") << 4 << QString(65, 'c') << false;
}

void tst_KLCoursewareView::hostileVideoIdsAreDropped()
{
    QFETCH(int, action);
    QFETCH(QString, webKey);
    QFETCH(bool, shown);
    makePane(1);
    clearRecords();
    const QVariantMap geometry{{"x", 0}, {"y", 0}, {"w", 5000}, {"h", 5000}};
    QVariantMap message{{"actionType", action}, {"pageId", 0}, {"frame", 0}, {"isPlay", true}, {"position", 1500}};
    // Action 1 carries the id and geometry inside videoInfo, together with a play script. Action 4
    // carries them at the top level of the message.
    if (action == 1) {
        QVariantMap info = geometry;
        info.insert("webKey", webKey);
        info.insert("content", "/data/pres/" + webKey + ".mp4");
        message.insert("videoInfo", info);
        message.insert("content", playScript("clip"));
    } else {
        for (auto it = geometry.cbegin(); it != geometry.cend(); ++it)
            message.insert(it.key(), it.value());
        message.insert("webKey", webKey);
    }
    KLAgoraLiveNotify::instance().onRcvImMessage("pptcontrol", message, kTeacher, 0);
    QCOMPARE(m_pane->pageDecorator()->getItems().size(), shown ? 1 : 0);
    // No page script runs in any row. An accepted message shows the overlay instead.
    QVERIFY(m_view->scripts.isEmpty());
    // The refusal warning names the action number.
    QCOMPARE(capturedWarnings.filter(QString("pptcontrol %1 dropped").arg(action)).size(), shown ? 0 : 1);
}

void tst_KLCoursewareView::pageMediaPlayIsAnnouncedByTeachersOnly_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("medium");
    QTest::addColumn<bool>("isPlay");
    QTest::addColumn<QString>("announced"); // empty: nothing sent
    QTest::newRow("teacher starts") << 0 << "a1" << true << playScript("a1");
    QTest::newRow("teacher pauses") << 0 << "a1" << false << "document.getElementById(\"a1\").pause();";
    QTest::newRow("student starts") << 1 << "a1" << true << "";
    QTest::newRow("staff pauses") << 3 << "a1" << false << "";
    // A page's own ids that are not plain go out escaped.
    QTest::newRow("teacher starts an id with a dot") << 0 << "song.1" << true << playScript("song\\u002e1");
    QTest::newRow("teacher pauses a CJK id") << 0 << QString::fromUtf8("\xe8\xa7\x86\xe9\xa2\x91") << false
                                             << "document.getElementById(\"\\u89c6\\u9891\").pause();";
    QTest::newRow("student starts an id with a dot") << 1 << "song.1" << true << "";
}

void tst_KLCoursewareView::pageMediaPlayIsAnnouncedByTeachersOnly()
{
    QFETCH(int, role);
    QFETCH(QString, medium);
    QFETCH(bool, isPlay);
    QFETCH(QString, announced);
    makePane(role);
    m_view->page = 2;
    m_view->frame = 0;
    clearRecords();
    emit m_view->onPlayMedia(medium, isPlay);
    // currentMedia follows the page's own report on every role, whether or not it is announced.
    QCOMPARE(m_pane->currentMedia(), medium);
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), announced.isEmpty() ? 0 : 1);
    if (!announced.isEmpty()) {
        const QVariantMap expected{
            {"actionType", 1}, {"pageId", 2}, {"frame", 0}, {"isPlay", isPlay}, {"content", announced}};
        // Round-tripped through JSON, so both sides hold the types that parsing gives. The target
        // 0 means everyone.
        QCOMPARE(sent[0].content, QJsonObject::fromVariantMap(expected).toVariantMap());
        QCOMPARE(sent[0].target, 0);
    }
}

void tst_KLCoursewareView::overlayPlayIsAnnouncedWithItsVideoInfo_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("webKey");
    QTest::addColumn<bool>("isPlay");
    QTest::addColumn<QString>("content"); // empty: nothing sent
    QTest::newRow("teacher, page video") << 0 << "intro" << true << playScript("intro");
    QTest::newRow("teacher, page video paused")
        << 0 << "intro" << false << "document.getElementById(\"intro\").pause();";
    // With an empty webKey the announcement carries the overlay's file path instead of a script.
    QTest::newRow("teacher, description file video") << 0 << "" << true << "/data/pres/clip.mp4";
    QTest::newRow("student, page video") << 1 << "intro" << true << "";
}

void tst_KLCoursewareView::overlayPlayIsAnnouncedWithItsVideoInfo()
{
    QFETCH(int, role);
    QFETCH(QString, webKey);
    QFETCH(bool, isPlay);
    QFETCH(QString, content);
    makePane(role);
    m_view->page = 4;
    m_view->frame = 1;
    clearRecords();
    const QVariantMap info{{"webKey", webKey}, {"content", "/data/pres/clip.mp4"}, {"x", 100}, {"y", 200}, {"w", 3000},
                           {"h", 4000}};
    emit m_pane->pageDecorator()->onPlayMedia("/data/pres/clip.mp4", info, isPlay);
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), content.isEmpty() ? 0 : 1);
    if (content.isEmpty())
        return;
    // videoInfo carries the decorator's map unchanged, beside the place where the pane's page view
    // stands.
    const QVariantMap expected{{"actionType", 1},  {"pageId", 4},        {"frame", 1},
                               {"isPlay", isPlay}, {"content", content}, {"videoInfo", info}};
    QCOMPARE(sent[0].content, QJsonObject::fromVariantMap(expected).toVariantMap());
}

void tst_KLCoursewareView::positionReportsAreSentByEveryRole()
{
    makePane(1);
    clearRecords();
    // 5000000000 exceeds the 32-bit int range (2147483647), so the check shows the position stays
    // a 64-bit number. A student pane sends it too.
    emit m_pane->pageDecorator()->onAudioPosition("clip", "/data/pres/clip.mp4", 5000000000LL, 1, 2, 3, 4);
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].type, QString("pptcontrol"));
    QCOMPARE(sent[0].target, 0);
    QCOMPARE(sent[0].content, json(R"({"actionType":4,"webKey":"clip","content":"/data/pres/clip.mp4",)"
                                   R"("position":5000000000,"x":1,"y":2,"w":3,"h":4})"));
}

// ---- page audio ends with the courseware

void tst_KLCoursewareView::closingTheCoursewareStopsPageAudio()
{
    makePane(0);
    m_pane->onOpenPPT(true);
    emit m_view->onAudioPlay("a1");
    // Mixed once its check, made on a worker, allowed it.
    QTRY_COMPARE_WITH_TIMEOUT(mixerCalls(),
                              QStringList{"startAudioMixing(" + m_dir->path() + "/pkg/data/pres/a1.mp3,0,0,1)"}, 30000);
    m_pane->onOpenPPT(false);
    // Closing the courseware ends with stopAudioMixing.
    QCOMPARE(mixerCalls().last(), QString("stopAudioMixing()"));
}

void tst_KLCoursewareView::destroyingThePaneStopsPageAudio()
{
    makePane(0);
    m_pane->onOpenPPT(true);
    emit m_view->onAudioPlay("a1");
    QTRY_COMPARE_WITH_TIMEOUT(mixerCalls().size(), 1, 30000);
    m_pane.reset();
    m_view = nullptr;
    // Destroying the pane stops the mixing without any close call.
    QCOMPARE(mixerCalls().last(), QString("stopAudioMixing()"));
}

// QTEST_MAIN supplies main. The moc include is needed because the Q_OBJECT class is defined in
// this .cpp.
QTEST_MAIN(tst_KLCoursewareView)
#include "tst_klcoursewareview.moc"
