/*
 * Checks the avatar dialog against an in-process storage service that records each request by
 * operation name and can stall or refuse chosen operations. initTestCase starts that service, logs
 * a student in, routes message boxes to a hook that records their text and answers yes, and
 * replaces the dialog's clock with m_nowMs so object names can be predicted. Each test opens a
 * fresh dialog on a picture it writes itself, presses the named buttons, and then reads the dialog
 * state, the recorded requests and the recorded messages. init and cleanup clear faults, records,
 * stalls and pending deletions so that no test leaves work running into the next one.
 */
#include "KLModifyAvatarWidget.h"

#include "FileBytes.h"
#include "ProfileDevcloud.h"
#include "ShellTestMain.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpFileRequest.h"
#include "KLMessageBox.h"

#include "StorageService.h"

#include <QImage>
#include <QPushButton>

namespace {

// Account logged in once for the whole run; uploads are named after the self id that this login
// leaves in KLAppConfig.
const QString kStudent = QStringLiteral("student1@tolvane.test");
// The one message text the failure tests expect the hook to receive; a success must record no
// message at all.
const QString kFailed = QStringLiteral("头像上传失败！");

} // namespace

class tst_KLModifyAvatarWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void objectName_data();
    void objectName();
    void cancelWithoutSaving();
    void uploadStoresThePictureAtThePictureHost();
    void twoPressesStartOneUpload();
    void cancelDuringTheUploadStopsIt();
    void stalledUploadTimesOut();
    void failedUploadStaysOpenAndRetriesUnderANewName();
    void pictureTypeNotOffered();
    void dialogDeletedDuringTheUpload();

private:
    QString makePicture(const QString& name);
    int count(const QString& operation) const;
    void addStall(const char* operation);
    std::unique_ptr<KLModifyAvatarWidget> openDialog(const QString& path);

    QTemporaryDir m_data;
    ProfileDevcloud m_devcloud;
    QStringList m_messages;
    // Value the replaced clock returns. Tests move it forward to force a new object name, so it
    // must stay a member that the lambda reads on each call.
    qint64 m_nowMs = 1700000000000;
};

void tst_KLModifyAvatarWidget::initTestCase()
{
    QVERIFY(m_data.isValid());
    // Points app data into the temporary directory so that the run writes nothing to the user's
    // real data path.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    QString error;
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
    QVERIFY(m_devcloud.loginStudent(kStudent));
    // Records each message box text and answers yes at once, so no modal box blocks the test and
    // m_messages lists everything that would have been shown.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_messages << text;
        return true;
    });
    KLModifyAvatarWidget::setClock([this] { return m_nowMs; });
}

void tst_KLModifyAvatarWidget::init()
{
    m_messages.clear();
    // Faults and request records persist across tests; clearing them here keeps counts such as
    // count("UpyunInitiate") local to one test.
    m_devcloud.storage().clearFaults();
    m_devcloud.storage().clearRequests();
}

void tst_KLModifyAvatarWidget::cleanup()
{
    // Undoes the 200 ms timeout set by stalledUploadTimesOut, so it does not carry over into later
    // tests.
    KLModifyAvatarWidget::setUploadTimeoutMs(0);
    m_devcloud.storage().clearFaults();
    // Releasing stalls lets any request still held by a test that failed halfway finish instead of
    // hanging into the next test.
    m_devcloud.storage().releaseStalls();
    // Runs pending deleteLater calls now, so upload workers scheduled for deletion are gone before
    // the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_KLModifyAvatarWidget::cleanupTestCase()
{
    // Both hooks capture this, so they must be removed before the test object is destroyed.
    KLMessageBox::setAnswerHook(nullptr);
    KLModifyAvatarWidget::setClock(nullptr);
    KLConfig::setAppDataPathOverride(QString());
}

QString tst_KLModifyAvatarWidget::makePicture(const QString& name)
{
    // A 64 by 48 solid picture, saved as BMP when the name ends in bmp and as PNG otherwise; an
    // empty path is returned if saving fails.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(40, 180, 120));
    const QString path = m_data.filePath(name);
    const QByteArray format = QFileInfo(name).suffix().toLower() == "bmp" ? "BMP" : "PNG";
    return image.save(path, format.constData()) ? path : QString();
}

int tst_KLModifyAvatarWidget::count(const QString& operation) const
{
    int n = 0;
    for (const StorageRequestRecord& request : m_devcloud.storage().requests())
        n += request.operation == operation ? 1 : 0;
    return n;
}

// The storage holds every request of operation unanswered until its stalls are released.
void tst_KLModifyAvatarWidget::addStall(const char* operation)
{
    // A stall fault matched by operation name; stalledRequests and releaseStalls act on the
    // requests it holds.
    StorageFault stall;
    stall.kind = StorageFault::Kind::Stall;
    stall.operation = operation;
    m_devcloud.storage().addFault(stall);
}

std::unique_ptr<KLModifyAvatarWidget> tst_KLModifyAvatarWidget::openDialog(const QString& path)
{
    // No parent, so the unique_ptr owns the dialog. show is needed because the tests judge closing
    // by isVisible.
    auto dialog = std::make_unique<KLModifyAvatarWidget>(nullptr);
    dialog->setAvatarPath(path);
    dialog->show();
    return dialog;
}

// Expected names have the form prefix/id-clock.suffix, with the suffix case kept. Only the last
// suffix counts: "a.b.jpeg" gives jpeg. An empty name means the suffix is refused, as happens for
// gif, a missing suffix, or a suffix followed by more text or holding characters such as '?', '/'
// or '%'.
void tst_KLModifyAvatarWidget::objectName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("png") << "/p/me.png" << "tolvane-avatar/42-1700000000000.png";
    QTest::newRow("upper-case JPG keeps its case") << "/p/ME.JPG" << "tolvane-avatar/42-1700000000000.JPG";
    QTest::newRow("jpeg") << "/p/a.b.jpeg" << "tolvane-avatar/42-1700000000000.jpeg";
    QTest::newRow("bmp") << "/p/x.bmp" << "tolvane-avatar/42-1700000000000.bmp";
    QTest::newRow("gif is not offered") << "/p/x.gif" << "";
    QTest::newRow("no suffix") << "/p/picture" << "";
    QTest::newRow("picture name hiding a program") << "/p/me.png.sh" << "";
    QTest::newRow("suffix with a slash and a query") << "/p/me.png?x=/../y" << "";
    QTest::newRow("suffix with a percent sign") << "/p/me.p%6Eg" << "";
}

void tst_KLModifyAvatarWidget::objectName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    // id 42 and the same clock value as the fixed m_nowMs, so each accepted row yields the time
    // part 1700000000000.
    QCOMPARE(KLModifyAvatarWidget::objectNameFor(path, 42, 1700000000000), name);
}

void tst_KLModifyAvatarWidget::cancelWithoutSaving()
{
    const auto dialog = openDialog(makePicture("a.png"));
    dialog->findChild<QPushButton*>("btnCancel")->click();
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->getRemoteUrl().isEmpty());
    // Cancel before Save starts nothing: not a single Initiate request reaches the storage.
    QCOMPARE(count("UpyunInitiate"), 0);
}

void tst_KLModifyAvatarWidget::uploadStoresThePictureAtThePictureHost()
{
    const QString path = makePicture("face.png");
    const auto dialog = openDialog(path);
    dialog->findChild<QPushButton*>("btnSave")->click();
    // Checked straight after the click, so the uploading state is entered within the click itself,
    // before any answer comes back.
    QVERIFY(dialog->isUploading());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 20000);
    QVERIFY(!dialog->isUploading());
    const QString remote = dialog->getRemoteUrl();
    const int id = KLAppConfig::instance()->getSelfInfo().id;
    // The stored path begins with a fixed prefix, the self id and the clock value, and is followed
    // by a further segment that ends in the picture's own suffix.
    QVERIFY2(remote.startsWith(QStringLiteral("dorn/tolvane-avatar/%1-%2/").arg(id).arg(m_nowMs)), qPrintable(remote));
    QVERIFY(remote.endsWith(".png"));
    QCOMPARE(m_messages, QStringList());

    // The picture host serves the stored file.
    const QString saved = m_data.filePath("downloaded.png");
    // Fetching the file back through the picture host and comparing bytes shows that the stored
    // file is the picture, unchanged.
    KLHttpFileRequest* download = KLHttpApi::downloadFile(m_devcloud.pictureHost() + "/" + remote, saved, 20000);
    QSignalSpy done(download, &KLHttpFileRequest::onSuccess);
    QVERIFY(done.wait(20000));
    QCOMPARE(fileBytes(saved), fileBytes(path));
}

void tst_KLModifyAvatarWidget::twoPressesStartOneUpload()
{
    const auto dialog = openDialog(makePicture("twice.png"));
    auto* save = dialog->findChild<QPushButton*>("btnSave");
    save->click();
    // The second click lands while the first upload is running and must be ignored, which is why
    // each operation appears exactly once.
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 20000);
    QCOMPARE(count("UpyunInitiate"), 1);
    QCOMPARE(count("UpyunComplete"), 1);
}

void tst_KLModifyAvatarWidget::cancelDuringTheUploadStopsIt()
{
    // Holding Initiate guarantees that the upload is still in flight when Cancel is pressed.
    addStall("UpyunInitiate");
    const auto dialog = openDialog(makePicture("cancel.png"));
    dialog->findChild<QPushButton*>("btnSave")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_devcloud.storage().stalledRequests(), 1, 20000);
    dialog->findChild<QPushButton*>("btnCancel")->click();
    QVERIFY(!dialog->isVisible());
    QVERIFY(!dialog->isUploading());
    QVERIFY(dialog->getRemoteUrl().isEmpty());
    // The stopped upload reports nothing more, and its worker is freed.
    m_devcloud.storage().releaseStalls();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE_WITH_TIMEOUT(m_devcloud.storage().requestsInFlight(), 0, 20000);
    QCOMPARE(m_messages, QStringList());
    QCOMPARE(count("UpyunComplete"), 0);
}

void tst_KLModifyAvatarWidget::stalledUploadTimesOut()
{
    // Part is held while Initiate passes, so the upload starts and then hangs until the 200 ms
    // timeout turns it into the failure message, leaving the dialog open.
    KLModifyAvatarWidget::setUploadTimeoutMs(200);
    addStall("UpyunPart");
    const auto dialog = openDialog(makePicture("stall.png"));
    dialog->findChild<QPushButton*>("btnSave")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_messages, QStringList{kFailed}, 20000);
    QVERIFY(!dialog->isUploading());
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->getRemoteUrl().isEmpty());
    // Frees the held Part request before closing, so it does not linger into cleanup.
    m_devcloud.storage().releaseStalls();
    // Cancel now closes it, with no result.
    dialog->findChild<QPushButton*>("btnCancel")->click();
    QVERIFY(!dialog->isVisible());
}

void tst_KLModifyAvatarWidget::failedUploadStaysOpenAndRetriesUnderANewName()
{
    StorageFault refuse;
    refuse.kind = StorageFault::Kind::Fail;
    refuse.operation = "UpyunInitiate";
    // A 403 refusal of Initiate. The retry below succeeds, so this fault refuses just one request.
    refuse.status = 403;
    m_devcloud.storage().addFault(refuse);
    const auto dialog = openDialog(makePicture("retry.png"));
    auto* save = dialog->findChild<QPushButton*>("btnSave");
    save->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_messages, QStringList{kFailed}, 20000);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isUploading());

    // A new clock value makes the retry's object name differ from the failed one, and the check on
    // the returned path relies on this.
    m_nowMs += 5;
    save->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 20000);
    QVERIFY2(dialog->getRemoteUrl().contains(QStringLiteral("-%1/").arg(m_nowMs)), qPrintable(dialog->getRemoteUrl()));
    QCOMPARE(count("UpyunInitiate"), 2);
}

void tst_KLModifyAvatarWidget::pictureTypeNotOffered()
{
    const QString path = m_data.filePath("anim.gif");
    // The data is PNG under a gif name; the dialog goes by the name, refuses it and reports at
    // once, because the message is compared without waiting and no Initiate is sent.
    QFile::copy(makePicture("anim-src.png"), path);
    const auto dialog = openDialog(path);
    dialog->findChild<QPushButton*>("btnSave")->click();
    QCOMPARE(m_messages, QStringList{kFailed});
    QVERIFY(!dialog->isUploading());
    QVERIFY(dialog->isVisible());
    QCOMPARE(count("UpyunInitiate"), 0);
}

void tst_KLModifyAvatarWidget::dialogDeletedDuringTheUpload()
{
    addStall("UpyunInitiate");
    auto dialog = openDialog(makePicture("gone.png"));
    dialog->findChild<QPushButton*>("btnSave")->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_devcloud.storage().stalledRequests(), 1, 20000);
    // Deletes the dialog while Initiate is still held. After the release, the late answer must
    // reach no dialog and show no message.
    dialog.reset();
    m_devcloud.storage().releaseStalls();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE_WITH_TIMEOUT(m_devcloud.storage().requestsInFlight(), 0, 20000);
    QCOMPARE(m_messages, QStringList());
}

TOLVANE_SHELL_TEST_MAIN(tst_KLModifyAvatarWidget)
#include "tst_klmodifyavatarwidget.moc"
