#include "QtCourseWebView.h"

#include "KLCourseUrlPolicy.h"
#include "QtCourseWebViewHandler.h"

#include "EngineSuite.h"
#include "WaitPast.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {
const int kTeacherUid = 1001 * 8 + 0;
const int kStudentUid = 2002 * 8 + 1;
const int kSelfUid = 3003 * 8 + 1;
const int kPageWaitMs = 30000; // first start of the engine under a sanitizer can be slow

bool copyFixture(const QString& name, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(QStringLiteral(WEBVIEW_FIXTURES "/") + name, to);
}
} // namespace

// The courseware page view under the real web engine, with a fixture page that plays the page
// player's part. One view serves every row that leaves it usable.
class tst_QtCourseWebView : public QObject
{
    Q_OBJECT

public:
    static void initMain() { EngineSuite::prepareProcess(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startsAt400x300();
    void engineKeepsViewSize_data();
    void engineKeepsViewSize();
    void teacherLocksInput_data();
    void teacherLocksInput();
    void loadsFileNamesAsTheyStand_data();
    void loadsFileNamesAsTheyStand();
    void lastLoadWithinDelayWins();
    void viewDeletedBeforeLoadLoadsNothing();
    void scriptsReachPage_data();
    void scriptsReachPage();
    void pageCannotDeleteBridge();
    void jumpBeforeThePageReportedIsMadeOnceItHas();
    void playScriptStartsMedia();
    void terminationReports_data();
    void terminationReports();
    void killedRenderProcessReloadsOnce();
    void pageReadsOnlyItsPackage_data();
    void pageReadsOnlyItsPackage();
    void otherProfilesUnaffected();
    void addressWithoutAPageShowsNothing_data();
    void addressWithoutAPageShowsNothing();
    void screenshot();

private:
    bool loadPackage(const QString& text);
    QString packagePage(const QString& folderName);

    QTemporaryDir dir;
    QString root;
    QTcpServer server;
    QtCourseWebView* view = nullptr;
    QWebEngineView* engine = nullptr;
    bool probePageLoaded = false;
    bool engineLoading = false; // between the engine's load start and its end
};

void tst_QtCourseWebView::initTestCase()
{
    qRegisterMetaType<QWebEnginePage::RenderProcessTerminationStatus>();
    QVERIFY(dir.isValid());
    root = QFileInfo(dir.path()).canonicalFilePath();
    QVERIFY(copyFixture("template.html", root + "/pkg/template.html"));
    QVERIFY(copyFixture("dot.png", root + "/pkg/dot.png"));
    QVERIFY(copyFixture("dot.png", root + "/html/dot.png"));
    QVERIFY(copyFixture("dot.png", root + "/secret.png"));
    QVERIFY(QFile::link(root + "/secret.png", root + "/pkg/link-out.png"));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    KLCourseUrlPolicy::setDefaultHtmlFolderOverride(root + "/html");

    view = new QtCourseWebView;
    engine = view->findChild<QWebEngineView*>();
    QVERIFY(engine);
    connect(engine, &QWebEngineView::loadStarted, this, [this] { engineLoading = true; });
    connect(engine, &QWebEngineView::loadFinished, this, [this] { engineLoading = false; });
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
}

void tst_QtCourseWebView::cleanupTestCase()
{
    delete view;
    KLCourseUrlPolicy::setDefaultHtmlFolderOverride(QString());
}

QString tst_QtCourseWebView::packagePage(const QString& folderName)
{
    const QString page = root + "/" + folderName + "/template.html";
    if (!QFile::exists(page) && !copyFixture("template.html", page))
        return QString();
    return page;
}

// Loads an address and waits for the fixture page to report itself through the channel.
bool tst_QtCourseWebView::loadPackage(const QString& text)
{
    // The engine reports no start for a load asked for while another still runs, and a row's reload may
    // still run (the page reports itself before its sounds and pictures have come). So this load starts on
    // an idle engine, and what is waited for below is this load's own start, report and end.
    if (!QTest::qWaitFor([this] { return !engineLoading; }, kPageWaitMs))
        return false;
    QSignalSpy started(engine, &QWebEngineView::loadStarted);
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    QSignalSpy finished(engine, &QWebEngineView::loadFinished);
    view->loadUrl(text);
    return QTest::qWaitFor([&] { return !started.isEmpty() && !ready.isEmpty() && !finished.isEmpty(); }, kPageWaitMs);
}

void tst_QtCourseWebView::startsAt400x300()
{
    QtCourseWebView fresh;
    auto* freshEngine = fresh.findChild<QWebEngineView*>();
    QVERIFY(freshEngine);
    QCOMPARE(freshEngine->size(), QSize(400, 300));
    QCOMPARE(freshEngine->parentWidget(), &fresh);
    QVERIFY(fresh.getUrl().isEmpty());
    QCOMPARE(fresh.getTotalPage(), 0);
    QCOMPARE(fresh.getCurPage(), 0);
    QCOMPARE(fresh.getCurFrame(), 0);
}

void tst_QtCourseWebView::engineKeepsViewSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("odd 641x481") << QSize(641, 481);
    QTest::newRow("1x1") << QSize(1, 1);
    QTest::newRow("800x600") << QSize(800, 600);
}

void tst_QtCourseWebView::engineKeepsViewSize()
{
    QFETCH(QSize, size);
    view->resize(size);
    QTRY_COMPARE(engine->size(), size);
    QCOMPARE(engine->pos(), QPoint(0, 0));
}

void tst_QtCourseWebView::teacherLocksInput_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<bool>("roomHasTeacher");
    QTest::addColumn<QStringList>("events"); // "join:<uid>" or "leave:<uid>"
    QTest::addColumn<bool>("enabled");

    const QString t = QString::number(kTeacherUid);
    const QString s = QString::number(kStudentUid);
    const QString self = QString::number(kSelfUid);
    QTest::newRow("student, teacher joins") << 1 << true << QStringList{"join:" + t} << false;
    QTest::newRow("staff, teacher joins") << 3 << true << QStringList{"join:" + t} << false;
    QTest::newRow("teacher, room teacher joins") << 0 << true << QStringList{"join:" + t} << true;
    QTest::newRow("student, other student joins") << 1 << true << QStringList{"join:" + s} << true;
    QTest::newRow("student, own join") << 1 << true << QStringList{"join:" + self} << true;
    QTest::newRow("student, teacher joins and leaves") << 1 << true << QStringList{"join:" + t, "leave:" + t} << true;
    QTest::newRow("student, teacher joins, other leaves")
        << 1 << true << QStringList{"join:" + t, "leave:" + s} << false;
    QTest::newRow("student, own leave 0") << 1 << true << QStringList{"join:" + t, "leave:0"} << false;
    QTest::newRow("staff, teacher joins twice, leaves once")
        << 3 << true << QStringList{"join:" + t, "join:" + t, "leave:" + t} << true;
    // Without a teacher the room's teacher record is empty (uid -1): nobody is taken for it.
    QTest::newRow("student, no teacher, uid -1 joins") << 1 << false << QStringList{"join:-1"} << true;
    QTest::newRow("student, no teacher, uid 0 joins") << 1 << false << QStringList{"join:0"} << true;
    QTest::newRow("student, no teacher, former teacher uid joins") << 1 << false << QStringList{"join:" + t} << true;
}

void tst_QtCourseWebView::teacherLocksInput()
{
    QFETCH(int, ownRole);
    QFETCH(bool, roomHasTeacher);
    QFETCH(QStringList, events);
    QFETCH(bool, enabled);

    KLAppUserInfo self;
    self.role = ownRole;
    self.uid = ownRole == 0 ? kTeacherUid : kSelfUid;
    KLAppConfig::instance()->setSelfInfo(self);
    KLAppRoomInfo room;
    room.channel = "4711";
    if (roomHasTeacher) {
        KLAppUserInfo teacher;
        teacher.role = 0;
        teacher.uid = kTeacherUid;
        room.users.append(teacher);
    }
    KLAppUserInfo student;
    student.role = 1;
    student.uid = kStudentUid;
    room.users.append(student);
    KLAppConfig::instance()->setRoomInfo(room);
    engine->setEnabled(true);

    for (const QString& event : events) {
        const int uid = event.section(':', 1).toInt();
        if (event.startsWith("join:"))
            emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(uid);
        else
            emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(uid);
    }
    QCOMPARE(engine->isEnabled(), enabled);
    QVERIFY(view->isEnabled()); // only the page is locked, not the view around it
    engine->setEnabled(true);
}

void tst_QtCourseWebView::loadsFileNamesAsTheyStand_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("filePrefix"); // "file:///" + path, else the bare path

    const QStringList folders = {"plain", "with space", "hash#1", "question?x=1", "percent%41"};
    for (const QString& folder : folders) {
        QTest::addRow("%s, path", qPrintable(folder)) << folder << false;
        QTest::addRow("%s, file prefix", qPrintable(folder)) << folder << true;
    }
}

void tst_QtCourseWebView::loadsFileNamesAsTheyStand()
{
    QFETCH(QString, folder);
    QFETCH(bool, filePrefix);

    const QString page = packagePage("names/" + folder);
    QVERIFY(!page.isEmpty());
    const QString text = filePrefix ? "file:///" + page : page;
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    view->loadUrl(text);
    QCOMPARE(view->getUrl(), text); // exactly as given, from the moment of the call
    QVERIFY(ready.wait(kPageWaitMs));
    QCOMPARE(engine->url(), QUrl::fromLocalFile(page));
    QCOMPARE(view->getUrl(), text);
}

void tst_QtCourseWebView::lastLoadWithinDelayWins()
{
    const QString first = packagePage("first");
    const QString second = packagePage("second");
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    QList<QUrl> shown;
    connect(engine, &QWebEngineView::urlChanged, this, [&shown](const QUrl& url) { shown << url; });
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    view->loadUrl("file:///" + first);
    view->loadUrl("file:///" + second);
    QCOMPARE(view->getUrl(), "file:///" + second);
    QVERIFY(ready.wait(kPageWaitMs));
    // Past both timers and whatever they loaded.
    QVERIFY(waitPast(2 * QtCourseWebView::kLoadDelayMs, kPageWaitMs));
    disconnect(engine, &QWebEngineView::urlChanged, this, nullptr);

    QVERIFY(!shown.isEmpty());
    QVERIFY(!shown.contains(QUrl::fromLocalFile(first)));
    QCOMPARE(engine->url(), QUrl::fromLocalFile(second));
}

void tst_QtCourseWebView::viewDeletedBeforeLoadLoadsNothing()
{
    auto* doomed = new QtCourseWebView;
    QPointer<QtCourseWebView> guard = doomed;
    doomed->loadUrl(packagePage("pkg"));
    delete doomed;
    // A load left behind would run on the deleted view (caught by the sanitizer build, a crash or
    // worse in the plain one).
    QVERIFY(waitPast(2 * QtCourseWebView::kLoadDelayMs, kPageWaitMs));
    QVERIFY(guard.isNull());
}

void tst_QtCourseWebView::scriptsReachPage_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("frame");

    // Every row starts on page 2, step 1 of the fixture's three pages of four steps.
    QTest::newRow("next") << "next" << 2 << 2;
    QTest::newRow("prev") << "prev" << 2 << 0;
    QTest::newRow("page 3 frame 2") << "jump 3 2" << 3 << 2;
    QTest::newRow("page 0 frame 0") << "jump 0 0" << 0 << 0;
    QTest::newRow("page 1 frame 3") << "jump 1 3" << 1 << 3;
    QTest::newRow("own script") << "run" << 3 << 1;
}

void tst_QtCourseWebView::jumpBeforeThePageReportedIsMadeOnceItHas()
{
    // A member who joins late is sent the teacher's place while its own page may still be loading: the
    // jump is made once the page has reported itself, the last one asked for winning.
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    QSignalSpy reports(view, &KLWebViewBase::onPageInfo);
    view->loadUrl(packagePage("late"));
    view->gotoPageFrame(2, 1);
    view->gotoPageFrame(3, 1);
    QVERIFY(ready.wait(kPageWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last() == QVariantList({3, 3, 1}), kPageWaitMs);
    QCOMPARE(view->getCurPage(), 3);
    QCOMPARE(view->getCurFrame(), 1);
    QVERIFY(!reports.contains(QVariantList({3, 2, 1})));

    // Reloaded (as after a crash of the page's process), the page waits again.
    ready.clear();
    reports.clear();
    view->reload();
    view->gotoPageFrame(2, 0);
    QVERIFY(ready.wait(kPageWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty() && reports.last() == QVariantList({3, 2, 0}), kPageWaitMs);
}

void tst_QtCourseWebView::scriptsReachPage()
{
    QFETCH(QString, action);
    QFETCH(int, page);
    QFETCH(int, frame);

    if (QFileInfo(engine->url().toLocalFile()).absolutePath() != root + "/pkg")
        QVERIFY(loadPackage(root + "/pkg/template.html"));
    QSignalSpy reports(view, &KLWebViewBase::onPageInfo);
    view->gotoPageFrame(2, 1);
    QVERIFY(reports.wait(kPageWaitMs));
    QCOMPARE(reports.last(), QVariantList({3, 2, 1}));
    reports.clear();

    if (action == "next") {
        view->gotoNext();
    } else if (action == "prev") {
        view->gotoPrev();
    } else if (action == "run") {
        view->runJs("Presentation.JumpToAnim(1,3,1);");
    } else {
        const QStringList parts = action.split(' ');
        view->gotoPageFrame(parts.at(1).toInt(), parts.at(2).toInt());
    }
    QVERIFY(reports.wait(kPageWaitMs));
    QCOMPARE(reports.last(), QVariantList({3, page, frame}));
    QCOMPARE(view->getCurPage(), page);
    QCOMPARE(view->getCurFrame(), frame);
    QCOMPARE(view->getTotalPage(), 3);
}

void tst_QtCourseWebView::pageCannotDeleteBridge()
{
    auto* bridge = view->findChild<QtCourseWebViewHandler*>();
    QVERIFY(bridge);
    QPointer<QtCourseWebViewHandler> guard = bridge;
    QSignalSpy reports(view, &KLWebViewBase::onPageInfo);
    // A hostile page asks the channel to delete the object it was given, then goes on using it.
    view->runJs("if (bridge.deleteLater) bridge.deleteLater(); bridge.onPageInfo('2', '3');");
    QVERIFY(reports.wait(kPageWaitMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!guard.isNull());
    view->runJs("bridge.onPageInfo('3', '0');");
    QVERIFY(reports.wait(kPageWaitMs));
    QCOMPARE(reports.last(), QVariantList({3, 3, 0}));
}

void tst_QtCourseWebView::playScriptStartsMedia()
{
    // The teacher's play reaches the others as a script: no press in their pages starts it.
    QSignalSpy media(view, &KLWebViewBase::onPlayMedia);
    view->runJs("document.getElementById(\"tone\").play();");
    QVERIFY(media.wait(kPageWaitMs));
    QCOMPARE(media.first(), QVariantList({QString("tone"), true}));
    view->runJs("document.getElementById(\"tone\").pause();");
    QVERIFY(media.wait(kPageWaitMs));
    QCOMPARE(media.last(), QVariantList({QString("tone"), false}));
}

void tst_QtCourseWebView::terminationReports_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("reloads");
    QTest::newRow("normal") << int(QWebEnginePage::NormalTerminationStatus) << 0;
    QTest::newRow("abnormal") << int(QWebEnginePage::AbnormalTerminationStatus) << 0;
    QTest::newRow("crashed") << int(QWebEnginePage::CrashedTerminationStatus) << 1;
    QTest::newRow("killed") << int(QWebEnginePage::KilledTerminationStatus) << 1;
}

void tst_QtCourseWebView::terminationReports()
{
    QFETCH(int, status);
    QFETCH(int, reloads);

    QVERIFY(loadPackage(root + "/pkg/template.html"));
    QSignalSpy started(engine, &QWebEngineView::loadStarted);
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    emit engine->renderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus(status), 9);
    QCOMPARE(started.count(), 0); // never at once
    QVERIFY(waitPast(2 * QtCourseWebView::kCrashReloadDelayMs, kPageWaitMs));
    // The reload's start is waited for itself: a report of the page loaded before it says nothing of it.
    if (reloads > 0) {
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), reloads, kPageWaitMs);
        QVERIFY(ready.count() > 0 || ready.wait(kPageWaitMs));
    }
    QCOMPARE(started.count(), reloads);
}

void tst_QtCourseWebView::killedRenderProcessReloadsOnce()
{
    QVERIFY(loadPackage(root + "/pkg/template.html"));
    QSignalSpy reports(view, &KLWebViewBase::onPageInfo);
    view->gotoPageFrame(2, 3);
    QVERIFY(reports.wait(kPageWaitMs));

    const qint64 pid = engine->page()->renderProcessPid();
    QVERIFY(pid > 0);
    QSignalSpy terminated(engine, &QWebEngineView::renderProcessTerminated);
    QSignalSpy started(engine, &QWebEngineView::loadStarted);
    QSignalSpy ready(view, &KLWebViewBase::onPptInfo);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(terminated.wait(kPageWaitMs));
    QCOMPARE(terminated.count(), 1);
    const int status = terminated.at(0).at(0).toInt();
    QVERIFY(status == QWebEnginePage::CrashedTerminationStatus || status == QWebEnginePage::KilledTerminationStatus);

    // The page comes back and talks through the channel again.
    QVERIFY(ready.wait(kPageWaitMs));
    QVERIFY(waitPast(2 * QtCourseWebView::kCrashReloadDelayMs, kPageWaitMs));
    QCOMPARE(started.count(), 1);
    QVERIFY(engine->page()->renderProcessPid() != pid);
    // The bridge keeps what the page last said until the new page says otherwise.
    QCOMPARE(view->getCurPage(), 2);
    QCOMPARE(view->getCurFrame(), 3);
    view->gotoNext();
    QVERIFY(reports.wait(kPageWaitMs));
    QCOMPARE(reports.last(), QVariantList({3, 1, 1}));
}

void tst_QtCourseWebView::pageReadsOnlyItsPackage_data()
{
    QTest::addColumn<QString>("kind");    // image, fetch or socket
    QTest::addColumn<QString>("address"); // "@" the root folder, "PORT" the local server's port
    QTest::addColumn<QString>("outcome");

    QTest::newRow("package image") << "image"
                                   << "file://@/pkg/dot.png"
                                   << "load";
    QTest::newRow("html folder image") << "image"
                                       << "file://@/html/dot.png"
                                       << "load";
    QTest::newRow("relative package image") << "image"
                                            << "dot.png"
                                            << "load";
    QTest::newRow("data image") << "image"
                                << "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8"
                                   "z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
                                << "load";
    QTest::newRow("outside image") << "image"
                                   << "file://@/secret.png"
                                   << "error";
    QTest::newRow("relative dotdot image") << "image"
                                           << "../secret.png"
                                           << "error";
    QTest::newRow("encoded dotdot image") << "image"
                                          << "file://@/pkg/%2e%2e/secret.png"
                                          << "error";
    QTest::newRow("symlink out image") << "image"
                                       << "file://@/pkg/link-out.png"
                                       << "error";
    QTest::newRow("system file fetch") << "fetch"
                                       << "file:///etc/passwd"
                                       << "error";
    QTest::newRow("outside fetch") << "fetch"
                                   << "file://@/secret.png"
                                   << "error";
    QTest::newRow("http image") << "image"
                                << "http://127.0.0.1:PORT/x.png"
                                << "error";
    QTest::newRow("http fetch") << "fetch"
                                << "http://127.0.0.1:PORT/x"
                                << "error";
    QTest::newRow("https image") << "image"
                                 << "https://127.0.0.1:PORT/x.png"
                                 << "error";
    QTest::newRow("websocket") << "socket"
                               << "ws://127.0.0.1:PORT/"
                               << "error";
    QTest::newRow("websocket from a fresh frame") << "frame socket"
                                                  << "ws://127.0.0.1:PORT/"
                                                  << "error";
    QTest::newRow("websocket from a fresh frame by index") << "index socket"
                                                           << "ws://127.0.0.1:PORT/"
                                                           << "error";
    QTest::newRow("websocket from a frame made by markup") << "markup socket"
                                                           << "ws://127.0.0.1:PORT/"
                                                           << "error";
    QTest::newRow("websocket from a frame in the page's markup") << "static frame socket"
                                                                 << "ws://127.0.0.1:PORT/"
                                                                 << "error";
    QTest::newRow("websocket in a srcdoc frame") << "srcdoc socket"
                                                 << "ws://127.0.0.1:PORT/"
                                                 << "error";
    QTest::newRow("websocket in a worker") << "worker socket"
                                           << "ws://127.0.0.1:PORT/"
                                           << "error";
    QTest::newRow("webrtc") << "webrtc"
                            << "stun:127.0.0.1:PORT"
                            << "error";
}

void tst_QtCourseWebView::pageReadsOnlyItsPackage()
{
    QFETCH(QString, kind);
    QFETCH(QString, address);
    QFETCH(QString, outcome);

    if (!probePageLoaded) {
        QVERIFY(loadPackage(root + "/pkg/template.html"));
        probePageLoaded = true;
    }
    const QString target = QString(address).replace('@', root).replace("PORT", QString::number(server.serverPort()));
    const QString id = QTest::currentDataTag();
    QSignalSpy reports(view, &KLWebViewBase::onPlayMedia);
    // A row that failed may leave its connection behind; each row counts only its own.
    while (server.hasPendingConnections())
        delete server.nextPendingConnection();
    QSignalSpy connections(&server, &QTcpServer::newConnection);
    QString script;
    if (kind == "image")
        script = QString("probeImage(%1, %2);");
    else if (kind == "fetch")
        script = QString("probeFetch(%1, %2);");
    else
        script = QString("probeSocket(%1, %2, '" + kind + "');");
    const auto quoted = [](const QString& text) {
        return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    };
    view->runJs(script.arg(quoted(id), quoted(target)));

    QString seen;
    const bool arrived = QTest::qWaitFor(
        [&] {
            for (const QVariantList& args : reports)
                if (args.at(0).toString().startsWith(id + "="))
                    seen = args.at(0).toString().mid(id.size() + 1);
            return !seen.isEmpty();
        },
        kPageWaitMs);
    QVERIFY(arrived);
    QCOMPARE(seen, outcome);
    QCOMPARE(connections.count(), 0);
    QVERIFY(!server.hasPendingConnections());
}

void tst_QtCourseWebView::otherProfilesUnaffected()
{
    // The rules sit on the view's own profile, never on the default one other web views use.
    QCOMPARE(engine->page()->profile()->parent(), view);
    QVERIFY(engine->page()->profile() != QWebEngineProfile::defaultProfile());
    QVERIFY(engine->page()->profile()->isOffTheRecord());
}

void tst_QtCourseWebView::addressWithoutAPageShowsNothing_data()
{
    QTest::addColumn<QString>("address"); // "@": the root of the fixture tree
    QTest::newRow("file scheme alone") << "file:///";
    QTest::newRow("file scheme and a slash") << "file:////";
    QTest::newRow("root path") << "/";
    QTest::newRow("package folder") << "file:///@/pkg";
    QTest::newRow("package folder with a slash") << "@/pkg/";
}

// A package not yet complete has no page: the engine must not list a folder instead, nor may
// anything shown after it read a file of the machine.
void tst_QtCourseWebView::addressWithoutAPageShowsNothing()
{
    QFETCH(QString, address);
    const QString secret = root + "/secret.txt";
    if (!QFile::exists(secret)) {
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not for the page");
    }

    QSignalSpy loaded(engine, &QWebEngineView::loadFinished);
    view->loadUrl(QString(address).replace('@', root));
    QVERIFY(loaded.wait(kPageWaitMs));
    QVERIFY2(!engine->url().isLocalFile(), qPrintable(engine->url().toString()));
    QString shown;
    bool read = false;
    engine->page()->toPlainText([&](const QString& text) {
        shown = text;
        read = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(read, kPageWaitMs);
    QVERIFY2(shown.trimmed().isEmpty(), qPrintable(shown.left(200)));

    // Wherever the page goes next, no file outside a package is read.
    loaded.clear();
    engine->load(QUrl::fromLocalFile(secret));
    QVERIFY(loaded.wait(kPageWaitMs));
    QCOMPARE(loaded.last().at(0).toBool(), false);
}

void tst_QtCourseWebView::screenshot()
{
    view->resize(800, 600);
    QVERIFY(loadPackage(root + "/pkg/template.html"));
    QSignalSpy reports(view, &KLWebViewBase::onPageInfo);
    view->gotoPageFrame(2, 1);
    QVERIFY(reports.wait(kPageWaitMs));
    // Two animation frames later the jump has been drawn; the page says so through the bridge.
    view->runJs("requestAnimationFrame(function () { requestAnimationFrame(function () {"
                " bridge.onPageInfo('2', '1'); }); });");
    QVERIFY(reports.wait(kPageWaitMs));
    const QImage shot = view->grab().toImage();
    QVERIFY(!shot.isNull());
    QCOMPARE(shot.size(), QSize(800, 600));
    QVERIFY(shot.save(QCoreApplication::applicationDirPath() + "/tst_qtcoursewebview.png"));
}

QTEST_MAIN(tst_QtCourseWebView)
#include "tst_qtcoursewebview.moc"
