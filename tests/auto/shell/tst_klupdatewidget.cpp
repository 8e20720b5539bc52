/*
 * Runs the update dialog through its public hooks. These cover the rule that turns a download
 * address into a file name under the temp folder, the progress bar, the Update and Close buttons,
 * and the download success, failure and quit handlers. initTestCase installs a process-wide opener
 * hook in place of the desktop opener. The hook records each URL in m_opened and answers with
 * m_openResult, so tests can see what the dialog hands to the desktop without launching anything.
 * BusProbe counts CLOSE_APP events to tell whether a button ended the program, and init resets the
 * recorded URLs and the answer before every test.
 */
#include "KLUpdateWidget.h"

#include "BusProbe.h"
#include "ShellTestMain.h"

#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpFileRequest.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <memory>

class tst_KLUpdateWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void saveName_data();
    void saveName();
    void progress_data();
    void progress();
    void updateOpensOnlyHttpsAndEndsTheProgram_data();
    void updateOpensOnlyHttpsAndEndsTheProgram();
    void updateWhenTheExitDeletesTheDialog();
    void cancelWithoutDownloadClosesOnly();
    void cancelAsksTheDownloadToQuit();
    void successOpensTheFolderNeverTheFile();
    void failureClosesTheDialog();

private:
    // Root for the app data override, so temp files written by the dialog land inside a folder the
    // fixture removes when it is destroyed.
    QTemporaryDir m_data;
    // Every URL passed to the opener hook, in call order; init empties it before each test.
    QList<QUrl> m_opened;
    // Value the opener hook returns, standing for whether the desktop managed to open the address;
    // init resets it to true.
    bool m_openResult = true;
};

void tst_KLUpdateWidget::initTestCase()
{
    QVERIFY(m_data.isValid());
    // Redirects the app data folder into the temporary dir for the whole run; cleanupTestCase
    // undoes it by passing an empty string.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    // The lambda captures this, so it must be cleared before the fixture is destroyed, which
    // cleanupTestCase does with nullptr.
    KLUpdateWidget::setOpener([this](const QUrl& url) {
        m_opened << url;
        return m_openResult;
    });
}

void tst_KLUpdateWidget::init()
{
    m_opened.clear();
    m_openResult = true;
}

void tst_KLUpdateWidget::cleanupTestCase()
{
    KLUpdateWidget::setOpener(nullptr);
    KLConfig::setAppDataPathOverride(QString());
}

void tst_KLUpdateWidget::saveName_data()
{
    // Each expected name is the last segment of the percent-decoded path, with no backslash, NUL
    // or dot pair left in it. A fallback name is used when nothing usable remains. For example,
    // a%5C..%5Cb.pkg decodes to a\..\b.pkg and must come out as ab.pkg. The query string never
    // reaches the name.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain file name") << "https://dl.example/v/Tolvane-3.5.0.dmg" << "Tolvane-3.5.0.dmg";
    QTest::newRow("path ends in a slash") << "https://dl.example/v/" << "tolvane-update";
    QTest::newRow("no path") << "https://dl.example" << "tolvane-update";
    QTest::newRow("encoded parent folder") << "https://dl.example/%2E%2E" << "tolvane-update";
    QTest::newRow("encoded climb out") << "https://dl.example/..%2F..%2Fevil.sh" << "evil.sh";
    QTest::newRow("encoded backslash") << "https://dl.example/a%5C..%5Cb.pkg" << "ab.pkg";
    QTest::newRow("encoded NUL") << "https://dl.example/x%00y.zip" << "xy.zip";
    QTest::newRow("dots hiding dots") << "https://dl.example/....%2F.zip" << ".zip";
    QTest::newRow("Chinese name") << "https://dl.example/%E6%9B%B4%E6%96%B0.zip" << "更新.zip";
    QTest::newRow("query not part of the name") << "https://dl.example/get.zip?next=/etc/passwd" << "get.zip";
}

void tst_KLUpdateWidget::saveName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    // The static rule is checked on its own first; the dialog must then reach the same name
    // through setupUrl.
    QCOMPARE(KLUpdateWidget::saveNameFor(url), name);
    KLUpdateWidget dialog(nullptr);
    dialog.setupUrl(url);
    // setupUrl keeps the address exactly as given, including encoded parts and the query.
    QCOMPARE(dialog.downloadUrl(), url);
    QCOMPARE(dialog.savePath(), KLConfig::tempPath() + "/" + name);
    // Resolving the saved path's parent proves the file sits directly in the temp folder, not in
    // some folder reached through the decoded segments.
    QCOMPARE(QFileInfo(dialog.savePath()).absolutePath(), QFileInfo(KLConfig::tempPath()).absoluteFilePath());
}

void tst_KLUpdateWidget::progress_data()
{
    QTest::addColumn<float>("fraction");
    QTest::addColumn<int>("value");
    // The fraction is scaled to 0..100 and truncated, not rounded, so 0.505 gives 50 and 0.999
    // gives 99.
    QTest::newRow("0.505 truncates to 50") << 0.505f << 50;
    QTest::newRow("0") << 0.0f << 0;
    QTest::newRow("0.999") << 0.999f << 99;
    QTest::newRow("1") << 1.0f << 100;
}

void tst_KLUpdateWidget::progress()
{
    QFETCH(float, fraction);
    QFETCH(int, value);
    KLUpdateWidget dialog(nullptr);
    // The release notes go to the child label named label with the newline kept as text.
    dialog.setupInfo("Faster start.\nNew pens.");
    QCOMPARE(dialog.findChild<QLabel*>("label")->text(), QStringLiteral("Faster start.\nNew pens."));
    dialog.onDownloadProgress(fraction);
    QCOMPARE(dialog.findChild<QProgressBar*>("progressBar")->value(), value);
}

void tst_KLUpdateWidget::updateOpensOnlyHttpsAndEndsTheProgram_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opens"); // what the desktop answers
    QTest::addColumn<bool>("opened");
    // The opener is called only for https addresses that have a host. The desktop's answer does
    // not change whether the opener was called.
    QTest::newRow("https") << "https://dl.example/v/Tolvane.dmg" << true << true;
    QTest::newRow("https the desktop cannot open") << "https://dl.example/v/Tolvane.dmg" << false << true;
    // http, file and javascript addresses, a hostless https address and an empty string are
    // refused before the opener sees them.
    QTest::newRow("http") << "http://dl.example/v/Tolvane.dmg" << true << false;
    QTest::newRow("file") << "file:///tmp/Tolvane.sh" << true << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << true << false;
    QTest::newRow("https without a host") << "https:///Tolvane.dmg" << true << false;
    QTest::newRow("empty") << "" << true << false;
}

void tst_KLUpdateWidget::updateOpensOnlyHttpsAndEndsTheProgram()
{
    QFETCH(QString, url);
    QFETCH(bool, opens);
    QFETCH(bool, opened);
    m_openResult = opens;
    BusProbe bus;
    KLUpdateWidget dialog(nullptr);
    dialog.setupUrl(url);
    dialog.show();
    // The real button is clicked, not onUpdate, so the connection between button and handler is
    // covered too.
    dialog.findChild<QPushButton*>("btnUpdate")->click();
    QCOMPARE(m_opened, opened ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
    // Update ends the program in every case: a refused address or a failed opener included.
    QCOMPARE(bus.count("CLOSE_APP"), 1);
}

// A CLOSE_APP listener may destroy the dialog synchronously during the dispatch. The unique_ptr
// lets the listener do exactly that while onUpdate is still on the stack.
void tst_KLUpdateWidget::updateWhenTheExitDeletesTheDialog()
{
    // The program's exit handler destroys the windows while the dispatch runs.
    struct Closer
    {
        std::unique_ptr<KLUpdateWidget> dialog;
        // Resetting the pointer destroys the dialog inside the event dispatch.
        void onEvent(const QString&, const MBAny&) { dialog.reset(); }
    } closer;
    closer.dialog = std::make_unique<KLUpdateWidget>(nullptr);
    closer.dialog->setupUrl("https://dl.example/v/Tolvane.dmg");
    MBEventDispatcher::instance()->addEventListener(QStringLiteral("CLOSE_APP"), &Closer::onEvent, &closer);
    // Called directly, so the dispatch and the destruction both happen inside onUpdate.
    closer.dialog->onUpdate();
    // Removed before closer leaves scope, so the dispatcher keeps no pointer to a dead object.
    MBEventDispatcher::instance()->removeEventListener(QStringLiteral("CLOSE_APP"), &Closer::onEvent, &closer);
    QVERIFY(!closer.dialog);
    // One recorded URL shows the address was still opened even though the dialog was destroyed
    // during the call.
    QCOMPARE(m_opened.size(), 1);
}

// With no download request set, Close only hides the dialog: no program exit and nothing opened.
void tst_KLUpdateWidget::cancelWithoutDownloadClosesOnly()
{
    BusProbe bus;
    KLUpdateWidget dialog(nullptr);
    dialog.show();
    dialog.findChild<QPushButton*>("btnClose")->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(bus.count("CLOSE_APP"), 0);
    QVERIFY(m_opened.isEmpty());
}

void tst_KLUpdateWidget::cancelAsksTheDownloadToQuit()
{
    KLUpdateWidget dialog(nullptr);
    // Local port 1 keeps any real data from arriving; the 30000 ms timeout is passed to
    // downloadFile along with the dialog's own address and save path.
    dialog.setupUrl("https://127.0.0.1:1/Tolvane.dmg");
    KLHttpFileRequest* request = KLHttpApi::downloadFile(dialog.downloadUrl(), dialog.savePath(), 30000);
    // The spy watches the request's quit signal, which Close must trigger when a request is
    // attached.
    QSignalSpy quit(request, &KLHttpFileRequest::onQuit);
    dialog.setDownloadRequest(request);
    dialog.show();
    dialog.findChild<QPushButton*>("btnClose")->click();
    // QTRY is used because the quit and the hide may happen through queued events rather than
    // inside the click.
    QTRY_COMPARE(quit.count(), 1);
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(m_opened.isEmpty());
    // After a cancel no file, partial or whole, may remain at the save path.
    QVERIFY(!QFile::exists(dialog.savePath()));
}

void tst_KLUpdateWidget::successOpensTheFolderNeverTheFile()
{
    KLUpdateWidget dialog(nullptr);
    dialog.setupUrl("https://dl.example/v/run-me.sh");
    // Writes an executable shell script at the save path that creates a marker file if anything
    // runs it.
    QFile script(dialog.savePath());
    QVERIFY(script.open(QIODevice::WriteOnly));
    const QString marker = m_data.filePath("ran");
    script.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    dialog.show();
    // Success must pass the folder holding the download to the opener, leave the file itself
    // alone, and keep the dialog open.
    dialog.onDownloadSuccess(dialog.savePath());
    QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(dialog.savePath()).absolutePath())});
    QVERIFY(!m_opened.first().toLocalFile().endsWith("run-me.sh"));
    QVERIFY(dialog.isVisible());
    // Nothing started the file: a process would have made the marker by the time a later event runs.
    bool later = false;
    // The 100 ms timer gives any started process time to create the marker; QTRY_VERIFY spins the
    // event loop until the timer fires.
    QTimer::singleShot(100, [&later] { later = true; });
    QTRY_VERIFY(later);
    QVERIFY(!QFile::exists(marker));
}

void tst_KLUpdateWidget::failureClosesTheDialog()
{
    KLUpdateWidget dialog(nullptr);
    dialog.show();
    // Both the failure handler and the quit handler hide the dialog, whatever error codes and text
    // are passed.
    dialog.onDownloadFail(1, 404, "network error !");
    QVERIFY(!dialog.isVisible());
    dialog.show();
    dialog.onDownloadQuit();
    QVERIFY(!dialog.isVisible());
}

// Q_OBJECT is declared in this .cpp file, which is why its generated moc output is included right
// after.
TOLVANE_SHELL_TEST_MAIN(tst_KLUpdateWidget)
#include "tst_klupdatewidget.moc"
