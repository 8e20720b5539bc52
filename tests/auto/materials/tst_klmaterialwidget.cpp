// The materials and recordings window: its pages, hiding and showing, the recordings folder button, the
// cache wipe (answered no, answered yes, the window deleted while the wipe's dialog runs), the upload
// stop before a class and the recording player opened from a row.
#include "KLMaterialWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMaterialItem.h"
#include "KLMaterialManager.h"
#include "KLMaterialStep.h"
#include "KLMessageBox.h"
#include "KLVideoRecordDelegate.h"
#include "KLVideoRecordUploader.h"
#include "KLVideoViewer.h"
#include "QtAVStandInSeam.h"
#include "support/FakeRecordWorker.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// A step that runs until it is stopped.
class HangingStep : public KLMaterialStep
{
public:
    // Every stop of any step increments the one counter the fixture owns, so a test reads m_stops
    // to learn how many steps the manager stopped.
    HangingStep(int id, int* stops) : KLMaterialStep(id), m_stops(stops) {}
    // Only counts: the step never finishes, so a queued material stays in the state it reached
    // until something stops it.
    void stop() override { ++*m_stops; }

private:
    int* m_stops;
};

// Each factory method hands back a HangingStep, so any stage the manager starts (info, download,
// unzip or trans) hangs, and all of them share the fixture's counter.
class HangingSteps : public KLMaterialSteps
{
public:
    explicit HangingSteps(int* stops) : m_stops(stops) {}
    KLMaterialStep* requestInfo(int id) override { return new HangingStep(id, m_stops); }
    KLMaterialStep* download(int id, const QString&, const QString&) override { return new HangingStep(id, m_stops); }
    KLMaterialStep* unzip(int id, const QString&, const QString&) override { return new HangingStep(id, m_stops); }
    KLMaterialStep* trans(int id, const QString&) override { return new HangingStep(id, m_stops); }

private:
    int* m_stops;
};

// Makes the parent folders first; because of the short-circuit, a failed mkpath means the file is
// never opened. It is true only if the whole size was written, e.g. writeFile(p, 100) writes 100
// 'w' bytes.
bool writeFile(const QString& path, qint64 size)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(QByteArray(int(size), 'w')) == size;
}

} // namespace

// Each test function gets a fresh manager, whose steps never end, and a fresh window over it;
// dialogs are answered by a hook that records every question.
class tst_KLMaterialWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newWindowShowsMaterials();
    void pageButtons_data();
    void pageButtons();
    void hiddenAndShownAgainKeepsPageAndRescans();
    void closeHidesAndUploadGoesOn();
    void stopUploadVideoStopsTheTransfer();
    void fileButtonOpensRecordings_data();
    void fileButtonOpensRecordings();
    void wipeAnsweredNoTouchesNothing();
    void wipeDeletesCachesNotRecordings();
    void windowDeletedWhileWipeRuns_data();
    void windowDeletedWhileWipeRuns();
    void rowViewButtonPlaysTheRecording();

private:
    // Finds a widget of the window by object name and type; it returns null when no such child
    // exists.
    template <typename T> T* part(const char* name) const { return m_window->findChild<T*>(QLatin1String(name)); }
    // Writes a 100-byte recording under the teacher's folder and returns its path, or an empty
    // string if the write failed.
    QString recording(const QString& name) const;

    // One temporary root for the whole case; init points the config at a subfolder named after the
    // current test function, so files of one function do not reach the next.
    QTemporaryDir m_root;
    int m_stops = 0;
    std::unique_ptr<KLMaterialManager> m_manager;
    // A QPointer, so tests that delete the window see it as null, and cleanup's delete of a null
    // pointer does nothing.
    QPointer<KLMaterialWidget> m_window;
    QStringList m_questions;
    // Read by the hook when a question is asked, so a test sets it before the click that asks.
    bool m_answer = true;
};

void tst_KLMaterialWidget::initTestCase()
{
    QtAVStandInSeam::useFakeBackend();
    KLAppUserInfo self;
    // The id 1001 is what recording() builds into its path as tch_1001.
    self.role = 0;
    self.id = 1001;
    KLAppConfig::instance()->setSelfInfo(self);
    // Installed once for the whole case; windowDeletedWhileWipeRuns replaces it and puts this same
    // hook back afterwards.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return m_answer;
    });
}

void tst_KLMaterialWidget::init()
{
    const QString base = m_root.filePath(QString::fromLatin1(QTest::currentTestFunction()));
    KLConfig::setAppDataPathOverride(base + QStringLiteral("/org/Teacher"));
    KLVideoRecordDelegate::setNodeFilePathOverride(base + QStringLiteral("/upload.json"));
    m_stops = 0;
    m_questions.clear();
    m_answer = true;
    // The manager owns the HangingSteps and, through it, every step it creates; the counter is
    // reset just above.
    m_manager = std::make_unique<KLMaterialManager>(std::make_unique<HangingSteps>(&m_stops));
    // The window starts hidden, which newWindowShowsMaterials checks.
    m_window = new KLMaterialWidget(nullptr, m_manager.get());
}

void tst_KLMaterialWidget::cleanup()
{
    // The window was given the manager's raw pointer, so it is deleted before the manager goes.
    delete m_window;
    m_manager.reset();
    // Drops the opener, whose lambda holds a local of the test that set it.
    KLMaterialWidget::setFolderOpener(nullptr);
}

QString tst_KLMaterialWidget::recording(const QString& name) const
{
    // The folder is recordPath/tch_1001/77; a failed write returns an empty string rather than the
    // path.
    const QString path = KLConfig::recordPath() + QStringLiteral("/tch_1001/77/") + name;
    return writeFile(path, 100) ? path : QString();
}

void tst_KLMaterialWidget::newWindowShowsMaterials()
{
    QCOMPARE(m_window->getMode(), KLMaterialMode::Material);
    QCOMPARE(part<QLabel>("labelTitle")->text(), QStringLiteral("Material"));
    QCOMPARE(part<QStackedWidget>("stakedWidget")->currentWidget()->objectName(), QStringLiteral("coursewarePage"));
    QVERIFY(part<QPushButton>("btnCourseware")->isChecked());
    QVERIFY(!part<QPushButton>("btnVideo")->isChecked());
    QVERIFY(!part<QPushButton>("btnClearCaches")->isHidden());
    QVERIFY(m_window->isHidden());
    QVERIFY(m_window->testAttribute(Qt::WA_ShowModal));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Materials"));
}

void tst_KLMaterialWidget::pageButtons_data()
{
    QTest::addColumn<QStringList>("presses");
    QTest::addColumn<bool>("video");
    QTest::addRow("video") << QStringList{"btnVideo"} << true;
    // Pressing the page button already shown keeps that page; the same holds for courseware on a
    // new window.
    QTest::addRow("video twice") << QStringList{"btnVideo", "btnVideo"} << true;
    QTest::addRow("courseware while shown") << QStringList{"btnCourseware"} << false;
    QTest::addRow("video then courseware") << QStringList{"btnVideo", "btnCourseware"} << false;
}

void tst_KLMaterialWidget::pageButtons()
{
    QFETCH(QStringList, presses);
    QFETCH(bool, video);
    // Buttons are clicked in row order; the last press decides the expected page.
    for (const QString& name : presses)
        part<QPushButton>(name.toLatin1().constData())->click();
    QCOMPARE(m_window->getMode(), video ? KLMaterialMode::Video : KLMaterialMode::Material);
    QCOMPARE(part<QLabel>("labelTitle")->text(), video ? QStringLiteral("Video") : QStringLiteral("Material"));
    QCOMPARE(part<QStackedWidget>("stakedWidget")->currentWidget()->objectName(),
             video ? QStringLiteral("videoPage") : QStringLiteral("coursewarePage"));
    QCOMPARE(part<QPushButton>("btnVideo")->isChecked(), video);
    QCOMPARE(part<QPushButton>("btnCourseware")->isChecked(), !video);
    // The cache-wipe button is shown only on the courseware page.
    QCOMPARE(part<QPushButton>("btnClearCaches")->isHidden(), video);
}

void tst_KLMaterialWidget::hiddenAndShownAgainKeepsPageAndRescans()
{
    recording(QStringLiteral("a.mp4"));
    part<QPushButton>("btnVideo")->click();
    m_window->show();
    // Showing the window scans the recordings folder: one file is there so far.
    QCOMPARE(part<QListWidget>("listWidget")->count(), 1);
    part<QPushButton>("btnClose")->click();
    QVERIFY(m_window->isHidden());
    // Written while the window is hidden; the count of 2 after showing it again shows the list is
    // rescanned, while the page stays on video.
    recording(QStringLiteral("b.mp4"));
    m_window->show();
    QCOMPARE(m_window->getMode(), KLMaterialMode::Video);
    QCOMPARE(part<QListWidget>("listWidget")->count(), 2);
}

void tst_KLMaterialWidget::closeHidesAndUploadGoesOn()
{
    recording(QStringLiteral("a.mp4"));
    FakeRecordWorkers workers;
    // The factory must be set before Upload is clicked, so that the fake worker gets the transfer
    // and its stops can be counted.
    m_window->videoDelegate()->setWorkerFactory(workers.factory());
    m_window->show();
    part<QPushButton>("btnVideo")->click();
    part<QPushButton>("btnUpload")->click();
    part<QPushButton>("btnClose")->click();
    QVERIFY(!m_window.isNull());
    QVERIFY(m_window->isHidden());
    QVERIFY(m_window->videoDelegate()->isUploading());
    // Close only hides the window: the worker was never stopped and the upload still runs.
    QCOMPARE(workers.last()->stops, 0);
}

void tst_KLMaterialWidget::stopUploadVideoStopsTheTransfer()
{
    recording(QStringLiteral("a.mp4"));
    FakeRecordWorkers workers;
    m_window->videoDelegate()->setWorkerFactory(workers.factory());
    m_window->show();
    // Clicked without going to the video page first; click() acts on the button even when its page
    // is not the one shown.
    part<QPushButton>("btnUpload")->click();
    m_window->stopUploadVideo();
    // One call to stopUploadVideo stops the worker exactly once and ends the upload.
    QCOMPARE(workers.last()->stops, 1);
    QVERIFY(!m_window->videoDelegate()->isUploading());
}

void tst_KLMaterialWidget::fileButtonOpensRecordings_data()
{
    QTest::addColumn<QString>("home"); // the user's folder the data folder lies in; empty: the plain one
    QTest::newRow("plain path") << QString();
    // Each row puts in the path a character that has a meaning in a URL; QUrl::fromLocalFile keeps
    // it as part of the path.
    QTest::newRow("# in the path") << QStringLiteral("lessons #2");
    QTest::newRow("? in the path") << QStringLiteral("why?");
    QTest::newRow("%20 in the path") << QStringLiteral("a%20b");
}

void tst_KLMaterialWidget::fileButtonOpensRecordings()
{
    QFETCH(QString, home);
    if (!home.isEmpty())
        KLConfig::setAppDataPathOverride(m_root.filePath(home) + QStringLiteral("/org/Teacher"));
    QList<QUrl> opened;
    KLMaterialWidget::setFolderOpener([&opened](const QUrl& url) { opened.append(url); });
    part<QPushButton>("btnFile")->click();
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(KLConfig::recordPath())});
    QCOMPARE(opened.first().scheme(), QStringLiteral("file"));
    // The whole folder, not a part cut off as a query or a fragment.
    QVERIFY(opened.first().isLocalFile());
    QCOMPARE(opened.first().toLocalFile(), KLConfig::recordPath());
    QVERIFY(!opened.first().hasQuery() && !opened.first().hasFragment());
}

void tst_KLMaterialWidget::wipeAnsweredNoTouchesNothing()
{
    const QString cache = KLConfig::videoCachePath();
    const QString packages = KLConfig::materialBasePath();
    QVERIFY(writeFile(packages + QStringLiteral("/material/501/template.html"), 10));
    QSignalSpy cleared(m_manager.get(), &KLMaterialManager::onMaterialClear);
    m_manager->queueDownload(502);
    // The download's first step hangs, so the state stays at 1 until a wipe stops it.
    QCOMPARE(m_manager->getMaterialInfo(502).state, 1);
    m_answer = false;
    part<QPushButton>("btnClearCaches")->click();
    QCOMPARE(m_questions, QStringList{QStringLiteral("Do you want to delete all ppt caches ?")});
    QCOMPARE(m_stops, 0);
    // Answered no: nothing was stopped, the state is still 1, no clear signal came and the files
    // stay.
    QCOMPARE(m_manager->getMaterialInfo(502).state, 1);
    QCOMPARE(cleared.count(), 0);
    QVERIFY(QFileInfo(cache).isDir());
    QVERIFY(QFile::exists(packages + QStringLiteral("/material/501/template.html")));
}

void tst_KLMaterialWidget::wipeDeletesCachesNotRecordings()
{
    const QString kept = recording(QStringLiteral("kept.mp4"));
    QVERIFY(writeFile(KLConfig::videoCachePath() + QStringLiteral("/x/part.ts"), 10));
    QVERIFY(writeFile(KLConfig::materialBasePath() + QStringLiteral("/material/501/template.html"), 10));
    QVERIFY(writeFile(KLConfig::materialBasePath() + QStringLiteral("/download/501.zip"), 10));
    // With the package's files on disk the manager reports 5 for 501; after the wipe it reports 0.
    QCOMPARE(m_manager->getMaterialInfo(501).state, 5);
    m_manager->queueDownload(502);
    QSignalSpy cleared(m_manager.get(), &KLMaterialManager::onMaterialClear);
    const QString org = KLConfig::orgDataPath();
    const QString app = KLConfig::appDataPath();

    part<QPushButton>("btnClearCaches")->click();
    QCOMPARE(m_stops, 1); // the running step was stopped before anything was deleted
    QCOMPARE(cleared.count(), 1);
    // Both cache trees are removed, yet the recording survives, so the recordings folder is not
    // wiped.
    QVERIFY(!QFileInfo::exists(org + QStringLiteral("/Record-cache")));
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("/courseware")));
    QVERIFY(QFile::exists(kept));
    QCOMPARE(m_manager->getMaterialInfo(501).state, 0);
}

void tst_KLMaterialWidget::windowDeletedWhileWipeRuns_data()
{
    QTest::addColumn<bool>("duringQuestion");
    QTest::addRow("during the question") << true;
    QTest::addRow("during the deletion") << false;
}

void tst_KLMaterialWidget::windowDeletedWhileWipeRuns()
{
    QFETCH(bool, duringQuestion);
    QVERIFY(writeFile(KLConfig::materialBasePath() + QStringLiteral("/material/501/template.html"), 10));
    QSignalSpy cleared(m_manager.get(), &KLMaterialManager::onMaterialClear);
    // Deletes through the QPointer, so running it after the window is already gone deletes
    // nothing.
    const auto deleteWindow = [this] { delete m_window; };
    if (duringQuestion) {
        // Runs inside the question's modal loop, before it is answered.
        QTimer::singleShot(0, this, deleteWindow);
    } else {
        // Scheduled when the question is answered: runs inside the deletion dialog's loop.
        KLMessageBox::setAnswerHook([this, deleteWindow](const QString&) {
            QTimer::singleShot(0, this, deleteWindow);
            return true;
        });
    }
    part<QPushButton>("btnClearCaches")->click();
    // Must come after the click, because the else branch replaced the recording hook for this one
    // wipe only.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return m_answer;
    });
    // Even with the window deleted partway through, the wipe finishes: one clear signal and the
    // package folder gone.
    QVERIFY(m_window.isNull());
    QCOMPARE(cleared.count(), 1);
    QVERIFY(!QFileInfo::exists(KLConfig::appDataPath() + QStringLiteral("/courseware/material/501")));
}

void tst_KLMaterialWidget::rowViewButtonPlaysTheRecording()
{
    const QString path = recording(QStringLiteral("2019-06-07-10-00-00-77.mp4"));
    m_window->show();
    part<QPushButton>("btnVideo")->click();
    auto* list = part<QListWidget>("listWidget");
    QCOMPARE(list->count(), 1);
    QString shown;
    bool wasViewer = false;
    // The click below blocks in the viewer's modal loop; this zero-timer runs inside that loop,
    // while the viewer is the active modal widget.
    QTimer::singleShot(0, this, [&] {
        auto* viewer = qobject_cast<KLVideoViewer*>(QApplication::activeModalWidget());
        wasViewer = viewer != nullptr;
        if (viewer == nullptr)
            return;
        shown = viewer->findChild<QLabel*>(QStringLiteral("labelVideoName"))->text();
        // Closing the viewer ends its modal loop, so the click below returns and the checks can
        // run.
        viewer->findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
    });
    // The view button sits in the row's item widget, not in the window's own children.
    list->itemWidget(list->item(0))->findChild<QPushButton*>(QStringLiteral("btnViewVideo"))->click();
    QVERIFY(wasViewer);
    // The viewer shows the file name of the recording, not its full path.
    QCOMPARE(shown, QStringLiteral("2019-06-07-10-00-00-77.mp4"));
}

QTEST_MAIN(tst_KLMaterialWidget)
#include "tst_klmaterialwidget.moc"
