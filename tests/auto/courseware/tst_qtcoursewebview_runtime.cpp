#include "QtCourseWebView.h"

#include "CoursewarePackage.h"
#include "EngineSuite.h"
#include "SamplePackage.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

namespace {
const int kPageWaitMs = 30000;
QStringList g_refusals;
QtMessageHandler g_previousHandler = nullptr;

void watchRefusals(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("refused to load")))
        g_refusals << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

// The page view playing a real sample package with the program's presentation runtime copied over
// it, loaded the way the courseware pane loads it, under the view's request rules.
class tst_QtCourseWebViewRuntime : public QObject
{
    Q_OBJECT

public:
    static void initMain() { EngineSuite::prepareProcess(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void playsSamplePackage();

private:
    QTemporaryDir files;
    QTemporaryDir prepared;
};

void tst_QtCourseWebViewRuntime::initTestCase()
{
    QVERIFY(files.isValid() && prepared.isValid());
    QString error;
    QVERIFY2(CoursewarePackage::ensure(files.path(), &error), qPrintable(error));
    QVERIFY2(QFileInfo(QCoreApplication::applicationDirPath() + "/html/presentation.js").isFile(),
             "the program's html folder is built beside the suite");
    g_previousHandler = qInstallMessageHandler(watchRefusals);
}

void tst_QtCourseWebViewRuntime::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
}

void tst_QtCourseWebViewRuntime::playsSamplePackage()
{
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    // A material folder whose name needs care in an address.
    const QString folder = prepared.path() + "/material 7 #a";
    QVERIFY(EngineSuite::preparePackage(QDir(files.path()).filePath(sample.relativePath), folder));
    const int pages = sample.lastStep.size();
    QVERIFY(pages >= 2);

    QtCourseWebView view;
    view.resize(800, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy ppt(&view, &KLWebViewBase::onPptInfo);
    QSignalSpy pageInfo(&view, &KLWebViewBase::onPageInfo);
    QSignalSpy media(&view, &KLWebViewBase::onPlayMedia);
    g_refusals.clear();

    view.loadUrl("file:///" + folder + "/template.html");
    QVERIFY(ppt.wait(kPageWaitMs));
    QVERIFY(!pageInfo.isEmpty() || pageInfo.wait(kPageWaitMs));
    QCOMPARE(view.getTotalPage(), pages);
    QCOMPARE(view.getCurPage(), 1);

    pageInfo.clear();
    view.gotoPageFrame(sample.audioPage, 0);
    QVERIFY(pageInfo.wait(kPageWaitMs));
    QCOMPARE(pageInfo.last(), QVariantList({pages, sample.audioPage, 0}));

    pageInfo.clear();
    view.gotoNext();
    QVERIFY(pageInfo.wait(kPageWaitMs));
    QCOMPARE(pageInfo.last().at(0).toInt(), pages);
    QVERIFY(pageInfo.last() != QVariantList({pages, sample.audioPage, 0}));
    view.gotoPrev();
    QVERIFY(pageInfo.wait(kPageWaitMs));
    QCOMPARE(pageInfo.last(), QVariantList({pages, sample.audioPage, 0}));

    // The teacher's play as every participant's page runs it.
    media.clear();
    view.runJs(QString("document.getElementById(\"%1\").play();").arg(sample.audioId));
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QVariantList& args : media)
                if (args == QVariantList({sample.audioId, true}))
                    return true;
            return false;
        },
        kPageWaitMs));
    view.runJs(QString("document.getElementById(\"%1\").pause();").arg(sample.audioId));

    // The package and the runtime stay inside the view's rules.
    QVERIFY2(g_refusals.isEmpty(), qPrintable(g_refusals.join('\n')));
    // The screenshot once the page's reveal effects have run and a frame has been drawn after them.
    auto* engine = view.findChild<QWebEngineView*>();
    QVERIFY(engine);
    QVERIFY(EngineSuite::waitUntilStill(engine->page(), kPageWaitMs));
    QVERIFY(view.grab().save(EngineSuite::screenshotPath("tst_qtcoursewebview_runtime.png")));
}

QTEST_MAIN(tst_QtCourseWebViewRuntime)
#include "tst_qtcoursewebview_runtime.moc"
