// The Video page's controller: the node file and the node choice, the scan and order of recordings, and
// the upload queue with its back-off on an injected clock. Storage workers are fakes; the reports go to
// devcloud's school API, as the teacher of the seeded lessons.
#include "KLVideoRecordDelegate.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLMaterialItem.h"
#include "KLMessageBox.h"
#include "KLRecordingFile.h"
#include "KLVideoRecordUploader.h"
#include "SchoolFixture.h"
#include "support/FakeRecordWorker.h"
#include "support/UnwholeLines.h"
#include "ui_KLMaterialWidget.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

#include <sys/stat.h>

namespace {

// Makes the parent folders first, so a name with subfolders such as "inner/deep.mp4" works. It
// then writes size bytes of 'v'. It returns false if a folder cannot be made, the open fails or
// the write comes up short. A size of 0 leaves an empty file and still returns true.
bool writeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly))
        return false;
    return file.write(QByteArray(int(size), 'v')) == size;
}

// Sets a file's times so the order by creation (or, without a birth time, by modification) is known.
bool age(const QString& path, int minutesAgo)
{
    QFile file(path);
    // For example, minutesAgo 30 sets the modification time 1800 seconds before now; the file must
    // be opened for writing before setFileTime can change it.
    const QDateTime when = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

// Builds a JSON array by hand, one object per list, with the entries taken as bucketName,
// endPoint, nodeName and webUrl in that order. A missing entry becomes "" through value(). Nothing
// is escaped, so entries must hold no quotes or backslashes. For example {{"a","ea","A","wa"}}
// gives [{"bucketName":"a","endPoint":"ea","nodeName":"A","webUrl":"wa"}].
QByteArray nodeJson(const QList<QStringList>& nodes)
{
    QByteArray text = "[";
    for (int i = 0; i < nodes.size(); ++i) {
        const QStringList& n = nodes.at(i);
        text += QStringLiteral("%1{\"bucketName\":\"%2\",\"endPoint\":\"%3\",\"nodeName\":\"%4\",\"webUrl\":\"%5\"}")
                    .arg(i == 0 ? QString() : QStringLiteral(","), n.value(0), n.value(1), n.value(2), n.value(3))
                    .toUtf8();
    }
    return text + "]";
}

// Holds the recovery's worker before it judges each file until opened, or until the pass is told to
// stop; a hook run on the main thread does not wait (it would wait for itself) but says so.
struct RecoveryGate
{
    // The returned lambda captures this, so the gate must outlive every use of the hook by the
    // recovery; the tests keep it on the stack until the delegate is gone or the pass has ended.
    KLRecordingRecovery::Hook hook()
    {
        return [this](KLRecordingRecovery::Stage stage, const QString&, const std::atomic_bool& stopping) {
            // Only the Judge stage is held; every other stage passes straight through.
            if (stage != KLRecordingRecovery::Stage::Judge)
                return;
            // A hook called on the main thread only sets onMainThread, which the tests then check
            // is still false.
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                onMainThread = true;
                return;
            }
            // Counts the worker's arrivals at the gate; the tests wait for this to reach 1 before
            // acting while the worker is held.
            ++entered;
            // A safety net only, so that a test that fails does not hang its suite: past it, the gate stays
            // open.
            while (!open && !stopping) {
                if (limit.hasExpired())
                    open = true;
                else
                    wake.tryAcquire(1, 10);
            }
            // Records whether the loop ended because of a stop request, so a test can show the
            // stop reached the worker.
            sawStop = sawStop || stopping;
        };
    }
    void release()
    {
        // open is set before the permit is released, so the woken worker finds it true on its next
        // check and leaves the loop.
        open = true;
        wake.release();
    }

    std::atomic_int entered{0};
    std::atomic_bool open{false};
    std::atomic_bool onMainThread{false};
    std::atomic_bool sawStop{false};
    QSemaphore wake;
    // 120000 ms, two minutes, counted from the gate's construction and not from the first hold.
    const QDeadlineTimer limit{120000};
};

// The hidden name a recorder writes the recording of name under, in the lesson folder.
QString hiddenName(const QString& name)
{
    // For example, "a.mp4" becomes ".a.mp4.part".
    return QStringLiteral(".") + name + QStringLiteral(".part");
}

} // namespace

// Every test gets its own folder under m_root, named after the test function, for app data and the
// node file. make() builds a new delegate on a new form, and cleanup() tears it down, so no state
// carries from one test to the next beyond the server session.
class tst_KLVideoRecordDelegate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void nodeFile_data();
    void nodeFile();
    void storedNodeNormalised_data();
    void storedNodeNormalised();
    void lastNodeOfTheStoredNameWins();
    void scanListsWhatIsThere();
    void recordingOrder_data();
    void recordingOrder();
    void showingAgainKeepsRecords();
    void emptyQueueStaysIdle();
    void secondPressStartsNoSecondUploader();
    void failedRecordingWaitsAndComesBack();
    void backOffDoublesAndGivesUp();
    void freshRunAfterGivingUp();
    void cancelDuringTransfer();
    void vanishedRecordingIsSkipped();
    void refusedReportKeepsTheRecording();
    void nodeSwitch_data();
    void nodeSwitch();
    void uploadsUseTheNodeOfTheirStart();
    void recoveryRunsOffTheGuiThread();
    void destroyedWhileRecovering();
    void unreadableRecordingsAreNamedOnce();

private:
    // Builds the window's form and a delegate on it, with fake workers and the test clock.
    void make();
    QString recording(int lesson, const QString& name, qint64 size = 100, int minutesAgo = 0);
    QStringList listedNames() const;
    QString statusOf(const QString& path) const;
    bool waitIdle();

    SchoolFixture m_school;
    QTemporaryDir m_root;
    QString m_token;
    // The test clock, in milliseconds, that the delegate reads through setClock. init() puts it
    // back to this start and tests move it forward by hand, so back-off timing never depends on
    // real waiting.
    qint64 m_now = 1000000;
    // Fake storage workers; made holds each worker created, so count() and last() show how many
    // transfers were started and which is newest.
    FakeRecordWorkers m_workers;
    std::unique_ptr<QDialog> m_window;
    std::unique_ptr<Ui_KLMaterialWidget> m_ui;
    std::unique_ptr<KLVideoRecordDelegate> m_delegate;
    // Each question text the delegate asks through the message box hook, in order.
    QStringList m_questions;
    // The answer the hook gives; tests set it before the action that asks.
    bool m_answer = true;
    int m_lesson = 0;
};

// Starts the school fixture and trusts its CA. It points the API at the fixture's server, loads
// its deploy settings and logs in as the teacher. The teacher id is stored as the app's own user,
// so recordings are looked for under that teacher's folder.
void tst_KLVideoRecordDelegate::initTestCase()
{
    QVERIFY(m_school.start());
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    KLDeployConfig::loadFromJson(m_school.server().clientDeploy());
    m_token = m_school.login(SchoolFixture::teacher, 0);
    QVERIFY(!m_token.isEmpty());
    KLHttpApi::setToken(m_token);
    m_lesson = m_school.lessonId(1);
    KLAppUserInfo self;
    self.role = 0;
    self.id = SchoolFixture::TeacherId;
    KLAppConfig::instance()->setSelfInfo(self);
    // Each question the delegate asks is appended to m_questions and answered with the current
    // m_answer.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_questions.append(text);
        return m_answer;
    });
}

void tst_KLVideoRecordDelegate::init()
{
    // The folder is named after the running test function; removing it first clears anything a
    // previous run left there.
    const QString base = m_root.filePath(QString::fromLatin1(QTest::currentTestFunction()));
    QDir(base).removeRecursively();
    KLConfig::setAppDataPathOverride(base + QStringLiteral("/org/Teacher"));
    KLVideoRecordDelegate::setNodeFilePathOverride(base + QStringLiteral("/upload.json"));
    QVERIFY(QDir().mkpath(base));
    QFile nodes(base + QStringLiteral("/upload.json"));
    QVERIFY(nodes.open(QIODevice::WriteOnly));
    // devcloud takes a recording report only for a host it serves: both nodes name its object storage.
    const QString storage = KLDeployConfig::current().logBucketUrl();
    // Node 0 is Shanghai and node 1 is Beijing. Tests switch to Beijing by choosing index 1, and
    // storedNodeNormalised expects Shanghai when nothing usable is stored.
    nodes.write(nodeJson({{"bucket-sh", "https://sh.example", "China (Shanghai)", storage},
                          {"bucket-bj", "https://bj.example", "China (Beijing)", storage}}));
    nodes.close();
    m_questions.clear();
    m_answer = true;
    m_now = 1000000;
}

void tst_KLVideoRecordDelegate::cleanup()
{
    // The delegate goes first because it was built on m_ui's pointer; then the form, then the
    // window the form was set up on.
    m_delegate.reset();
    m_ui.reset();
    m_window.reset();
    // Emptying the made list resets the worker counts the next test compares against.
    m_workers.made.clear();
}

void tst_KLVideoRecordDelegate::cleanupTestCase()
{
    // Puts back each global hook and override that initTestCase and init set, so nothing leaks
    // into other suites in the same process.
    KLMessageBox::setAnswerHook(nullptr);
    KLVideoRecordDelegate::setNodeFilePathOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
    KLHttpManager::instance()->dispose();
}

void tst_KLVideoRecordDelegate::make()
{
    m_window = std::make_unique<QDialog>();
    m_ui = std::make_unique<Ui_KLMaterialWidget>();
    m_ui->setupUi(m_window.get());
    m_delegate = std::make_unique<KLVideoRecordDelegate>(m_ui.get());
    // The factory and clock are set before any setupVideo() or upload, so no real worker or wall
    // clock is ever used.
    m_delegate->setWorkerFactory(m_workers.factory());
    m_delegate->setClock([this] { return m_now; });
    KLVideoRecordDelegate::RetryPolicy policy;
    // Three attempts, starting at 1000 ms: backOffDoublesAndGivesUp sees waits of 1000 then 2000
    // and gives up on the third failure, so the 3000 ms cap is not reached within one run.
    policy.maxAttempts = 3;
    policy.firstDelayMs = 1000;
    policy.maxDelayMs = 3000;
    m_delegate->setRetryPolicy(policy);
}

QString tst_KLVideoRecordDelegate::recording(int lesson, const QString& name, qint64 size, int minutesAgo)
{
    // The path is recordPath/tch_<teacher id>/<lesson>/<name>. For example, lesson 7 with
    // "inner/deep.mp4" puts deep.mp4 in a subfolder "inner" of the lesson folder.
    const QString path = QStringLiteral("%1/tch_%2/%3/%4")
                             .arg(KLConfig::recordPath())
                             .arg(SchoolFixture::TeacherId)
                             .arg(lesson)
                             .arg(name);
    // Only warns, so a test that cannot write a file fails later, at the comparison that shows
    // what is missing.
    if (!writeFile(path, size) || !age(path, minutesAgo))
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

QStringList tst_KLVideoRecordDelegate::listedNames() const
{
    QStringList names;
    for (int i = 0; i < m_ui->listWidget->count(); ++i) {
        // A row whose widget is not a KLMaterialItem appears as "<no row>", so a broken row shows
        // up in the comparison instead of crashing.
        auto* row = qobject_cast<KLMaterialItem*>(m_ui->listWidget->itemWidget(m_ui->listWidget->item(i)));
        names << (row ? QFileInfo(row->getRecordInfo().path).fileName() : QStringLiteral("<no row>"));
    }
    return names;
}

QString tst_KLVideoRecordDelegate::statusOf(const QString& path) const
{
    for (int i = 0; i < m_ui->listWidget->count(); ++i) {
        auto* row = qobject_cast<KLMaterialItem*>(m_ui->listWidget->itemWidget(m_ui->listWidget->item(i)));
        // The path must match the record's path exactly. The status is read from the row's
        // labelVideoStatus label, the text the user sees, such as "waiting", "uploading" or
        // "failed".
        if (row && row->getRecordInfo().path == path)
            return row->findChild<QLabel*>(QStringLiteral("labelVideoStatus"))->text();
    }
    return QStringLiteral("<no row>");
}

bool tst_KLVideoRecordDelegate::waitIdle()
{
    // Polls until the delegate holds no uploader, for up to the fixture's waitMs. It returns false
    // on timeout, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([this] { return m_delegate->currentUploader() == nullptr; }, SchoolFixture::waitMs);
}

void tst_KLVideoRecordDelegate::nodeFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("firstBucket");
    QTest::addRow("two nodes") << nodeJson({{"a", "ea", "A", "wa"}, {"b", "eb", "B", "wb"}}) << QStringList{"A", "B"}
                               << "a";
    // A missing bucketName still yields a node, with an empty bucket.
    QTest::addRow("missing member") << QByteArray(R"([{"endPoint":"e","nodeName":"N","webUrl":"w"}])")
                                    << QStringList{"N"} << "";
    // A number where a string is expected reads as an empty bucket, but the node is still kept.
    QTest::addRow("number member") << QByteArray(R"([{"bucketName":5,"nodeName":"N"}])") << QStringList{"N"} << "";
    QTest::addRow("element not an object")
        << QByteArray(R"([7,{"bucketName":"b","nodeName":"M"}])") << QStringList{"", "M"} << "";
    // Only a top-level array is read; a lone object, truncated JSON or an empty file each give no
    // nodes.
    QTest::addRow("top-level object") << QByteArray(R"({"bucketName":"b","nodeName":"N"})") << QStringList{} << "";
    QTest::addRow("not JSON") << QByteArray("[{\"nodeName\":") << QStringList{} << "";
    QTest::addRow("empty file") << QByteArray() << QStringList{} << "";
}

void tst_KLVideoRecordDelegate::nodeFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, names);
    QFETCH(QString, firstBucket);
    // nodeFilePath() returns the override init() set, so this replaces the two-node file for this
    // row only.
    QFile file(KLVideoRecordDelegate::nodeFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    make();
    QStringList listed;
    for (const OssUploadNode& node : m_delegate->nodeList())
        listed << node.nodeName;
    QCOMPARE(listed, names);
    // The combo box must hold one entry per node, in the same order, with each node stored as its
    // item data.
    QCOMPARE(m_ui->nodeCombox->count(), names.size());
    if (!names.isEmpty()) {
        QCOMPARE(m_delegate->nodeList().first().bucketName, firstBucket);
        QCOMPARE(m_ui->nodeCombox->itemData(0).value<OssUploadNode>().nodeName, names.first());
    }
}

void tst_KLVideoRecordDelegate::storedNodeNormalised_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("bucket");
    QTest::addRow("nothing stored") << QVariant() << "China (Shanghai)"
                                    << "bucket-sh";
    QTest::addRow("empty") << QVariant(QString()) << "China (Shanghai)"
                           << "bucket-sh";
    QTest::addRow("upyun") << QVariant(QStringLiteral("upyun")) << "China (Shanghai)"
                           << "bucket-sh";
    QTest::addRow("Upyun in capitals") << QVariant(QStringLiteral("Upyun")) << "Upyun"
                                       << "";
    QTest::addRow("another node") << QVariant(QStringLiteral("China (Beijing)")) << "China (Beijing)"
                                  << "bucket-bj";
}

void tst_KLVideoRecordDelegate::storedNodeNormalised()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, after);
    QFETCH(QString, bucket);
    // Stored before make(), so the delegate finds the value when it is built.
    if (stored.isValid())
        KLConfig::setIniValue(QStringLiteral("uploadNode"), stored);
    make();
    // The setting itself is rewritten. Nothing stored, an empty value, or the lowercase value all
    // become the first node's name. The capitalised form is kept as it is, matches no node and
    // leaves an empty bucket. A known name is kept.
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("uploadNode")).toString(), after);
    QCOMPARE(m_delegate->uploadNode().bucketName, bucket);
    // Choosing the node at build time must never ask the user anything.
    QVERIFY(m_questions.isEmpty());
}

void tst_KLVideoRecordDelegate::lastNodeOfTheStoredNameWins()
{
    QFile file(KLVideoRecordDelegate::nodeFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Two nodes share the name China (Shanghai); with nothing stored the Shanghai default applies,
    // and the combo and the transfer both take the later of the two.
    file.write(nodeJson({{"first", "e1", "China (Beijing)", "w1"},
                         {"second", "e2", "China (Shanghai)", "w2"},
                         {"third", "e3", "China (Shanghai)", "w3"}}));
    file.close();
    const QString path = recording(m_lesson, QStringLiteral("a.mp4"));
    make();
    QCOMPARE(m_ui->nodeCombox->count(), 3);
    QCOMPARE(m_ui->nodeCombox->currentIndex(), 2);
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_workers.last()->bucket, QStringLiteral("third"));
    QCOMPARE(m_workers.last()->endPoint, QStringLiteral("e3"));
    QCOMPARE(m_workers.last()->node, QStringLiteral("China (Shanghai)"));
    QCOMPARE(m_workers.last()->file, path);
    // The remote key must follow this exact pattern, with the lesson id as the folder and the file
    // name kept.
    QCOMPARE(m_workers.last()->remote, QStringLiteral("tolvane-record/video/%1/a.mp4").arg(m_lesson));
}

void tst_KLVideoRecordDelegate::scanListsWhatIsThere()
{
    // Covers each case the scan sees. An upper-case extension is listed. An empty file is removed.
    // A file one folder down is listed. Dot-named files, files inside a dot-named folder and other
    // extensions are left alone and not listed.
    const QString capitals = recording(m_lesson, QStringLiteral("CAPS.MP4"));
    const QString empty = recording(m_lesson, QStringLiteral("empty.mp4"), 0);
    const QString deep = recording(m_lesson, QStringLiteral("inner/deep.mp4"));
    const QString hidden = recording(m_lesson, QStringLiteral(".hidden.mp4"));
    const QString inHidden = recording(m_lesson, QStringLiteral(".trash/old.mp4"));
    const QString other = recording(m_lesson, QStringLiteral("notes.txt"));
    // A symbolic link to CAPS.MP4 in the same folder; only two names are expected, so the link is
    // not listed as a recording of its own.
    QVERIFY(QFile::link(capitals, QFileInfo(capitals).path() + QStringLiteral("/link.mp4")));
    make();
    m_delegate->setupVideo();

    QStringList names = listedNames();
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("CAPS.MP4"), QStringLiteral("deep.mp4")}));
    QVERIFY(!QFile::exists(empty));
    QVERIFY(QFile::exists(hidden));
    QVERIFY(QFile::exists(inHidden));
    QVERIFY(QFile::exists(other));
    for (const KLVideoRecordInfo& record : m_delegate->recordList()) {
        QCOMPARE(record.failCount, 0);
        QCOMPARE(record.state, -1);
        // folder is the name of the file's own parent folder: "inner" for the nested file and the
        // lesson id for the rest.
        QCOMPARE(record.folder, record.path == deep ? QStringLiteral("inner") : QString::number(m_lesson));
    }
    QCOMPARE(statusOf(deep), QStringLiteral("waiting"));
}

void tst_KLVideoRecordDelegate::recordingOrder_data()
{
    // Each entry is "name:minutes ago"; for example "y.mp4:5" is y.mp4 last modified five minutes
    // ago.
    QTest::addColumn<QStringList>("files"); // name:minutes ago, in the order written
    QTest::addColumn<QStringList>("order");
    QTest::addRow("later experience lesson first")
        << QStringList{"2019-01-01-10-00-00-1.mp4:30", "2019-01-01-11-00-00-1-exp.mp4:10"}
        << QStringList{"2019-01-01-11-00-00-1-exp.mp4", "2019-01-01-10-00-00-1.mp4"};
    QTest::addRow("two experience lessons, oldest first")
        << QStringList{"b-exp.mp4:10", "a-exp.mp4:40"} << QStringList{"a-exp.mp4", "b-exp.mp4"};
    QTest::addRow("ordinary ones, oldest first")
        << QStringList{"y.mp4:5", "x.mp4:50", "z.mp4:20"} << QStringList{"x.mp4", "z.mp4", "y.mp4"};
    QTest::addRow("exp elsewhere in the name is no experience lesson")
        << QStringList{"expert.mp4:5", "plain.mp4:50", "exp.mp4:1"}
        << QStringList{"plain.mp4", "expert.mp4", "exp.mp4"};
}

void tst_KLVideoRecordDelegate::recordingOrder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, order);
    // Written oldest first, so a file system's own creation times agree with the modification times.
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
        // Largest minutes first, so the oldest file is written first. For example
        // {"y:5","x:50","z:20"} is written as x, z, then y.
        return a.section(QLatin1Char(':'), 1).toInt() > b.section(QLatin1Char(':'), 1).toInt();
    });
    for (const QString& file : files) {
        const QString path =
            recording(m_lesson, file.section(QLatin1Char(':'), 0, 0), 10, file.section(QLatin1Char(':'), 1).toInt());
        // Where the file system records creation times, on a coarse clock: the next file must be later.
        const QDateTime created = QFileInfo(path).birthTime();
        QVERIFY(!created.isValid() ||
                QTest::qWaitFor([&] { return QDateTime::currentDateTime() > created.addMSecs(30); }));
    }
    make();
    m_delegate->setupVideo();
    QCOMPARE(listedNames(), order);
}

void tst_KLVideoRecordDelegate::showingAgainKeepsRecords()
{
    const QString a = recording(m_lesson, QStringLiteral("a.mp4"), 10, 20);
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    m_workers.last()->fail();
    // 5000 ms is past the 1000 ms first delay, so onRetryDue() starts a's second attempt, which
    // then fails too.
    m_now += 5000;
    m_delegate->onRetryDue();
    m_workers.last()->fail();
    // Cancelling after two failures leaves a with a fail count of 2 and a failed state.
    m_delegate->cancelUpload();
    const QString b = recording(m_lesson, QStringLiteral("b.mp4"), 10, 10);

    m_delegate->setupVideo();
    // Showing the page twice after b appears must add b once and keep a's failure count and state
    // rather than rebuilding a's record.
    m_delegate->setupVideo();
    QCOMPARE(listedNames(), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}));
    QCOMPARE(m_delegate->recordList().first().failCount, 2);
    QCOMPARE(m_delegate->recordList().first().state, 2);
    QCOMPARE(statusOf(a), QStringLiteral("failed"));
    QCOMPARE(statusOf(b), QStringLiteral("waiting"));
}

void tst_KLVideoRecordDelegate::emptyQueueStaysIdle()
{
    make();
    m_delegate->setupVideo();
    // The delegate logs this info line when a run finds nothing to send; ignoreMessage makes its
    // absence a failure too.
    QTest::ignoreMessage(QtInfoMsg, "upload queue is Empty !");
    m_ui->btnUpload->click();
    QVERIFY(!m_delegate->isUploading());
    QCOMPARE(m_workers.count(), 0);
}

void tst_KLVideoRecordDelegate::secondPressStartsNoSecondUploader()
{
    const QString a = recording(m_lesson, QStringLiteral("a.mp4"));
    recording(m_lesson, QStringLiteral("b.mp4"));
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    KLVideoRecordUploader* first = m_delegate->currentUploader();
    // A press while a transfer runs must start no second worker and keep the same uploader.
    m_ui->btnUpload->click();
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_delegate->currentUploader(), first);
    QCOMPARE(statusOf(a), QStringLiteral("uploading"));
    // A progress fraction of 0.5 shows as "50.00%", a percentage with two decimals, in the row at
    // index 0, the recording being sent.
    m_workers.last()->progress(0.5f);
    auto* percent = m_ui->listWidget->itemWidget(m_ui->listWidget->item(0))->findChild<QLabel*>("labelProgress");
    QCOMPARE(percent->text(), QStringLiteral("50.00%"));
}

void tst_KLVideoRecordDelegate::failedRecordingWaitsAndComesBack()
{
    const QString a = recording(m_lesson, QStringLiteral("a.mp4"), 10, 30);
    const QString b = recording(m_lesson, QStringLiteral("b.mp4"), 10, 20);
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    QCOMPARE(m_workers.last()->file, a);
    // Held as a QPointer so the test can see the uploader being deleted after it reports.
    QPointer<KLVideoRecordUploader> firstUploader = m_delegate->currentUploader();
    m_workers.last()->fail();

    QCOMPARE(statusOf(a), QStringLiteral("failed"));
    QCOMPARE(m_delegate->getRecordInfo(a)->failCount, 1);
    QCOMPARE(m_workers.count(), 2);
    // A failure does not stall the queue: the next waiting recording starts in the same turn.
    QCOMPARE(m_workers.last()->file, b); // the other recording goes next, at once
    QTRY_VERIFY(firstUploader.isNull()); // each uploader is freed after its result

    m_workers.last()->succeed(); // b reported to devcloud
    QVERIFY(waitIdle());
    // A transfer that succeeds and is reported is removed from disk and from the list.
    QVERIFY(!QFile::exists(b));
    QCOMPARE(listedNames(), QStringList{QStringLiteral("a.mp4")});

    // a waits out its back-off: nothing starts until the clock says so.
    QVERIFY(m_delegate->isUploading());
    QCOMPARE(m_delegate->retryDelayMs(), qint64(1000));
    m_delegate->onRetryDue();
    QCOMPARE(m_workers.count(), 2);
    // a failed at clock 1000000 with a 1000 ms delay. At 1000999 it is still 1 ms short, and at
    // 1001000 it is due and starts.
    m_now += 999;
    m_delegate->onRetryDue();
    QCOMPARE(m_workers.count(), 2);
    m_now += 1;
    m_delegate->onRetryDue();
    QCOMPARE(m_workers.count(), 3);
    QCOMPARE(m_workers.last()->file, a);
    m_workers.last()->succeed();
    QVERIFY(waitIdle());
    QTRY_VERIFY(!m_delegate->isUploading());
    QCOMPARE(m_ui->listWidget->count(), 0);
    // Every fake worker must be destroyed by the end, so none is leaked after its result.
    QTRY_COMPARE(m_workers.alive(), 0);
}

void tst_KLVideoRecordDelegate::backOffDoublesAndGivesUp()
{
    recording(m_lesson, QStringLiteral("a.mp4"));
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    const QList<qint64> waits = {1000, 2000};
    // The wait doubles after each failure, 1000 then 2000, as long as it stays under the 3000 ms
    // cap.
    for (const qint64 wait : waits) {
        m_workers.last()->fail();
        QCOMPARE(m_delegate->retryDelayMs(), wait);
        m_now += wait;
        m_delegate->onRetryDue();
    }
    QCOMPARE(m_workers.count(), 3);
    // The third failure is the last attempt of the run.
    QTest::ignoreMessage(QtInfoMsg, "upload queue is Empty !");
    // This is the third failure, which reaches maxAttempts 3: the run ends, logs an empty queue
    // and has no retry pending.
    m_workers.last()->fail();
    QVERIFY(!m_delegate->isUploading());
    QCOMPARE(m_delegate->retryDelayMs(), qint64(-1));
    // Even a million milliseconds later, onRetryDue() starts nothing once the run has given up.
    m_now += 1000000;
    m_delegate->onRetryDue();
    QCOMPARE(m_workers.count(), 3);
    QCOMPARE(m_delegate->recordList().first().failCount, 3);
}

void tst_KLVideoRecordDelegate::freshRunAfterGivingUp()
{
    recording(m_lesson, QStringLiteral("a.mp4"));
    make();
    m_delegate->setupVideo();
    KLVideoRecordDelegate::RetryPolicy once;
    once.maxAttempts = 1;
    // Set after the scan but before the press, so this run allows one attempt only.
    m_delegate->setRetryPolicy(once);
    m_ui->btnUpload->click();
    m_workers.last()->fail();
    QVERIFY(!m_delegate->isUploading());
    // A new press starts a new run, and the earlier failure does not delay it.
    m_ui->btnUpload->click(); // a new run: the recording is tried again at once
    QCOMPARE(m_workers.count(), 2);
}

void tst_KLVideoRecordDelegate::cancelDuringTransfer()
{
    const QString a = recording(m_lesson, QStringLiteral("a.mp4"), 10, 20);
    recording(m_lesson, QStringLiteral("b.mp4"), 10, 10);
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    // Cancel stops the running worker once and ends the run at once, before the worker has
    // reported.
    m_ui->btnCancel->click();
    QCOMPARE(m_workers.last()->stops, 1);
    QVERIFY(!m_delegate->isUploading());
    // The stopped transfer's failure is still counted on the record, but it schedules no retry and
    // starts the next recording neither.
    QVERIFY(waitIdle()); // the stopped transfer reports failure
    QCOMPARE(statusOf(a), QStringLiteral("failed"));
    QCOMPARE(m_delegate->getRecordInfo(a)->failCount, 1);
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_delegate->retryDelayMs(), qint64(-1));
    QVERIFY(QFile::exists(a));
}

void tst_KLVideoRecordDelegate::vanishedRecordingIsSkipped()
{
    const QString a = recording(m_lesson, QStringLiteral("a.mp4"), 10, 20);
    const QString b = recording(m_lesson, QStringLiteral("b.mp4"), 10, 10);
    make();
    m_delegate->setupVideo();
    QVERIFY(QFile::remove(a));
    // The file is gone between the scan and the press: the run passes over it to b and drops its
    // row and record.
    m_ui->btnUpload->click();
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_workers.last()->file, b);
    QCOMPARE(listedNames(), QStringList{QStringLiteral("b.mp4")});
    QVERIFY(m_delegate->getRecordInfo(a) == nullptr);
}

void tst_KLVideoRecordDelegate::refusedReportKeepsTheRecording()
{
    // Lesson 5 is another teacher's: devcloud refuses the report.
    const QString path = recording(m_school.lessonId(5), QStringLiteral("a.mp4"));
    make();
    m_delegate->setupVideo();
    m_ui->btnUpload->click();
    m_workers.last()->succeed();
    QVERIFY(waitIdle());
    // A refused report counts as a failure and keeps the file on disk for a later try.
    QVERIFY(QFile::exists(path));
    QCOMPARE(statusOf(path), QStringLiteral("failed"));
    QCOMPARE(m_delegate->getRecordInfo(path)->failCount, 1);
}

void tst_KLVideoRecordDelegate::nodeSwitch_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("stopped");
    // Idle: switching asks nothing and stores Beijing. Running with yes: asks once, stores Beijing
    // and stops the worker. Running with no: stores nothing new and leaves the transfer running.
    QTest::addRow("idle") << false << true << false << "China (Beijing)" << false;
    QTest::addRow("running, answered yes") << true << true << true << "China (Beijing)" << true;
    QTest::addRow("running, answered no") << true << false << true << "China (Shanghai)" << false;
}

void tst_KLVideoRecordDelegate::nodeSwitch()
{
    QFETCH(bool, running);
    QFETCH(bool, answer);
    QFETCH(bool, asked);
    QFETCH(QString, stored);
    QFETCH(bool, stopped);
    recording(m_lesson, QStringLiteral("a.mp4"));
    make();
    m_delegate->setupVideo();
    if (running)
        m_ui->btnUpload->click();
    m_answer = answer;
    // Index 1 is the Beijing node that init() wrote.
    m_ui->nodeCombox->setCurrentIndex(1);
    QCOMPARE(m_questions.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(m_questions.first(),
                 QStringLiteral("do you want to switch the upload node ? it will cancel the uploading if switched."));
    }
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("uploadNode")).toString(), stored);
    QCOMPARE(m_delegate->uploadNode().nodeName, stored);
    if (running) {
        QCOMPARE(m_workers.last()->stops, stopped ? 1 : 0);
        QCOMPARE(m_delegate->isUploading(), !stopped);
    }
    // A stopped queue does not start again by itself.
    if (stopped)
        QVERIFY(waitIdle());
    QCOMPARE(m_workers.count(), running ? 1 : 0);
}

void tst_KLVideoRecordDelegate::uploadsUseTheNodeOfTheirStart()
{
    recording(m_lesson, QStringLiteral("a.mp4"));
    make();
    m_delegate->setupVideo();
    // The node chosen before the press is the one the transfer is given.
    m_ui->nodeCombox->setCurrentIndex(1);
    m_ui->btnUpload->click();
    QCOMPARE(m_workers.last()->bucket, QStringLiteral("bucket-bj"));
    QCOMPARE(m_workers.last()->endPoint, QStringLiteral("https://bj.example"));
}

// Recordings left under their hidden names are judged and moved on a worker thread: the page lists what
// is final at once and stays responsive while the worker is held; showings meanwhile start no second
// pass at the same time but one after it, which judges nothing again; what is placed joins the list in
// its order.
void tst_KLVideoRecordDelegate::recoveryRunsOffTheGuiThread()
{
    // One recording already under its final name, thirty minutes old, and three left under hidden
    // names, twenty minutes old; the judge counts calls and accepts each file.
    const QString final = QStringLiteral("2019-01-01-10-00-00-1.mp4");
    recording(m_lesson, final, 10, 30);
    const QStringList left{QStringLiteral("2019-01-02-10-00-00-1.mp4"), QStringLiteral("2019-01-03-10-00-00-1-exp.mp4"),
                           QStringLiteral("2019-01-04-10-00-00-1.mp4")};
    for (const QString& name : left)
        recording(m_lesson, hiddenName(name), 10, 20);
    make();
    RecoveryGate gate;
    std::atomic_int judged{0};
    m_delegate->recovery()->setHook(gate.hook());
    m_delegate->recovery()->setJudge([&judged](const QString&) {
        ++judged;
        return true;
    });

    m_delegate->setupVideo();
    // The final file is listed before any hidden file is judged, since the worker is still held at
    // the gate.
    QCOMPARE(listedNames(), QStringList{final});
    QTRY_COMPARE_WITH_TIMEOUT(gate.entered.load(), 1, 60000);
    QVERIFY(!gate.onMainThread);
    QVERIFY(m_delegate->isRecovering());

    // The worker is held: the event loop turns, and the page is shown again, twice.
    bool fired = false;
    // A zero-delay timer that fires proves the main event loop keeps turning while the worker is
    // held.
    QTimer::singleShot(0, m_delegate.get(), [&fired] { fired = true; });
    QTRY_VERIFY(fired);
    m_delegate->setupVideo();
    m_delegate->setupVideo();
    QCOMPARE(listedNames(), QStringList{final});
    // Further showings during the pass start no second pass at the same time.
    QCOMPARE(m_delegate->recovery()->passesStarted(), 1);
    QCOMPARE(gate.entered.load(), 1);

    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(!m_delegate->isRecovering(), 60000);
    // Two passes by the end: the showings queued exactly one further pass, which ran after the
    // first finished.
    QCOMPARE(m_delegate->recovery()->passesStarted(), 2);
    // Three judgements, not six, so the second pass found nothing left to judge.
    QCOMPARE(judged.load(), left.size());
    QCOMPARE(m_delegate->recovery()->counts().renames, qint64(left.size()));
    QStringList names = listedNames();
    QCOMPARE(names.size(), left.size() + 1);
    // The experience lesson first, wherever it was placed from.
    QCOMPARE(names.takeFirst(), left.at(1));
    names.sort();
    QCOMPARE(names, (QStringList{final, left.at(0), left.at(2)}));
    for (const QString& name : left)
        QCOMPARE(statusOf(KLRecordingFile::finalFileOf(QStringLiteral("%1/tch_%2/%3/%4")
                                                           .arg(KLConfig::recordPath())
                                                           .arg(SchoolFixture::TeacherId)
                                                           .arg(m_lesson)
                                                           .arg(hiddenName(name)))),
                 QStringLiteral("waiting"));
}

// The page goes while its recovery is held in the middle of a folder: the worker is told to stop and
// waited for, nothing it did reaches the page afterwards, and the files it did not reach stay as they
// were.
void tst_KLVideoRecordDelegate::destroyedWhileRecovering()
{
    constexpr int kFiles = 50;
    for (int i = 0; i < kFiles; ++i)
        recording(m_lesson, hiddenName(QStringLiteral("2019-01-01-10-%1-00-1.mp4").arg(i, 2, 10, QLatin1Char('0'))));
    make();
    RecoveryGate gate;
    std::atomic_int judged{0};
    m_delegate->recovery()->setHook(gate.hook());
    m_delegate->recovery()->setJudge([&judged](const QString&) {
        ++judged;
        return true;
    });
    m_delegate->setupVideo();
    QTRY_COMPARE_WITH_TIMEOUT(gate.entered.load(), 1, 60000);
    QVERIFY(!gate.onMainThread);

    // sawStop is read right after reset(), so the check relies on the delegate's destruction
    // stopping the worker and waiting for it.
    m_delegate.reset();
    QVERIFY(gate.sawStop);
    // No file was judged: the stop reached the worker while it was held before its first
    // judgement.
    QCOMPARE(judged.load(), 0);
    // Flushing posted events gives any result the worker queued a chance to arrive; the list must
    // still be empty.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(m_ui->listWidget->count(), 0);
    const QString folder =
        QStringLiteral("%1/tch_%2/%3").arg(KLConfig::recordPath()).arg(SchoolFixture::TeacherId).arg(m_lesson);
    // QDir::Hidden counts the dot-named files: all fifty are still there, and no .mp4 under a
    // final name was made.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), kFiles);
    QCOMPARE(QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files).size(), 0);
}

// What a full disk, a crash or a stray hand leaves at recordings' names beside an honest recording: the page
// lists the plain files it can (as before), removes the empty one, and the log names each file that is
// no readable recording once, with why; showing the page again names none of them again.
void tst_KLVideoRecordDelegate::unreadableRecordingsAreNamedOnce()
{
    // The honest recording is written first and then overwritten with one second of a 64x48 test
    // pattern. This needs an ffmpeg with libx264 on the PATH; "file:" makes ffmpeg take the output
    // as a plain file path.
    const QString honest = recording(m_lesson, QStringLiteral("2019-01-01-10-00-00-%1.mp4").arg(m_lesson), 1, 40);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=15:duration=1", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", "file:" + honest});
    QVERIFY(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
    QFile honestFile(honest);
    QVERIFY(honestFile.open(QIODevice::ReadOnly));
    const QByteArray whole = honestFile.readAll();
    honestFile.close();
    QVERIFY(whole.size() > 1000);

    const auto named = [this](int second) {
        // Seconds 01 to 04 give four distinct names, written 29, 28, 27 and 26 minutes ago.
        return recording(m_lesson, QStringLiteral("2019-01-01-10-00-%1-%2.mp4").arg(second, 2, 10, QLatin1Char('0')).arg(m_lesson), 1, 30 - second);
    };
    const QString cut = named(1);
    const QString random = named(2);
    const QString empty = named(3);
    const QString fifo = named(4);
    // 32 KiB of noise from a fixed seed, so every run writes the same bytes.
    QByteArray noise(32 * 1024, '\0');
    QRandomGenerator seeded(5);
    for (char& c : noise)
        c = char(seeded.bounded(256));
    // cut holds the first third of the honest file, random holds the noise, and empty has no
    // bytes.
    for (const auto& file : {qMakePair(cut, whole.left(whole.size() / 3)), qMakePair(random, noise),
                             qMakePair(empty, QByteArray())}) {
        QFile out(file.first);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(file.second), qint64(file.second.size()));
    }
    QVERIFY(QFile::remove(fifo));
    // The fourth name is replaced by a named pipe with mode 0600, so the scan meets something at a
    // recording's name that is not a plain file.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    // Created before make(), so it collects the lines the first pass logs; only lines with the
    // unreadable prefix are kept.
    UnwholeLines told(UnwholeLines::unreadablePrefix());
    make();
    QSignalSpy passes(m_delegate->recovery(), &KLRecordingRecoveryRunner::finished);
    m_delegate->setupVideo();
    // The pass reads four small files; a minute is room for a loaded sanitizer run.
    QTRY_COMPARE_WITH_TIMEOUT(passes.count(), 1, 60000);

    QStringList lines = told.lines();
    lines.sort();
    // Each of the four unreadable files is named exactly once; the sorted copy ignores the order
    // they were logged in.
    QCOMPARE(lines, (QStringList{cut, random, empty, fifo}));
    const QStringList reasons = told.reasons();
    // Reasons line up with told.lines() in logged order, so indices come from that list and not
    // from the sorted copy.
    QVERIFY2(reasons.value(told.lines().indexOf(cut)).startsWith(QStringLiteral("cut short")), qPrintable(reasons.join('|')));
    QVERIFY2(reasons.value(told.lines().indexOf(random)).startsWith(QStringLiteral("not an MP4")), qPrintable(reasons.join('|')));
    QCOMPARE(reasons.value(told.lines().indexOf(empty)), QStringLiteral("empty"));
    QCOMPARE(reasons.value(told.lines().indexOf(fifo)), QStringLiteral("not a plain file: a named pipe"));
    // Only the empty file is removed; cut, random and the pipe stay on disk.
    QVERIFY(!QFileInfo::exists(empty));
    QVERIFY(QFileInfo::exists(cut) && QFileInfo::exists(random) && QFileInfo::exists(fifo));
    const QStringList listed{QFileInfo(honest).fileName(), QFileInfo(cut).fileName(), QFileInfo(random).fileName()};
    // The pipe is not listed, and the empty file is gone, but the cut and random files still
    // appear beside the honest one.
    QCOMPARE(listedNames(), listed);

    // Shown again: the same list, nothing named again.
    m_delegate->setupVideo();
    QTRY_COMPARE_WITH_TIMEOUT(passes.count(), 2, 60000);
    // Still four lines after the second pass: a file already named is not named again.
    QCOMPARE(told.lines().size(), 4);
    QCOMPARE(listedNames(), listed);
}

QTEST_MAIN(tst_KLVideoRecordDelegate)
#include "tst_klvideorecorddelegate.moc"
