/*
 * Tests the courseware preview dialog and the plain preview widget against a fake page view, so no
 * real page is ever rendered. initTestCase installs the fake-view factories and a temporary
 * settings folder once per run. init writes a fresh package (a one-byte template plus a picture)
 * into a new temporary folder for each test, and cleanup tears it down again. The dialog's delayed
 * load goes through a scheduler that only records each task, so a test chooses when the load
 * happens, or whether it happens after the dialog is gone. Overlay descriptions come from
 * writeIndex, which writes the package's plugins/index.json.
 */
#include "KLMaterialPreviewView.h"

#include "FakeWebView.h"
#include "KLLessPreviewWidget.h"
#include "KLWebDecorator.h"
#include "KLWebImageItem.h"
#include "QtCourseWebView.h"

#include "KLConfig.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Filled by captureMessages while it is the installed handler; the empty-path test clears it first
// and reads it afterwards.
QStringList loggedMessages;

// Keeps only the message text, discarding the type and context, and passes nothing on to the
// previous handler.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    loggedMessages.append(message);
}

// Creates the parent folders first, then returns true only if the file opened and every byte was
// written. The default content is a single "x".
bool writeFile(const QString& path, const QByteArray& bytes = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A picture overlay at (10%, 10%) of the page, 20% by 20% of it.
QJsonObject pictureOn(int page, int frame)
{
    // The coordinates 1000 and 2000 give the 10% and 20% of the comment above, so one unit is a
    // ten-thousandth of the page size.
    const QJsonObject picture{
        {"id", "pic"}, {"data", "/data/pic.png"}, {"type", 1}, {"x", 1000}, {"y", 1000}, {"w", 2000}, {"h", 2000}};
    // One page entry: the page, the step within it ("frame") and that place's overlay list.
    // writeIndex wraps an array of these under "data".
    return QJsonObject{{"page", page}, {"frame", frame}, {"data", QJsonArray{picture}}};
}

// The geometry the picture above has on a page view of this size.
QRect pictureOnPageOf(const QSize& page)
{
    // Integer division truncates, so an 800x600 page gives QRect(80, 60, 160, 120) and a 401x301
    // page gives QRect(40, 30, 80, 60).
    return QRect(page.width() / 10, page.height() / 10, page.width() / 5, page.height() / 5);
}

} // namespace

// Each test builds its own dialog through makeDialog; cleanup destroys it before the package
// folder it read from.
class tst_KLMaterialPreviewView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pageViewLiesBeneathThePagingButtons();
    void pageFitsTheAreaAtFourToThree_data();
    void pageFitsTheAreaAtFourToThree();
    void resizeRebuildsTheOverlaysAtTheNewSize();
    void loadWaitsThenOpensTheFile_data();
    void loadWaitsThenOpensTheFile();
    void emptyPathLooksUpNoOverlayDescription();
    void loadRunsOnItsOwnTimer();
    void loadTaskOutlivingTheDialogDoesNothing();
    void pagingButtonsTurnTheLocalPageOnly();
    void counterAndOverlaysFollowThePageReports_data();
    void counterAndOverlaysFollowThePageReports();
    void coreModeOpensMaximisedWithoutSizeButton_data();
    void coreModeOpensMaximisedWithoutSizeButton();
    void sizeButtonTogglesMaximised();
    void onlyTheCloseButtonEndsTheModalRun();

    void plainPreviewPassesTheAddressUnchanged();
    void plainPreviewPageFillsTheContentArea();
    void plainPreviewSizeAndCloseButtons();

private:
    KLMaterialPreviewView* makeDialog();
    // The static_cast relies on the factory set in initTestCase, which makes every page view a
    // FakeWebView.
    FakeWebView* pageView() const { return static_cast<FakeWebView*>(m_dialog->pageView()); }
    QWidget* webWidget() const { return m_dialog->findChild<QWidget*>("webWidget"); }
    QPushButton* button(QWidget* dialog, const char* name) const { return dialog->findChild<QPushButton*>(name); }
    void writeIndex(const QJsonArray& pages);
    // The template that init writes; the package folder is pkg, and overlays are looked up under
    // pkg/plugins.
    QString pageSet() const { return m_dir->path() + "/pkg/template.html"; }

    // Holds the settings folder for the whole run; it must outlive every test because KLConfig
    // writes CoreMode beneath it.
    std::unique_ptr<QTemporaryDir> m_appData;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<KLMaterialPreviewView> m_dialog;
    // Parallel to m_tasks: entry i is the delay that was requested for task i.
    QVector<int> m_delays;
    QVector<std::function<void()>> m_tasks;
};

void tst_KLMaterialPreviewView::initTestCase()
{
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    // Redirects the settings file into the temporary folder, so the CoreMode values the tests
    // write stay out of any real settings.
    KLConfig::setAppDataPathOverride(m_appData->path() + "/School/Teacher");
    // Set once for the run: the dialog and the plain preview both build FakeWebView pages, which
    // record calls instead of rendering.
    KLMaterialPreviewView::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });
    KLLessPreviewWidget::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });
}

void tst_KLMaterialPreviewView::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(pageSet()));
    // A 4x4 picture at pkg/data/pic.png, the file named by the overlay data "/data/pic.png"
    // relative to the package.
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QVERIFY(QDir().mkpath(m_dir->path() + "/pkg/data"));
    QVERIFY(picture.save(m_dir->path() + "/pkg/data/pic.png"));
    // Each test starts with an empty scheduler record.
    m_delays.clear();
    m_tasks.clear();
}

void tst_KLMaterialPreviewView::cleanup()
{
    // The dialog goes first, then the deferred deletions it posted run, so no overlay item lingers
    // into the next test.
    m_dialog.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Removes the key so the next data row, including "not set", starts with no CoreMode value.
    KLConfig::removeIniValue("CoreMode");
    m_dir.reset();
}

KLMaterialPreviewView* tst_KLMaterialPreviewView::makeDialog()
{
    m_dialog = std::make_unique<KLMaterialPreviewView>();
    // Replaces the dialog's timer: each delayed task is stored instead of run, and a test runs it
    // with m_tasks.takeFirst()().
    m_dialog->setScheduler([this](int delayMs, std::function<void()> task) {
        m_delays.append(delayMs);
        m_tasks.append(std::move(task));
    });
    return m_dialog.get();
}

void tst_KLMaterialPreviewView::writeIndex(const QJsonArray& pages)
{
    // Writes {"data": pages}, the same shape the runtime suite's reader expects.
    QVERIFY(writeFile(m_dir->path() + "/pkg/plugins/index.json", QJsonDocument(QJsonObject{{"data", pages}}).toJson()));
}

void tst_KLMaterialPreviewView::pageViewLiesBeneathThePagingButtons()
{
    makeDialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    QWidget* area = webWidget();
    QVERIFY(area);
    // The page covers the whole area, buttons included.
    area->resize(800, 600);
    QCOMPARE(pageView()->geometry(), QRect(0, 0, 800, 600));
    for (const char* name : {"btnPrev", "btnNext"}) {
        QPushButton* paging = button(m_dialog.get(), name);
        QVERIFY(paging);
        QVERIFY(pageView()->geometry().contains(paging->geometry()));
        // childAt finds the button, not the page, at the button's centre, so the buttons are
        // stacked above the page view and receive clicks.
        QCOMPARE(area->childAt(paging->geometry().center()), paging);
    }
}

void tst_KLMaterialPreviewView::pageFitsTheAreaAtFourToThree_data()
{
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QRect>("page");
    // The page is the largest 4:3 rectangle that fits, centred. For 1000x600 the height limits it:
    // 600*4/3 = 800 wide, x = (1000-800)/2 = 100.
    QTest::newRow("wide 1000x600") << QSize(1000, 600) << QRect(100, 0, 800, 600);
    QTest::newRow("tall 800x700") << QSize(800, 700) << QRect(0, 50, 800, 600);
    QTest::newRow("exact 800x600") << QSize(800, 600) << QRect(0, 0, 800, 600);
    // 801*3/4 = 600.75 is truncated to 600, and the odd width is kept whole.
    QTest::newRow("odd width 801x700") << QSize(801, 700) << QRect(0, 50, 801, 600);
    QTest::newRow("odd height 1001x301") << QSize(1001, 301) << QRect(300, 0, 401, 301);
    // 10*4/3 gives 13 wide; (1000-13)/2 = 493.5 is expected as 494.
    QTest::newRow("a strip 1000x10") << QSize(1000, 10) << QRect(494, 0, 13, 10);
    QTest::newRow("empty 0x0") << QSize(0, 0) << QRect(0, 0, 0, 0);
}

void tst_KLMaterialPreviewView::pageFitsTheAreaAtFourToThree()
{
    QFETCH(QSize, area);
    QFETCH(QRect, page);
    // The static helper is checked first, then the page view laid out by a real resize must match
    // it.
    QCOMPARE(KLMaterialPreviewView::pageGeometry(area), page);

    makeDialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    webWidget()->resize(area);
    QCOMPARE(pageView()->geometry(), page);
}

void tst_KLMaterialPreviewView::resizeRebuildsTheOverlaysAtTheNewSize()
{
    writeIndex({pictureOn(2, 1)});
    makeDialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    m_dialog->load(pageSet());
    QCOMPARE(m_tasks.size(), 1);
    // Runs the delayed load. Setting the fake view to page 2, step 1 afterwards makes each rebuild
    // pick the picture overlay.
    m_tasks.takeFirst()();
    pageView()->page = 2;
    pageView()->frame = 1;

    KLWebDecorator* decorator = m_dialog->pageDecorator();
    for (const QSize& area : {QSize(1000, 600), QSize(400, 500), QSize(1200, 900)}) {
        webWidget()->resize(area);
        const QSize page = KLMaterialPreviewView::pageGeometry(area).size();
        QCOMPARE(pageView()->size(), page);
        // One picture, never two: the old one goes before the page is laid out again.
        QCOMPARE(decorator->getItems().size(), 1);
        QVERIFY(dynamic_cast<KLWebImageItem*>(decorator->getItems().first()) != nullptr);
        QCOMPARE(decorator->getItems().first()->geometry(), pictureOnPageOf(page));
        // After deferred deletions run, only one image item is still a child of the page, so
        // replaced items are deleted and not merely dropped from the list.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(pageView()->findChildren<KLWebImageItem*>().size(), 1);
    }
}

void tst_KLMaterialPreviewView::loadWaitsThenOpensTheFile_data()
{
    QTest::addColumn<QString>("name");
    // Each name holds characters (#, ?, %, space) that would change the meaning of an address if
    // they were pasted into a URL unescaped.
    QTest::newRow("plain") << "pkg/template.html";
    QTest::newRow("hash in folder") << "lesson#2/template.html";
    QTest::newRow("question mark in file") << "pkg/what?.html";
    QTest::newRow("percent escape lookalike") << "a%20b%23/template.html";
    QTest::newRow("spaces") << "my lesson/page set.html";
    QTest::newRow("all of them") << "x #1 ?y %41/t #?%.html";
}

void tst_KLMaterialPreviewView::loadWaitsThenOpensTheFile()
{
    QFETCH(QString, name);
    const QString path = m_dir->path() + "/" + name;
    QVERIFY(writeFile(path));
    makeDialog();

    // load only records the path and asks for a 1000 ms delay. Nothing is opened and the decorator
    // has no base path until the task runs.
    m_dialog->load(path);
    QCOMPARE(m_dialog->pagePath(), path);
    QCOMPARE(m_delays, QVector<int>{1000});
    QVERIFY(pageView()->calls.isEmpty());
    QVERIFY(m_dialog->pageDecorator()->getBasePath().isEmpty());

    m_tasks.takeFirst()();
    QCOMPARE(pageView()->calls.size(), 1);
    const QString address = pageView()->url;
    QCOMPARE(address, "file:///" + path);
    // What the page view opens is exactly this file, whatever its name holds.
    const QUrl opened = QtCourseWebView::engineUrlFor(address);
    QCOMPARE(opened, QUrl::fromLocalFile(path));
    QVERIFY(opened.isLocalFile());
    QCOMPARE(opened.toLocalFile(), path);
    QVERIFY(QFileInfo::exists(opened.toLocalFile()));
    QVERIFY(opened.query().isEmpty());
    QVERIFY(opened.fragment().isEmpty());
    // The overlays are read from the same package.
    QCOMPARE(m_dialog->pageDecorator()->getBasePath(), QFileInfo(path).absolutePath());
}

void tst_KLMaterialPreviewView::emptyPathLooksUpNoOverlayDescription()
{
    // An empty path has no folder: the description would be looked up at "/plugins/index.json".
    loggedMessages.clear();
    // The handler is restored before any check, so the checks' own output goes through the normal
    // handler.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    makeDialog()->load(QString());
    m_tasks.takeFirst()();
    // A page report normally makes the decorator look up overlays; with no folder it must not try
    // to read an index.json.
    emit pageView()->onPageInfo(3, 1, 0);
    qInstallMessageHandler(previous);
    QCOMPARE(pageView()->url, QString("file:///"));
    QVERIFY(m_dialog->pageDecorator()->getItems().isEmpty());
    for (const QString& message : qAsConst(loggedMessages))
        QVERIFY2(!message.contains("index.json"), qPrintable(message));
}

void tst_KLMaterialPreviewView::loadRunsOnItsOwnTimer()
{
    // A null scheduler makes the dialog use its own timer. The QTRY loop waits past the 1000 ms
    // delay and fails if the load never arrives.
    makeDialog()->setScheduler(nullptr);
    m_dialog->load(pageSet());
    QVERIFY(pageView()->url.isEmpty());
    QTRY_COMPARE(pageView()->url, "file:///" + pageSet());
    QCOMPARE(pageView()->calls.size(), 1);
}

void tst_KLMaterialPreviewView::loadTaskOutlivingTheDialogDoesNothing()
{
    makeDialog()->load(pageSet());
    QCOMPARE(m_tasks.size(), 1);
    // The QPointer confirms that the page view is destroyed along with the dialog.
    QPointer<KLWebViewBase> view = m_dialog->pageView();
    m_dialog.reset();
    QVERIFY(view.isNull());
    // Runs after the dialog, its page view and its decorator are gone.
    m_tasks.takeFirst()();
}

void tst_KLMaterialPreviewView::pagingButtonsTurnTheLocalPageOnly()
{
    makeDialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    QTest::mouseClick(button(m_dialog.get(), "btnNext"), Qt::LeftButton);
    QTest::mouseClick(button(m_dialog.get(), "btnNext"), Qt::LeftButton);
    QTest::mouseClick(button(m_dialog.get(), "btnPrev"), Qt::LeftButton);
    // Every press turns a step at once, with no interval between them.
    QCOMPARE(pageView()->calls, (QStringList{"gotoNext()", "gotoNext()", "gotoPrev()"}));
    QVERIFY(pageView()->scripts.isEmpty());
    QVERIFY(m_tasks.isEmpty());
}

void tst_KLMaterialPreviewView::counterAndOverlaysFollowThePageReports_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("frame");
    QTest::addColumn<QString>("counter");
    QTest::addColumn<int>("pictures");
    QTest::newRow("first of 20") << 20 << 1 << 0 << "(1/20)" << 0;
    QTest::newRow("the step with the picture") << 5 << 2 << 1 << "(2/5)" << 1;
    QTest::newRow("same page, other step") << 5 << 2 << 0 << "(2/5)" << 0;
    // The counter shows "(page/total)" as reported, negatives included, and there is no picture
    // because the place is not page 2, step 1.
    QTest::newRow("broken page reports negatives") << -1 << -3 << -7 << "(-3/-1)" << 0;
}

void tst_KLMaterialPreviewView::counterAndOverlaysFollowThePageReports()
{
    QFETCH(int, total);
    QFETCH(int, page);
    QFETCH(int, frame);
    QFETCH(QString, counter);
    QFETCH(int, pictures);
    writeIndex({pictureOn(2, 1)});
    makeDialog()->load(pageSet());
    m_tasks.takeFirst()();
    auto* label = m_dialog->findChild<QLabel*>("txtProgress");
    QVERIFY(label);
    // The counter stays empty until the first page report.
    QVERIFY(label->text().isEmpty());

    emit pageView()->onPageInfo(total, page, frame);
    QCOMPARE(label->text(), counter);
    QCOMPARE(m_dialog->pageDecorator()->getItems().size(), pictures);
}

void tst_KLMaterialPreviewView::coreModeOpensMaximisedWithoutSizeButton_data()
{
    QTest::addColumn<QString>("coreMode");
    QTest::addColumn<bool>("maximised");
    QTest::newRow("TRUE") << "TRUE" << true;
    QTest::newRow("true in lower case") << "true" << false;
    QTest::newRow("FALSE") << "FALSE" << false;
    QTest::newRow("TRUE with a space") << "TRUE " << false;
    QTest::newRow("not set") << QString() << false;
}

void tst_KLMaterialPreviewView::coreModeOpensMaximisedWithoutSizeButton()
{
    QFETCH(QString, coreMode);
    QFETCH(bool, maximised);
    // A null row leaves the key unset; every other row writes its string exactly, so case and
    // trailing spaces reach the dialog.
    if (!coreMode.isNull())
        KLConfig::setIniValue("CoreMode", coreMode);
    makeDialog();
    // Only the exact string "TRUE" maximises, and the size button is hidden exactly when the
    // dialog is maximised.
    QCOMPARE(m_dialog->isMaximized(), maximised);
    QCOMPARE(button(m_dialog.get(), "btnSize")->isHidden(), maximised);
    if (maximised)
        return;
    // The constructor alone does not show the dialog, yet it has already sized and centred it. On
    // a 1920x1080 desktop that is (560, 220).
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(m_dialog->size(), QSize(800, 640));
    const QRect desktop = QApplication::desktop()->geometry();
    QCOMPARE(m_dialog->pos(), QPoint((desktop.width() - 800) / 2, (desktop.height() - 640) / 2));
    QVERIFY(m_dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
}

void tst_KLMaterialPreviewView::sizeButtonTogglesMaximised()
{
    makeDialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    QPushButton* size = button(m_dialog.get(), "btnSize");
    QVERIFY(size->isCheckable());
    QVERIFY(!size->isChecked());

    QTest::mouseClick(size, Qt::LeftButton);
    QVERIFY(m_dialog->isMaximized());
    QVERIFY(size->isChecked());
    QTest::mouseClick(size, Qt::LeftButton);
    QVERIFY(!m_dialog->isMaximized());
    QVERIFY(!size->isChecked());
}

void tst_KLMaterialPreviewView::onlyTheCloseButtonEndsTheModalRun()
{
    makeDialog();
    bool visibleAfterEscape = false;
    // A zero-delay timer fires inside exec's event loop. Escape must leave the dialog open, and
    // only the Close click may end exec; otherwise exec never returns.
    QTimer::singleShot(0, m_dialog.get(), [this, &visibleAfterEscape] {
        QTest::keyClick(m_dialog.get(), Qt::Key_Escape);
        visibleAfterEscape = m_dialog->isVisible();
        QTest::mouseClick(button(m_dialog.get(), "btnClose"), Qt::LeftButton);
    });
    m_dialog->exec();
    QVERIFY(visibleAfterEscape);
    QVERIFY(!m_dialog->isVisible());
}

void tst_KLMaterialPreviewView::plainPreviewPassesTheAddressUnchanged()
{
    KLLessPreviewWidget preview;
    auto* view = static_cast<FakeWebView*>(preview.pageView());
    // A space, #, ?, and %41 in the address must all reach loadUrl unchanged.
    const QString address = "file:///" + m_dir->path() + "/a b#1?x=%41.html";
    preview.loadUrl(address);
    QCOMPARE(preview.address(), address);
    QCOMPARE(view->calls, QStringList{"loadUrl(" + address + ")"});
}

void tst_KLMaterialPreviewView::plainPreviewPageFillsTheContentArea()
{
    KLLessPreviewWidget preview;
    preview.show();
    QVERIFY(QTest::qWaitForWindowExposed(&preview));
    auto* content = preview.findChild<QWidget*>("contentWidget");
    QVERIFY(content);
    for (const QSize& size : {QSize(960, 760), QSize(500, 300), QSize(1300, 1000)}) {
        preview.resize(size);
        // The content area takes the full width and all but 40 pixels of the height. QTRY waits
        // because the layout catches up through events.
        QTRY_COMPARE(content->size(), QSize(size.width(), size.height() - 40));
        QCOMPARE(preview.pageView()->size(), content->size());
    }
}

void tst_KLMaterialPreviewView::plainPreviewSizeAndCloseButtons()
{
    KLLessPreviewWidget preview;
    // Like the dialog, the plain preview has no window frame, so its own buttons are the only way
    // to maximise or close it.
    QVERIFY(preview.windowFlags().testFlag(Qt::FramelessWindowHint));
    preview.show();
    QVERIFY(QTest::qWaitForWindowExposed(&preview));
    QTest::mouseClick(button(&preview, "btnSize"), Qt::LeftButton);
    QVERIFY(preview.isMaximized());
    QTest::mouseClick(button(&preview, "btnSize"), Qt::LeftButton);
    QVERIFY(!preview.isMaximized());
    QTest::mouseClick(button(&preview, "btnClose"), Qt::LeftButton);
    QVERIFY(!preview.isVisible());
}

// Generates main, which builds the application object and runs every private slot in declaration
// order.
QTEST_MAIN(tst_KLMaterialPreviewView)
#include "tst_klmaterialpreviewview.moc"
