/*
 * Tests the bridge that takes the page script's reports and passes them on as signals of the page
 * view it was built with. Page, size and play-state reports are parsed from text and emitted at
 * once, and the bridge keeps the last total, page and step for its own getters. Video and audio
 * play reports instead go out later, with their arguments copied, and none goes out once the
 * bridge or its view is destroyed. A page view whose methods do nothing lets all of this run
 * without the web engine.
 */
#include "QtCourseWebViewHandler.h"

#include "KLWebViewBase.h"
#include "WaitPast.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {
// The bridge needs a page view to report to; the real one needs the web engine, which the bridge
// itself does not.
class FakeView : public KLWebViewBase
{
public:
    void loadUrl(const QString&) override {}
    void reload() override {}
    void gotoPrev() override {}
    void gotoNext() override {}
    void gotoPageFrame(int, int) override {}
    void runJs(const QString&) override {}
    int getCurPage() override { return 0; }
    int getCurFrame() override { return 0; }
    int getTotalPage() override { return 0; }
    QString getUrl() override { return QString(); }
};
} // namespace

class tst_QtCourseWebViewHandler : public QObject
{
    Q_OBJECT

private slots:
    void exposesOnlyFiveSlots();
    void pageInfo_data();
    void pageInfo();
    void pptInfo_data();
    void pptInfo();
    void playMedia_data();
    void playMedia();
    void delayedReports_data();
    void delayedReports();
    void delayedReportsDroppedWithBridge_data();
    void delayedReportsDroppedWithBridge();
};

void tst_QtCourseWebViewHandler::exposesOnlyFiveSlots()
{
    // The web channel shows the page every method, signal and property of the bridge's own class.
    const QMetaObject& meta = QtCourseWebViewHandler::staticMetaObject;
    // Equal counts mean the class adds no properties of its own; those inherited from QObject are
    // below the offset and not checked.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QStringList own;
    // Only methods from methodOffset on are the class's own, and each must be a slot, so the class
    // declares no signals or invokables the page could reach.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Slot);
        own << QString::fromLatin1(meta.method(i).methodSignature());
    }
    // The list is compared in declaration order, so reordering the slots in the class also fails
    // this check.
    QCOMPARE(own, QStringList({"onPageInfo(QString,QString)", "onPptInfo(QString,QString,QString)",
                               "onPlayMedia(QString,QString,QString)",
                               "onVideoPlay(QString,double,double,double,double)", "onAudioPlay(QString)"}));
}

// The rows pin down the parsing: only plain decimal integers are read, and any other text gives 0.
// The total stays 0 until a size report gives one, as the first two rows show with 0 and then 12.
void tst_QtCourseWebViewHandler::pageInfo_data()
{
    QTest::addColumn<bool>("pptFirst");
    QTest::addColumn<QString>("strPage");
    QTest::addColumn<QString>("strFrame");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("frame");

    QTest::newRow("4 1 before ppt info") << false << "4"
                                         << "1" << 0 << 4 << 1;
    QTest::newRow("4 1 after ppt info") << true << "4"
                                        << "1" << 12 << 4 << 1;
    QTest::newRow("not a number") << true << "page"
                                  << "x1" << 12 << 0 << 0;
    QTest::newRow("empty") << false << ""
                           << "" << 0 << 0 << 0;
    QTest::newRow("decimal fraction") << false << "2.5"
                                      << "1e2" << 0 << 0 << 0;
    QTest::newRow("hex form") << false << "0x10"
                              << "ff" << 0 << 0 << 0;
    // A leading zero is still decimal, so "010" gives 10 and "08" gives 8 rather than being read
    // as octal.
    QTest::newRow("leading zero is decimal") << false << "010"
                                             << "08" << 0 << 10 << 8;
    QTest::newRow("negative") << false << "-3"
                              << "-1" << 0 << -3 << -1;
    // 2147483648 is one past the largest int, so it fails to parse and gives 0 instead of
    // wrapping.
    QTest::newRow("beyond int") << false << "99999999999"
                                << "2147483648" << 0 << 0 << 0;
}

void tst_QtCourseWebViewHandler::pageInfo()
{
    QFETCH(bool, pptFirst);
    QFETCH(QString, strPage);
    QFETCH(QString, strFrame);
    QFETCH(int, total);
    QFETCH(int, page);
    QFETCH(int, frame);

    FakeView view;
    QtCourseWebViewHandler bridge(&view);
    // A bridge starts from a page at a step of its own, so a reset to 0 shows.
    bridge.onPageInfo("7", "7");
    if (pptFirst)
        bridge.onPptInfo("1024", "768", "12");
    QSignalSpy spy(&view, &KLWebViewBase::onPageInfo);
    bridge.onPageInfo(strPage, strFrame);

    QCOMPARE(spy.count(), 1); // at once, inside the page's call
    // The signal's arguments come in the order total, page, step.
    QCOMPARE(spy.at(0), QVariantList({total, page, frame}));
    QCOMPARE(bridge.getTotalPage(), total);
    QCOMPARE(bridge.getCurPage(), page);
    QCOMPARE(bridge.getCurFrame(), frame);
}

// Each of width, height and total is parsed on its own; "12 pages" has trailing text, so its total
// is 0.
void tst_QtCourseWebViewHandler::pptInfo_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("total");

    QTest::newRow("1024 768 12") << QStringList({"1024", "768", "12"}) << 1024 << 768 << 12;
    QTest::newRow("not numbers") << QStringList({"wide", "", "12 pages"}) << 0 << 0 << 0;
    QTest::newRow("zero pages") << QStringList({"800", "600", "0"}) << 800 << 600 << 0;
}

void tst_QtCourseWebViewHandler::pptInfo()
{
    QFETCH(QStringList, args);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, total);

    FakeView view;
    QtCourseWebViewHandler bridge(&view);
    // An earlier report of 99 pages, so the expected totals of 12 or 0 show the new report
    // replaced it.
    bridge.onPptInfo("1", "1", "99");
    QSignalSpy spy(&view, &KLWebViewBase::onPptInfo);
    QSignalSpy pages(&view, &KLWebViewBase::onPageInfo);
    bridge.onPptInfo(args.at(0), args.at(1), args.at(2));

    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0), QVariantList({width, height}));
    // A size report emits only the size signal and never a page report, even though it changes the
    // total.
    QCOMPARE(pages.count(), 0);
    QCOMPARE(bridge.getTotalPage(), total);
    // The page and step are the page's last report, untouched by the size report.
    QCOMPARE(bridge.getCurPage(), 0);
}

// Playing is reported only when the paused text equals "false" in any letter case; the media type
// plays no part. A leading space, "0", empty text or "falsey" all count as paused.
void tst_QtCourseWebViewHandler::playMedia_data()
{
    QTest::addColumn<QString>("mediaType");
    QTest::addColumn<QString>("isPaused");
    QTest::addColumn<bool>("isPlaying");

    QTest::newRow("video false") << "video"
                                 << "false" << true;
    QTest::newRow("audio False") << "audio"
                                 << "False" << true;
    QTest::newRow("unknown type FALSE") << "junk"
                                        << "FALSE" << true;
    QTest::newRow("empty type fAlSe") << ""
                                      << "fAlSe" << true;
    QTest::newRow("video true") << "video"
                                << "true" << false;
    QTest::newRow("video 0") << "video"
                             << "0" << false;
    QTest::newRow("video empty") << "video"
                                 << "" << false;
    QTest::newRow("video false with space") << "video"
                                            << " false" << false;
    QTest::newRow("video falsey") << "video"
                                  << "falsey" << false;
}

void tst_QtCourseWebViewHandler::playMedia()
{
    QFETCH(QString, mediaType);
    QFETCH(QString, isPaused);
    QFETCH(bool, isPlaying);

    FakeView view;
    QtCourseWebViewHandler bridge(&view);
    QSignalSpy spy(&view, &KLWebViewBase::onPlayMedia);
    bridge.onPlayMedia("v1", mediaType, isPaused);

    QCOMPARE(spy.count(), 1);
    // The emitted signal carries the media id and the playing flag, and leaves out the type.
    QCOMPARE(spy.at(0), QVariantList({QString("v1"), isPlaying}));
}

void tst_QtCourseWebViewHandler::delayedReports_data()
{
    QTest::addColumn<bool>("video");
    QTest::newRow("video play") << true;
    QTest::newRow("audio play") << false;
}

// Video and audio play reports are queued and emitted later, so the test has to let the event loop
// run before it sees them.
void tst_QtCourseWebViewHandler::delayedReports()
{
    QFETCH(bool, video);

    FakeView view;
    QtCourseWebViewHandler bridge(&view);
    QSignalSpy videos(&view, &KLWebViewBase::onVideoPlay);
    QSignalSpy audios(&view, &KLWebViewBase::onAudioPlay);
    QString name = "media-1";
    if (video)
        bridge.onVideoPlay(name, 10.5, 20, 300, 200.25);
    else
        bridge.onAudioPlay(name);
    // The arguments are copied: the page's text may be gone by the time the report goes out.
    name = "changed";

    QSignalSpy& spy = video ? videos : audios;
    QCOMPARE(spy.count(), 0); // never inside the page's call
    // wait runs the event loop until the queued report arrives or the spy's default timeout ends.
    QVERIFY(spy.wait());
    QCOMPARE(spy.count(), 1);
    if (video)
        QCOMPARE(spy.at(0), QVariantList({QString("media-1"), 10.5, 20.0, 300.0, 200.25}));
    else
        QCOMPARE(spy.at(0), QVariantList({QString("media-1")}));
    // Each kind of report emits only its own signal.
    QCOMPARE((video ? audios : videos).count(), 0);
}

void tst_QtCourseWebViewHandler::delayedReportsDroppedWithBridge_data()
{
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("deleteView"); // else the bridge alone
    QTest::newRow("video, bridge deleted") << true << false;
    QTest::newRow("audio, bridge deleted") << false << false;
    QTest::newRow("video, view deleted") << true << true;
    QTest::newRow("audio, view deleted") << false << true;
}

// A report queued just before the bridge or its view is destroyed must never reach the view's
// signals.
void tst_QtCourseWebViewHandler::delayedReportsDroppedWithBridge()
{
    QFETCH(bool, video);
    QFETCH(bool, deleteView);

    auto* view = new FakeView;
    // The guarded pointer becomes null when the bridge is destroyed, whether deleted directly or
    // as the view's child.
    QPointer<QtCourseWebViewHandler> bridge = new QtCourseWebViewHandler(view);
    QSignalSpy videos(view, &KLWebViewBase::onVideoPlay);
    QSignalSpy audios(view, &KLWebViewBase::onAudioPlay);
    if (video)
        bridge->onVideoPlay("v", 1, 2, 3, 4);
    else
        bridge->onAudioPlay("a");
    if (deleteView)
        delete view; // the bridge goes with it; a report left behind would use both
    else
        delete bridge.data();
    // Both branches must have destroyed the bridge, which shows it is owned by the view it was
    // given.
    QVERIFY(bridge.isNull());

    // Twice the bridge's delay is allowed to pass, so any report still pending would have gone out
    // by now.
    QVERIFY(waitPast(2 * QtCourseWebViewHandler::kDelayedEmitMs, 10000));
    QCOMPARE(videos.count(), 0);
    QCOMPARE(audios.count(), 0);
    // When the bridge alone was deleted, the view outlives the wait so that a late report would
    // still have a live view to reach.
    if (!deleteView)
        delete view;
}

QTEST_MAIN(tst_QtCourseWebViewHandler)
#include "tst_qtcoursewebviewhandler.moc"
