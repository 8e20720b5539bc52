/*
 * Tests the choice of whether pages are composed with Qt Quick's software backend. It covers how
 * OpenGL renderer names are classified and how the Qt Quick backend variables are honoured. It
 * also checks, on the display the suite runs on, that a real web page is drawn with the chosen
 * backend and shows its own colour. choose() returns true for software; the last test compares it
 * with the renderer the display reports, then inspects the Qt Quick surface inside a
 * QWebEngineView. main() runs the tests through EngineSuite rather than QTEST_MAIN.
 */
#include "KLPageCompositing.h"

#include "EngineSuite.h"

#include <QImage>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

namespace {
// One limit of 30 seconds serves the page load, the settling of the page and the wait for its
// colour.
const int kPageWaitMs = 30000;
} // namespace

// How pages are composed: which OpenGL renderers count as software, a choice the environment makes
// being kept, and a page drawn as chosen for the OpenGL of the display the suite runs on.
class tst_KLPageCompositing : public QObject
{
    Q_OBJECT

private slots:
    void rendererNames_data();
    void rendererNames();
    void keepsWhatTheEnvironmentAsks_data();
    void keepsWhatTheEnvironmentAsks();
    void pagesOnThisDisplay();
};

void tst_KLPageCompositing::rendererNames_data()
{
    QTest::addColumn<QByteArray>("renderer");
    QTest::addColumn<bool>("software");
    // The software rows name software rasterisers in the form their drivers report them. One row
    // is in upper case, to show that case is ignored.
    QTest::newRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
    QTest::newRow("softpipe") << QByteArray("softpipe") << true;
    QTest::newRow("old swrast") << QByteArray("Software Rasterizer") << true;
    QTest::newRow("OpenSWR") << QByteArray("SWR (LLVM 11.0.1, 256 bits)") << true;
    QTest::newRow("SwiftShader") << QByteArray("Google SwiftShader") << true;
    QTest::newRow("WARP through D3D12") << QByteArray("D3D12 (Microsoft Basic Render Driver)") << true;
    QTest::newRow("upper case") << QByteArray("LLVMPIPE (LLVM 15.0.6, 128 bits)") << true;
    // Hardware drivers name LLVM too: they stay on OpenGL.
    QTest::newRow("radeonsi naming LLVM")
        << QByteArray("AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49)") << false;
    QTest::newRow("VMware SVGA naming LLVM") << QByteArray("SVGA3D; build: RELEASE;  LLVM;") << false;
    QTest::newRow("Intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
    QTest::newRow("NVIDIA") << QByteArray("NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2") << false;
    // SWRX 9000 shares its first letters with the SWR rasteriser's name, yet must not match, so
    // matching has to look at more than a name's beginning.
    QTest::newRow("a name starting like swr") << QByteArray("SWRX 9000") << false;
    QTest::newRow("virgl") << QByteArray("virgl (Mesa Intel(R) Xe Graphics)") << false;
}

void tst_KLPageCompositing::rendererNames()
{
    QFETCH(QByteArray, renderer);
    QFETCH(bool, software);
    QCOMPARE(KLPageCompositing::isSoftwareRasteriser(renderer), software);
}

void tst_KLPageCompositing::keepsWhatTheEnvironmentAsks_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("software");
    QTest::newRow("software asked") << QByteArray("QT_QUICK_BACKEND") << QByteArray("software") << true;
    QTest::newRow("default asked") << QByteArray("QT_QUICK_BACKEND") << QByteArray() << false;
    // QMLSCENE_DEVICE=softwarecontext is the older spelling of the software request and must be
    // honoured too.
    QTest::newRow("legacy variable") << QByteArray("QMLSCENE_DEVICE") << QByteArray("softwarecontext") << true;
}

void tst_KLPageCompositing::keepsWhatTheEnvironmentAsks()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(bool, software);
    // The variable is removed before the comparison because a failing QCOMPARE returns at once.
    // Otherwise the variable would stay set for later rows and tests.
    qputenv(variable.constData(), value);
    const bool chose = KLPageCompositing::choose();
    qunsetenv(variable.constData());
    QCOMPARE(chose, software);
    // Qt Quick reads the variable itself; nothing was asked on top of it.
    QCOMPARE(QQuickWindow::sceneGraphBackend(), QString());
}

void tst_KLPageCompositing::pagesOnThisDisplay()
{
    const QByteArray renderer = KLPageCompositing::openGLRenderer();
    qInfo().noquote() << "OpenGL renderer:" << (renderer.isEmpty() ? QByteArray("none") : renderer);
    // An empty renderer name counts as software too, so software is expected whenever no name is
    // reported.
    const bool software = renderer.isEmpty() || KLPageCompositing::isSoftwareRasteriser(renderer);
    QCOMPARE(KLPageCompositing::choose(), software);

    QWebEngineView view;
    view.resize(320, 240);
    view.show();
    // The view is shown and exposed before any content is loaded, so the page is drawn into a real
    // window.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The spy exists before setHtml, so a quick loadFinished cannot be missed. The signal's first
    // argument is the load's success flag, checked next.
    QSignalSpy loaded(view.page(), &QWebEnginePage::loadFinished);
    view.setHtml(QStringLiteral("<html><body style=\"margin:0;background:#33aa77\"></body></html>"));
    QVERIFY(loaded.wait(kPageWaitMs));
    QVERIFY(loaded.first().first().toBool());
    // The page is given time to settle through EngineSuite before its surface is inspected.
    QVERIFY(EngineSuite::waitUntilStill(view.page(), kPageWaitMs));

    // The view the engine draws the page into composes as chosen.
    auto* surface = view.findChild<QQuickWidget*>();
    QVERIFY(surface);
    // The Qt Quick window behind that widget reports the graphics API it actually uses. That API
    // must be Software exactly when choose() returned true.
    QSGRendererInterface* composer = surface->quickWindow()->rendererInterface();
    QVERIFY(composer);
    QCOMPARE(composer->graphicsApi() == QSGRendererInterface::Software, software);

    // The page's own colour reaches the window, not an empty or black view.
    QImage shot;
    // The grab is repeated until the centre pixel shows the page's background #33aa77 or the limit
    // passes, since a grab taken too early need not show the page.
    QVERIFY(QTest::qWaitFor(
        [&] {
            shot = view.grab().toImage();
            return shot.pixelColor(shot.width() / 2, shot.height() / 2) == QColor(0x33, 0xaa, 0x77);
        },
        kPageWaitMs));
    // The last grab is saved as a screenshot named after the test.
    QVERIFY(shot.save(EngineSuite::screenshotPath("tst_klpagecompositing.png")));
}

int main(int argc, char** argv)
{
    // The tests run inside EngineSuite::runAndExit. It is given the argument list, a function that
    // creates the test object and runs QTest::qExec, and the compositing the suite chooses.
    EngineSuite::runAndExit(
        argc, argv,
        [](int count, char** args) {
            tst_KLPageCompositing test;
            return QTest::qExec(&test, count, args);
        },
        EngineSuite::Compositing::AsChosenInTheSuite);
}

#include "tst_klpagecompositing.moc"
