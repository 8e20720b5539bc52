#include "QtCourseWebView.h"

#include "CoursewarePackage.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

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

bool unpack(const QString& zipPath, const QString& target)
{
    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name.endsWith(QLatin1Char('/')))
            continue;
        QuaZipFile entry(&zip);
        const QString path = QDir(target).filePath(name);
        QFile out(path);
        if (!entry.open(QIODevice::ReadOnly) || !QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !out.open(QIODevice::WriteOnly) || out.write(entry.readAll()) < 0)
            return false;
    }
    return true;
}

// As package preparation does: the program's html folder over the unpacked package.
bool copyOver(const QString& source, const QString& target)
{
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString to = QDir(target).filePath(QDir(source).relativeFilePath(file));
        QFile::remove(to);
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(file, to))
            return false;
    }
    return true;
}
} // namespace

// The page view playing a real sample package with the program's presentation runtime copied over
// it, loaded the way the courseware pane loads it, under the view's request rules.
class tst_QtCourseWebViewRuntime : public QObject
{
    Q_OBJECT

public:
    static void initMain()
    {
#if defined(__SANITIZE_ADDRESS__)
        // Mesa's GLX driver is loaded and unloaded again while the view starts, and what it keeps has no
        // module left to name in a leak suppression: under the sanitizer the view composes in software.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        qputenv("QT_QUICK_BACKEND", "software");
#endif
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }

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
    QVERIFY(unpack(QDir(files.path()).filePath(sample.relativePath), folder));
    QVERIFY(copyOver(QCoreApplication::applicationDirPath() + "/html", folder));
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
    bool settled = false;
    engine->page()->runJavaScript(
        "Promise.all(document.getAnimations().map(function (a) { return a.finished; })).then(function () {"
        " requestAnimationFrame(function () { requestAnimationFrame(function () { window.settledForShot = true; });"
        " }); }); true;");
    QVERIFY(QTest::qWaitFor(
        [&] {
            engine->page()->runJavaScript("window.settledForShot === true",
                                          [&settled](const QVariant& result) { settled = result.toBool(); });
            return settled;
        },
        kPageWaitMs));
    QVERIFY(view.grab().save(QCoreApplication::applicationDirPath() + "/tst_qtcoursewebview_runtime.png"));
}

QTEST_MAIN(tst_QtCourseWebViewRuntime)
#include "tst_qtcoursewebview_runtime.moc"
