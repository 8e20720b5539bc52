#include "QtCourseWebView.h"

#include "KLCourseUrlPolicy.h"
#include "KLPageMediaGate.h"
#include "QtCourseWebViewHandler.h"

#include "CostlyMedia.h"
#include "EngineSuite.h"
#include "GuiTurnWatch.h"
#include "LongWait.h"
#include "MediaJudge.h"
#include "OverfullTables.h"
#include "SlowMediaJudge.h"
#include "WaitPast.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

#include <csignal>
#include <memory>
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

// What a page medium may cost the page's render process at most, in its peak resident memory: a page with
// an honest medium of a few seconds costs it some tens of MB. The hostile media below cost it 1.9 GB a
// file (3.7 GB for the page of two such elements), so this bound catches each of them early.
const qint64 kRendererGrowthBoundKb = 300 * 1024;
// A verdict of the media judge (at most 8 s of the clock) and the loads after it, on a loaded machine.
const int kMediaWaitMs = 90000;
// The samples the hostile tables name.
const quint32 kHostileSamples = 80000000;

bool runFfmpeg(const QStringList& arguments)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments);
    return ffmpeg.waitForFinished(120000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The sample description box of the first track of an MP4 made by ffmpeg.
QByteArray sampleDescription(const QByteArray& movie)
{
    const int at = OverfullTables::firstBox(movie, "stsd");
    if (at < 0)
        return QByteArray();
    return movie.mid(at, int(qFromBigEndian<quint32>(movie.constData() + at)));
}

QByteArray fullBox(const char* type, quint32 versionAndFlags, const QByteArray& payload)
{
    return CostlyMedia::box(type, CostlyMedia::be32(versionAndFlags) + payload);
}

// A 5 KB MP4 of one track (a real sample description, `handler` "vide" or "soun") whose sample tables name
// 80,000,000 samples of 16 bytes each in one chunk, the sample table placed in a metadata box of the media
// information, where a walker of the usual boxes does not look; FFmpeg reads it there and builds an index
// of all of them as it opens the file.
QByteArray hostileMovie(const QByteArray& stsd, const char* handler, quint32 delta, quint32 timescale, int width,
                        int height)
{
    using CostlyMedia::be16;
    using CostlyMedia::be32;
    using CostlyMedia::be64;
    using CostlyMedia::box;
    const bool sound = QByteArray(handler) == "soun";
    const QByteArray ftyp = box("ftyp", QByteArray("isom") + be32(512) + "isomiso2avc1mp41");
    const QByteArray mdat = box("mdat", QByteArray(4096, '\0'));
    const quint32 chunkOffset = quint32(ftyp.size() + 8);
    const QByteArray stbl =
        box("stbl", stsd + fullBox("stts", 0, be32(1) + be32(kHostileSamples) + be32(delta)) +
                        fullBox("stsc", 0, be32(1) + be32(1) + be32(kHostileSamples) + be32(1)) +
                        fullBox("stsz", 0, be32(16) + be32(kHostileSamples)) +
                        fullBox("stco", 0, be32(1) + be32(chunkOffset)));
    const QByteArray hdlr =
        fullBox("hdlr", 0, be32(0) + QByteArray(handler, 4) + QByteArray(12, '\0') + QByteArray("fixture", 8));
    const QByteArray mediaHeader = sound ? fullBox("smhd", 0, QByteArray(4, '\0')) : fullBox("vmhd", 1, QByteArray(8, '\0'));
    const QByteArray dinf = box("dinf", fullBox("dref", 0, be32(1) + fullBox("url ", 1, QByteArray())));
    const QByteArray minf = box("minf", mediaHeader + dinf + fullBox("meta", 0, hdlr + stbl));
    const QByteArray mdhd = fullBox("mdhd", 1u << 24,
                                    be64(0) + be64(0) + be32(timescale) + be64(quint64(kHostileSamples) * delta) +
                                        be16(0x55c4) + be16(0));
    const QByteArray matrix =
        be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x10000) + be32(0) + be32(0) + be32(0) + be32(0x40000000);
    const QByteArray tkhd = fullBox("tkhd", 3,
                                    be32(0) + be32(0) + be32(1) + be32(0) + be32(10000) + QByteArray(8, '\0') +
                                        be16(0) + be16(0) + be16(sound ? 0x100 : 0) + be16(0) + matrix +
                                        be32(quint32(width) << 16) + be32(quint32(height) << 16));
    const QByteArray mvhd = fullBox("mvhd", 0,
                                    be32(0) + be32(0) + be32(1000) + be32(10000) + be32(0x10000) + be16(0x100) +
                                        QByteArray(10, '\0') + matrix + QByteArray(24, '\0') + be32(2));
    const QByteArray trak = box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
    return ftyp + mdat + box("moov", mvhd + trak);
}

// The peak resident memory of a process (VmHWM), in kB; -1 when it is gone.
qint64 peakResidentKb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A script's value in the page, or an invalid one when the page gave none in time.
QVariant evaluate(QWebEnginePage* page, const QString& script)
{
    auto answer = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    page->runJavaScript(script, [answer](const QVariant& value) { *answer = {true, value}; });
    if (!QTest::qWaitFor([&] { return answer->first; }, kPageWaitMs))
        return QVariant();
    return answer->second;
}

// A page that shows a video (preload="metadata") and an audio element of one source once its script runs.
const char kMediaPage[] = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><div id=\"media\"></div>"
                          "</body></html>";
QString showMediaScript(const QString& source)
{
    return QString("document.getElementById('media').innerHTML = '<video id=\"v\" preload=\"metadata\" src=\"%1\">"
                   "</video><audio id=\"a\" preload=\"metadata\" src=\"%1\"></audio>';")
        .arg(source);
}
QString showFrameScript(const QString& source)
{
    return QString("document.getElementById('media').innerHTML = '<iframe id=\"f\" src=\"%1\"></iframe>';").arg(source);
}
// Each element's readyState and error code (0 without one): "v:1/0 a:1/0".
const char kMediaStateScript[] = "['v', 'a'].map(function (id) { var e = document.getElementById(id);"
                                 " return e ? id + ':' + e.readyState + '/' + (e.error ? e.error.code : 0) : id + ':none';"
                                 " }).join(' ');";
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
    void pageMediaReachTheEngineOnlyOnceJudged_data();
    void pageMediaReachTheEngineOnlyOnceJudged();
    void pageMediumWaitsForAnUnansweredJudgement();
    void screenshot();

private:
    bool loadPackage(const QString& text);
    bool loadMediaPage(const QString& folder);
    bool makeMediaFixtures();
    QString mediaPackage(const QString& fixture, const QString& name);
    QString packagePage(const QString& folderName);

    QTemporaryDir dir;
    QString root;
    QTcpServer server;
    QtCourseWebView* view = nullptr;
    QWebEngineView* engine = nullptr;
    bool probePageLoaded = false;
    bool engineLoading = false; // between the engine's load start and its end
    bool mediaFixturesMade = false;
    int mediaPackages = 0;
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

// The media every row uses, made once: an honest movie of 3 s with sound (ffmpeg), and hostile ones built on
// the sample descriptions of tiny real encodes.
bool tst_QtCourseWebView::makeMediaFixtures()
{
    if (mediaFixturesMade)
        return true;
    const QString fixtures = root + "/fixtures";
    QDir().mkpath(fixtures);
    if (!runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=3", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset", "veryfast",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-shortest",
                    fixtures + "/honest.mp4"}) ||
        !runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=0.2", "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", fixtures + "/tiny-video.mp4"}) ||
        !runFfmpeg({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", fixtures + "/tiny-sound.m4a"}))
        return false;
    const QByteArray videoEntry = sampleDescription(readAll(fixtures + "/tiny-video.mp4"));
    const QByteArray soundEntry = sampleDescription(readAll(fixtures + "/tiny-sound.m4a"));
    if (videoEntry.isEmpty() || soundEntry.isEmpty())
        return false;
    mediaFixturesMade = writeAll(fixtures + "/hostile-video.mp4", hostileMovie(videoEntry, "vide", 1, 15000, 320, 240)) &&
                        writeAll(fixtures + "/hostile-sound.mp4", hostileMovie(soundEntry, "soun", 1024, 44100, 0, 0));
    return mediaFixturesMade;
}

// A new package folder (nothing judged of it yet) holding the page and the fixture under the name given.
QString tst_QtCourseWebView::mediaPackage(const QString& fixture, const QString& name)
{
    const QString folder = root + "/media/" + QString::number(++mediaPackages);
    if (!writeAll(folder + "/page.html", kMediaPage) || !QFile::copy(root + "/fixtures/" + fixture, folder + "/" + name))
        return QString();
    return folder;
}

// Loads the page of a media package (it has no channel) and waits for the engine to finish it.
bool tst_QtCourseWebView::loadMediaPage(const QString& folder)
{
    if (!QTest::qWaitFor([this] { return !engineLoading; }, kPageWaitMs))
        return false;
    QSignalSpy started(engine, &QWebEngineView::loadStarted);
    QSignalSpy finished(engine, &QWebEngineView::loadFinished);
    view->loadUrl(folder + "/page.html");
    return QTest::qWaitFor([&] { return !started.isEmpty() && !finished.isEmpty(); }, kPageWaitMs) &&
           finished.last().at(0).toBool();
}

void tst_QtCourseWebView::pageMediaReachTheEngineOnlyOnceJudged_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("name");    // in the package
    QTest::addColumn<QString>("element"); // "media": a video and an audio element; "frame": a frame
    QTest::addColumn<bool>("loads");

    QTest::newRow("hostile movie") << "hostile-video.mp4"
                                   << "clip.mp4"
                                   << "media" << false;
    // What the page's audio takes: an MP4's sound under an MP3's name, as demuxers read content.
    QTest::newRow("hostile sound named mp3") << "hostile-sound.mp4"
                                             << "a1.mp3"
                                             << "media" << false;
    QTest::newRow("hostile movie named as an image") << "hostile-video.mp4"
                                                     << "picture.png"
                                                     << "media" << false;
    QTest::newRow("honest movie") << "honest.mp4"
                                  << "clip.mp4"
                                  << "media" << true;
    // A frame sent to a movie plays it just the same: the engine asks for a document, not a medium.
    QTest::newRow("hostile movie in a frame") << "hostile-video.mp4"
                                              << "clip.mp4"
                                              << "frame" << false;
    QTest::newRow("hostile movie without a media name in a frame") << "hostile-video.mp4"
                                                                   << "clip.bin"
                                                                   << "frame" << false;
}

// A page's <video preload="metadata"> and <audio> load a package medium only once the media judge allowed
// it: a hostile one never reaches the engine (its elements stay without data, with an error) and costs the
// page's render process nothing; an honest one loads once judged, and the page plays it.
void tst_QtCourseWebView::pageMediaReachTheEngineOnlyOnceJudged()
{
    QFETCH(QString, fixture);
    QFETCH(QString, name);
    QFETCH(QString, element);
    QFETCH(bool, loads);

    QVERIFY(makeMediaFixtures());
    const QString folder = mediaPackage(fixture, name);
    QVERIFY(!folder.isEmpty());
    auto* gate = view->findChild<KLPageMediaGate*>();
    QVERIFY(gate);
    QVERIFY(loadMediaPage(folder));
    const qint64 pid = engine->page()->renderProcessPid();
    QVERIFY(pid > 0);
    const qint64 beforeKb = peakResidentKb(pid);
    QVERIFY(beforeKb > 0);

    const QString path = folder + "/" + name;
    QSignalSpy judged(gate, &KLPageMediaGate::judged);
    QSignalSpy terminated(engine, &QWebEngineView::renderProcessTerminated);
    const auto verdict = [&] { // 1 allowed, 0 refused, -1 none yet
        for (const QVariantList& args : judged)
            if (args.at(0).toString() == path)
                return args.at(1).toBool() ? 1 : 0;
        return -1;
    };
    view->runJs(element == "frame" ? showFrameScript(name) : showMediaScript(name));

    // Until the verdict and the elements' state after it; the render process is watched all along.
    qint64 grownKb = 0;
    QString state;
    bool settled = false;
    bool loadedUnjudged = false;
    bool askedToPlay = false;
    QDeadlineTimer deadline(kMediaWaitMs);
    while (!deadline.hasExpired()) {
        const qint64 peakKb = peakResidentKb(pid);
        if (peakKb < 0 || !terminated.isEmpty())
            break;
        grownKb = peakKb - beforeKb;
        if (grownKb > kRendererGrowthBoundKb)
            break;
        const int known = verdict(); // before the state: a load the verdict allowed is seen after it
        if (element == "frame" && known == 0) {
            settled = true;
            break;
        }
        state = evaluate(engine->page(), kMediaStateScript).toString();
        const bool video = state.contains(QRegularExpression("v:[1-4]/"));
        const bool audio = state.contains(QRegularExpression("a:[1-4]/"));
        if ((video || audio) && known != 1) {
            loadedUnjudged = true;
            break;
        }
        // A play asked while the medium waits for its verdict (as the teacher's play reaches the others'
        // pages) is kept for when it loads.
        if (loads && known == -1 && !askedToPlay && state.contains(QRegularExpression("a:0/[1-4]$"))) {
            view->runJs("document.getElementById('a').play();");
            askedToPlay = true;
        }
        if (known == 1 && video && audio) {
            settled = true;
            break;
        }
        if (known == 0 && state.contains(QRegularExpression("^v:0/[1-4] a:0/[1-4]$"))) {
            settled = true;
            break;
        }
        QTest::qWait(100);
    }
    QVERIFY2(terminated.isEmpty(), "the page's render process died");
    QVERIFY2(grownKb <= kRendererGrowthBoundKb,
             qPrintable(QString("the render process grew by %1 MB (at most 300 MB)").arg(grownKb / 1024)));
    QVERIFY2(!loadedUnjudged, qPrintable("loaded before the judge allowed it: " + state));
    QVERIFY2(settled, qPrintable(QString("verdict %1, elements %2").arg(verdict()).arg(state)));
    QCOMPARE(verdict(), loads ? 1 : 0);
    if (element == "frame") {
        QVERIFY(peakResidentKb(pid) - beforeKb <= kRendererGrowthBoundKb);
    } else if (!loads) {
        // Refused stays refused: the elements are not loaded again, and a new load of the page's own is blocked.
        view->runJs("document.getElementById('v').load(); document.getElementById('a').load();");
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(engine->page(), kMediaStateScript).toString().contains(
                                     QRegularExpression("^v:0/[1-4] a:0/[1-4]$")),
                                 kPageWaitMs);
        QVERIFY(peakResidentKb(pid) - beforeKb <= kRendererGrowthBoundKb);
        QCOMPARE(judged.count(), 1);
    } else {
        // The honest medium plays in the page; so does the audio asked to play before its verdict.
        if (askedToPlay)
            TOLVANE_TRY_VERIFY(evaluate(engine->page(), "document.getElementById('a').currentTime").toDouble() > 0.2,
                               kMediaWaitMs);
        view->runJs("document.getElementById('v').play();");
        TOLVANE_TRY_VERIFY(evaluate(engine->page(), "document.getElementById('v').currentTime").toDouble() > 0.2,
                           kMediaWaitMs);
    }
}

// A judgement that takes long (this judge answers only at the limit of 8 s) leaves the GUI thread turning
// while the medium stays blocked, and a page of another package ends it at once.
void tst_QtCourseWebView::pageMediumWaitsForAnUnansweredJudgement()
{
    QVERIFY(makeMediaFixtures());
    const QString folder = mediaPackage("honest.mp4", "clip.mp4");
    QVERIFY(!folder.isEmpty());
    QVERIFY(loadMediaPage(folder));
    SlowMediaJudge judge(&MediaJudge::setProgram);
    QVERIFY(judge.isValid());
    GuiTurnWatch turns;
    view->runJs(showMediaScript("clip.mp4"));
    QVERIFY2(QTest::qWaitFor([&] { return judge.started() > 0; }, kPageWaitMs), "the medium was never judged");
    const pid_t child = judge.started();
    // 3 s of the judgement watched. Judged on the GUI thread, the medium would hold the thread 8 s: 2 s is a
    // bound a loaded machine meets.
    const qint64 watchedFrom = turns.elapsedMs();
    QVERIFY(QTest::qWaitFor([&] { return turns.elapsedMs() - watchedFrom >= 3000; }, 10000));
    QVERIFY2(turns.longestGapMs() < 2000,
             qPrintable(QString("the GUI thread stood still for %1 ms").arg(turns.longestGapMs())));
    QVERIFY(SlowMediaJudge::runs(child));
    QCOMPARE(evaluate(engine->page(), kMediaStateScript).toString().left(4), QString("v:0/"));

    // Another package: the judgement is dropped and its judge's child ended, where this judge would hold it
    // 5 s more. 3 s leave a loaded machine room.
    QVERIFY(loadMediaPage(mediaPackage("honest.mp4", "other.mp4")));
    QVERIFY2(QTest::qWaitFor([&] { return !SlowMediaJudge::runs(child); }, 3000),
             "the judgement goes on: its judge's child still runs");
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
