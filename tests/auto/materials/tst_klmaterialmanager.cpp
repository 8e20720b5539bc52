/*
 * Drives KLMaterialManager through its public calls while FakeMaterialSteps stands in for the
 * steps it starts: the address request, logged as "info", then "download", "unzip" and "trans". It
 * checks the states, signals, queue and files that follow. init gives each test a fresh temporary
 * app-data folder, deployment hosts and API base. The fakes write "start", "stop" and "wait" lines
 * into m_log, and a connection adds a "changed id:state" line for each onMaterialInfoChanged, so
 * one ordered log shows both sides. bring() walks a material into a chosen stage by answering the
 * fakes' steps in turn; the tests then make calls and compare the log, the started steps and the
 * stored record.
 */
#include "FakeMaterialSteps.h"
#include "KLMaterialAddress.h"
#include "KLMaterialManager.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "QTAVFrameManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The material manager's records, states and queue on fake steps the test makes report.
class tst_KLMaterialManager : public QObject
{
    Q_OBJECT

public:
    // Stages bring() can leave a material in. stateTable_data pairs each with the state it leaves:
    // Known is 0 and DownloadFailed is 6, while Downloading, UnpackingDownload and Converting all
    // show as 4.
    enum Setup
    {
        Known,
        Requesting,
        // The zip is already at zipPath before the request, so the address reply leads straight to
        // an unzip instead of a download.
        UnpackingZipOnDisk,
        // The address request failed, leaving state 3 with nothing running.
        RequestFailed,
        Downloading,
        UnpackingDownload,
        Converting,
        Complete,
        // The address is known but its download failed, leaving state 6 with nothing running.
        DownloadFailed
    };
    // Registering the enum gives rows readable names through QMetaEnum and lets Setup itself serve
    // as a QFETCH column type.
    Q_ENUM(Setup)

    enum Call
    {
        // The one manager call stateTable makes once the setup is reached; DoQueue calls
        // doQueueDownload and Lookup calls getMaterialInfo.
        Queue,
        Sync,
        Cancel,
        Remove,
        Clear,
        DoQueue,
        Lookup
    };
    Q_ENUM(Call)

private slots:
    void init();
    void cleanup();

    void diskRule();
    void stateTable_data();
    void stateTable();
    void oneStepAtATime();
    void queuedIdRemovedWhileWaiting_data();
    void queuedIdRemovedWhileWaiting();
    void syncDownloadOrder_data();
    void syncDownloadOrder();
    void replyWithoutPackageFailsRequest_data();
    void replyWithoutPackageFailsRequest();
    void packageAddress_data();
    void packageAddress();
    void packageInPlaceOnlyWhenComplete_data();
    void packageInPlaceOnlyWhenComplete();
    void stoppedWorkerWaitedForBeforeRestart();
    void removedDuringUnpackOnlyEmptiesSlot();
    void unzipCountRelayedAfterCancel();
    void clearDuringDownload();
    void restartFromInsideTheCancelReport();
    void restartFromInsideAnyCancelReportSurvives_data();
    void restartFromInsideAnyCancelReportSurvives();
    void posterCacheEmptied_data();
    void posterCacheEmptied();

private:
    void bring(int id, Setup setup);
    // Newest step the fakes started; callers use it only once a step is known to have started.
    FakeMaterialStep* last() const { return m_fakes->started.last(); }
    QStringList kindsSince(int from) const;
    // Builds a successful address reply; url defaults to a page on a deployment host, so rows vary
    // only zipUrl unless they pass url too.
    static QString reply(const QString& zipUrl,
                         const QString& url = QStringLiteral("https://dl.example/p/x/template.html"));
    static void writeFile(const QString& path, const QByteArray& bytes = "x");
    // Where the manager keeps a material's zip, e.g. <materialTempPath>/1.zip for id 1; bring
    // writes it there for the manager to find.
    QString zipPath(int id) const { return KLConfig::materialTempPath() + QStringLiteral("/%1.zip").arg(id); }
    // The page whose presence makes a stored record start at state 5, as diskRule and the
    // state-table lookups show.
    QString pagePath(int id) const { return KLConfig::materialPath() + QStringLiteral("/%1/template.html").arg(id); }

    // Holds the app-data folder KLConfig is pointed at, so every path the manager uses lies in a
    // folder removed after each test.
    std::unique_ptr<QTemporaryDir> m_dir;
    // One ordered log shared by the fakes' step lines and the change connection made in init.
    QStringList m_log;
    // Not owned: points at the fakes handed to m_manager, so it is only used while that manager
    // exists.
    FakeMaterialSteps* m_fakes = nullptr;
    // Made anew in init and destroyed first in cleanup, while the temporary folder still exists.
    std::unique_ptr<KLMaterialManager> m_manager;
};

// QtTest runs this before each test function and each data row, so no record, queue or log carries
// over between rows.
void tst_KLMaterialManager::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Set before the manager is made, so every material and temp path it derives lies in the fresh
    // folder.
    KLConfig::setAppDataPathOverride(m_dir->filePath(QStringLiteral("org/app")));
    // dl.example and fast.example are the only accepted download hosts; packageAddress relies on
    // both.
    KLDeployConfig::loadFromJson(
        QJsonObject{{QStringLiteral("downloadNodeHosts"), QJsonArray{"dl.example", "fast.example"}}});
    // api.example becomes the API host, whose package addresses packageAddress expects to pass
    // unswapped.
    KLHttpApi::setBaseUrl(QStringLiteral("https://api.example/"));
    m_log.clear();
    // The raw pointer is taken before ownership moves into the manager; it is the only way the
    // tests reach the fakes afterwards.
    auto fakes = std::make_unique<FakeMaterialSteps>(&m_log);
    m_fakes = fakes.get();
    m_manager = std::make_unique<KLMaterialManager>(std::move(fakes));
    // The state is read when the signal arrives, so each line records what the manager holds at
    // that moment, e.g. "changed 1:6" after a cancelled download.
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this, [this](int id) {
        m_log << QStringLiteral("changed %1:%2").arg(id).arg(m_manager->getMaterialInfo(id).state);
    });
}

void tst_KLMaterialManager::cleanup()
{
    // The manager and its fakes go before the path override is cleared and the folder removed.
    m_manager.reset();
    KLConfig::setAppDataPathOverride(QString());
    m_dir.reset();
}

QString tst_KLMaterialManager::reply(const QString& zipUrl, const QString& url)
{
    // fileName is where the record's name comes from; oneStepAtATime expects
    // "folder/Greetings.v2.zip" to give "Greetings".
    const QJsonObject data{{"url", url}, {"fileName", "folder/Greetings.v2.zip"}, {"zipUrl", zipUrl}};
    // status 1 marks a successful reply; replyWithoutPackageFailsRequest builds status 0 replies
    // for contrast.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"status", 1}, {"data", data}}).toJson());
}

void tst_KLMaterialManager::writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are made first, since material, temp and staging folders may not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failing QVERIFY here returns from this helper only; the test is marked failed but its next
    // line still runs.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QStringList tst_KLMaterialManager::kindsSince(int from) const
{
    QStringList kinds;
    // Lists the kinds of steps started from index from on; an entry that no longer points at a
    // step shows as "deleted" rather than being skipped.
    for (int i = from; i < m_fakes->started.size(); ++i)
        kinds << (m_fakes->started.at(i) ? m_fakes->started.at(i)->kind : QStringLiteral("deleted"));
    return kinds;
}

// Puts material id into a setup through the manager's own calls and the fakes' reports.
void tst_KLMaterialManager::bring(int id, Setup setup)
{
    const QString zip = QStringLiteral("https://dl.example/files/%1.zip").arg(id);
    switch (setup) {
    // A lookup only stores a record: state 0 unless the page is already on disk.
    case Known: m_manager->getMaterialInfo(id); return;
    case Requesting: m_manager->queueDownload(id); return;
    case RequestFailed:
        m_manager->queueDownload(id);
        // Failing the request leaves state 3 and nothing running.
        last()->fail();
        return;
    case UnpackingZipOnDisk:
        // The zip is written before the request, so the reply sends the manager to unzip rather
        // than download.
        writeFile(zipPath(id));
        m_manager->queueDownload(id);
        last()->succeed(reply(zip));
        QCOMPARE(last()->kind, QStringLiteral("unzip"));
        return;
    case Downloading:
    case UnpackingDownload:
    case Converting:
    case Complete:
    case DownloadFailed:
        // Downloading and every later stage share these first steps and return once their stage is
        // reached.
        m_manager->queueDownload(id);
        last()->succeed(reply(zip));
        QCOMPARE(last()->kind, QStringLiteral("download"));
        if (setup == Downloading)
            return;
        if (setup == DownloadFailed) {
            last()->fail();
            return;
        }
        // The zip is put in place before the download reports success, as a finished download
        // would leave it.
        writeFile(zipPath(id));
        last()->succeed();
        QCOMPARE(last()->kind, QStringLiteral("unzip"));
        if (setup == UnpackingDownload)
            return;
        // second is the unzip step's staging folder, ending in a slash; a page is written there
        // before the unzip reports success.
        writeFile(last()->second + QStringLiteral("template.html"));
        last()->succeed();
        QCOMPARE(last()->kind, QStringLiteral("trans"));
        if (setup == Converting)
            return;
        // Finishing the conversion leaves state 5 with the page in the material folder.
        last()->succeed();
        return;
    }
}

void tst_KLMaterialManager::diskRule()
{
    // Only the page in the material folder decides: with it, the first lookup stores state 5, the
    // id and both paths, with empty addresses and zero progress.
    writeFile(pagePath(7));
    KLMaterialInfo info = m_manager->getMaterialInfo(7);
    QCOMPARE(info.state, 5);
    QCOMPARE(info.materialId, 7);
    QCOMPARE(info.htmlPath, pagePath(7));
    QCOMPARE(info.zipPath, zipPath(7));
    QVERIFY(info.url.isEmpty() && info.downloadUrl.isEmpty() && info.name.isEmpty());
    QCOMPARE(info.progress, 0.0f);

    // A stored record is never compared with the disk again, either way.
    QVERIFY(QFile::remove(pagePath(7)));
    QCOMPARE(m_manager->getMaterialInfo(7).state, 5);
    // Without the page the lookup yields state 0 and materialId 0, and writing the page afterwards
    // changes nothing because a record is already stored.
    info = m_manager->getMaterialInfo(8);
    QCOMPARE(info.state, 0);
    QCOMPARE(info.materialId, 0);
    writeFile(pagePath(8));
    QCOMPARE(m_manager->getMaterialInfo(8).state, 0);
    // Lookups never emit onMaterialInfoChanged, so the log stays empty.
    QVERIFY(m_log.isEmpty());
}

void tst_KLMaterialManager::stateTable_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("state");           // afterwards; -1: no record
    QTest::addColumn<QStringList>("changes"); // onMaterialInfoChanged of the call, as "id:state"
    QTest::addColumn<QStringList>("started"); // steps the call started
    QTest::addColumn<bool>("stopped");        // the running step was stopped

    // Rows are named by their enum keys, e.g. "Downloading, Sync", so a failing row names its
    // setup and call.
    const auto row = [](Setup setup, Call call, int state, const QStringList& changes, const QStringList& started,
                        bool stopped) {
        const QString name = QStringLiteral("%1, %2")
                                 .arg(QMetaEnum::fromType<Setup>().valueToKey(setup))
                                 .arg(QMetaEnum::fromType<Call>().valueToKey(call));
        QTest::newRow(qPrintable(name)) << int(setup) << int(call) << state << changes << started << stopped;
    };
    const QStringList none;
    // queueDownload: only 0, 3 and 6 are queued; a running step keeps everything waiting.
    row(Known, Queue, 1, none, {"info"}, false);
    row(Requesting, Queue, 1, none, none, false);
    // Already unpacking, so queueing again leaves it running at 2 and starts nothing.
    row(UnpackingZipOnDisk, Queue, 2, none, none, false);
    row(RequestFailed, Queue, 1, none, {"info"}, false);
    row(Downloading, Queue, 4, none, none, false);
    row(UnpackingDownload, Queue, 4, none, none, false);
    row(Converting, Queue, 4, none, none, false);
    row(Complete, Queue, 5, none, none, false);
    // A failed package whose address is known skips the request: it shows 2, then its download
    // starts; no change line for 4 is expected.
    row(DownloadFailed, Queue, 4, {"1:2"}, {"download"}, false);
    // syncDownload: the running step fails first, then the material starts again.
    row(Known, Sync, 1, none, {"info"}, false);
    // The stopped request reports 3 first, then a new request starts at 1.
    row(Requesting, Sync, 1, {"1:3"}, {"info"}, true);
    // The zip is still on disk, so the restart goes from 6 through 2 straight to an unzip.
    row(UnpackingZipOnDisk, Sync, 2, {"1:6", "1:2"}, {"unzip"}, true);
    row(RequestFailed, Sync, 1, none, {"info"}, false);
    row(Downloading, Sync, 4, {"1:6", "1:2"}, {"download"}, true);
    // The zip bring wrote is still on disk, so unpacking and conversion both restart at the unzip,
    // ending at state 2.
    row(UnpackingDownload, Sync, 2, {"1:6", "1:2"}, {"unzip"}, true);
    row(Converting, Sync, 2, {"1:6", "1:2"}, {"unzip"}, true);
    row(Complete, Sync, 5, none, none, false);
    row(DownloadFailed, Sync, 4, {"1:2"}, {"download"}, false);
    // cancel: 3 for the address request, 6 for the other steps.
    row(Known, Cancel, 0, none, none, false);
    // Stopping the request records 3. RequestFailed and DownloadFailed have nothing running, so a
    // cancel leaves their 3 and 6 without a signal.
    row(Requesting, Cancel, 3, {"1:3"}, none, true);
    row(UnpackingZipOnDisk, Cancel, 6, {"1:6"}, none, true);
    row(RequestFailed, Cancel, 3, none, none, false);
    row(Downloading, Cancel, 6, {"1:6"}, none, true);
    row(UnpackingDownload, Cancel, 6, {"1:6"}, none, true);
    row(Converting, Cancel, 6, {"1:6"}, none, true);
    row(Complete, Cancel, 5, none, none, false);
    row(DownloadFailed, Cancel, 6, none, none, false);
    // remove: the record goes, the step runs on.
    for (Setup setup : {Known, Requesting, UnpackingZipOnDisk, RequestFailed, Downloading, UnpackingDownload,
                        Converting, Complete, DownloadFailed})
        row(setup, Remove, -1, none, none, false);
    // clear: cancel, then every record goes.
    row(Known, Clear, -1, none, none, false);
    row(Requesting, Clear, -1, {"1:3"}, none, true);
    row(UnpackingZipOnDisk, Clear, -1, {"1:6"}, none, true);
    row(RequestFailed, Clear, -1, none, none, false);
    row(Downloading, Clear, -1, {"1:6"}, none, true);
    row(UnpackingDownload, Clear, -1, {"1:6"}, none, true);
    row(Converting, Clear, -1, {"1:6"}, none, true);
    row(Complete, Clear, -1, none, none, false);
    row(DownloadFailed, Clear, -1, none, none, false);
    // doQueueDownload with an empty queue and getMaterialInfo of a stored record change nothing.
    const QList<QPair<Setup, int>> states{{Known, 0},         {Requesting, 1},  {UnpackingZipOnDisk, 2},
                                          {RequestFailed, 3}, {Downloading, 4}, {UnpackingDownload, 4},
                                          {Converting, 4},    {Complete, 5},    {DownloadFailed, 6}};
    for (const auto& each : states) {
        row(each.first, DoQueue, each.second, none, none, false);
        row(each.first, Lookup, each.second, none, none, false);
    }
}

void tst_KLMaterialManager::stateTable()
{
    QFETCH(int, setup);
    QFETCH(int, call);
    QFETCH(int, state);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, started);
    QFETCH(bool, stopped);

    // Material 1 is walked to the setup. Its still-running step is kept in a QPointer, which
    // empties if the step is deleted.
    bring(1, Setup(setup));
    QPointer<FakeMaterialStep> running = m_fakes->started.isEmpty() ? nullptr : last();
    // Steps counted before the call, so started covers only what the call itself began.
    const int before = m_fakes->started.size();
    m_log.clear();
    // Spies are made after the setup, so only the call's own removal or clear counts.
    QSignalSpy removed(m_manager.get(), &KLMaterialManager::onMaterialRemoved);
    QSignalSpy cleared(m_manager.get(), &KLMaterialManager::onMaterialClear);

    switch (Call(call)) {
    case Queue: m_manager->queueDownload(1); break;
    case Sync: m_manager->syncDownload(1); break;
    case Cancel: m_manager->cancel(); break;
    case Remove: m_manager->remove(1); break;
    case Clear: m_manager->clear(); break;
    case DoQueue: m_manager->doQueueDownload(); break;
    case Lookup: m_manager->getMaterialInfo(1); break;
    }

    QStringList seen;
    // Only change lines count here; mid(8) strips "changed " to leave "id:state".
    for (const QString& line : qAsConst(m_log)) {
        if (line.startsWith(QStringLiteral("changed ")))
            seen << line.mid(8);
    }
    QCOMPARE(seen, changes);
    QCOMPARE(kindsSince(before), started);
    // A step deleted since the setup counts as not stopped.
    QCOMPARE(bool(running && running->stopped), stopped);
    QCOMPARE(removed.count(), call == Remove ? 1 : 0);
    QCOMPARE(cleared.count(), call == Clear ? 1 : 0);
    // Only material 1 is involved, so no row leaves an id waiting.
    QVERIFY(m_manager->queuedIds().isEmpty());
    if (state < 0) {
        // No record: a lookup stores a new one, by the disk rule.
        const bool inPlace = QFileInfo::exists(pagePath(1));
        QCOMPARE(inPlace, setup == Complete);
        const KLMaterialInfo info = m_manager->getMaterialInfo(1);
        QCOMPARE(info.state, inPlace ? 5 : 0);
        QCOMPARE(info.materialId, inPlace ? 1 : 0);
        // The old record's download address does not survive into the new one.
        QVERIFY(info.downloadUrl.isEmpty());
    } else {
        QCOMPARE(m_manager->getMaterialInfo(1).state, state);
    }
}

void tst_KLMaterialManager::oneStepAtATime()
{
    // The first queued id starts at once, so only 2 and 3 wait.
    m_manager->queueDownload(1);
    m_manager->queueDownload(2);
    m_manager->queueDownload(3);
    m_manager->queueDownload(2); // already queued: appended once
    QCOMPARE(m_manager->queuedIds(), (QList<int>{2, 3}));
    QCOMPARE(kindsSince(0), QStringList{"info"});

    // The reply's address starts the download of 1 and names the record from fileName.
    last()->succeed(reply("https://dl.example/files/1.zip"));
    QCOMPARE(kindsSince(0), (QStringList{"info", "download"}));
    QCOMPARE(m_manager->getMaterialInfo(1).name, QStringLiteral("Greetings"));
    // Progress is the record's, with a signal each time.
    m_log.clear();
    last()->progress(0.25f);
    QCOMPARE(m_manager->getMaterialInfo(1).progress, 0.25f);
    QCOMPARE(m_log, QStringList{"changed 1:4"});

    // A failed download still lets the next one start.
    last()->fail();
    // The failed download records 6, and the next queued id, 2, starts its request.
    QCOMPARE(m_manager->getMaterialInfo(1).state, 6);
    QCOMPARE(last()->kind, QStringLiteral("info"));
    QCOMPARE(last()->materialId(), 2);
    QCOMPARE(m_manager->queuedIds(), QList<int>{3});
    // The failed request records 3 and the queue moves to 3, leaving it empty: four steps in all,
    // three requests and one download.
    last()->fail();
    QCOMPARE(m_manager->getMaterialInfo(2).state, 3);
    QCOMPARE(last()->materialId(), 3);
    QVERIFY(m_manager->queuedIds().isEmpty());
    QCOMPARE(m_fakes->started.size(), 4);
}

void tst_KLMaterialManager::queuedIdRemovedWhileWaiting_data()
{
    // onDisk writes 2's page before 2 is removed and looked up again; afterFailure is the log once
    // 1's download fails.
    QTest::addColumn<bool>("onDisk");
    QTest::addColumn<QStringList>("afterFailure");
    // Removed and looked up again while its package lies on disk: complete, so nothing starts and the
    // queue waits for the next call.
    QTest::newRow("package on disk") << true << QStringList{"changed 1:6"};
    // Without the page, 2 is still incomplete, so its request starts.
    QTest::newRow("nothing on disk") << false << QStringList{"changed 1:6", "start info 2"};
}

void tst_KLMaterialManager::queuedIdRemovedWhileWaiting()
{
    QFETCH(bool, onDisk);
    QFETCH(QStringList, afterFailure);
    // 1 is downloading, so 2 and 3 only wait in the queue.
    bring(1, Downloading);
    m_manager->queueDownload(2);
    m_manager->queueDownload(3);
    if (onDisk)
        writeFile(pagePath(2));
    // Removing 2 drops its record but not its place in the queue; the lookup then stores a new
    // record, 5 or 0 depending on the page.
    m_manager->remove(2);
    m_manager->getMaterialInfo(2);
    QCOMPARE(m_manager->queuedIds(), (QList<int>{2, 3}));
    m_log.clear();
    // The failure pops 2 off the queue whether or not it starts.
    last()->fail();
    QCOMPARE(m_log, afterFailure);
    QCOMPARE(m_manager->getMaterialInfo(2).state, onDisk ? 5 : 1);
    QCOMPARE(m_manager->queuedIds(), QList<int>{3});
    if (onDisk) {
        // Queueing the complete 2 adds nothing, yet the call moves the queue on and starts 3's
        // request.
        m_manager->queueDownload(2);
        QCOMPARE(last()->kind, QStringLiteral("info"));
        QCOMPARE(last()->materialId(), 3);
    }
}

void tst_KLMaterialManager::syncDownloadOrder_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<QStringList>("expected");
    // The running download is stopped and reported before the target starts, and the waiting 3 is
    // dropped.
    QTest::newRow("another material downloading") << 2 << QStringList{"stop download 1", "changed 1:6", "start info 2"};
    // The same material already has its address, so it goes from 6 to 2 and straight into a
    // download.
    QTest::newRow("the same material downloading")
        << 1 << QStringList{"stop download 1", "changed 1:6", "changed 1:2", "start download 1"};
}

void tst_KLMaterialManager::syncDownloadOrder()
{
    QFETCH(int, target);
    QFETCH(QStringList, expected);
    bring(1, Downloading);
    m_manager->queueDownload(3);
    m_log.clear();
    m_manager->syncDownload(target);
    QCOMPARE(m_log, expected);
    // In both rows, syncDownload leaves nothing queued.
    QVERIFY(m_manager->queuedIds().isEmpty());
}

void tst_KLMaterialManager::replyWithoutPackageFailsRequest_data()
{
    QTest::addColumn<QString>("text");
    // Wraps the given data in a status 0 envelope with a message.
    const auto envelope = [](const QJsonValue& data) {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{"status", 0}, {"msg", "no such courseware"}, {"data", data}}).toJson());
    };
    QTest::newRow("error reply, data null") << envelope(QJsonValue::Null);
    QTest::newRow("error reply, no data") << QStringLiteral(R"({"status":0,"msg":"forbidden"})");
    QTest::newRow("data a text") << envelope(QStringLiteral("https://dl.example/a.zip"));
    QTest::newRow("data without addresses") << envelope(QJsonObject{{"fileName", "a.zip"}});
    // The rows from here on are well-formed status 1 replies whose only address is refused: not
    // https, not a deployment host, or not a web address.
    QTest::newRow("zipUrl over http") << reply("http://dl.example/files/1.zip");
    QTest::newRow("zipUrl on a foreign host") << reply("https://evil.example/files/1.zip");
    QTest::newRow("zipUrl a local file") << reply("file:///etc/passwd");
    // With zipUrl empty the address would come from url, whose host is not a deployment host.
    QTest::newRow("url on a foreign host") << reply(QString(), "https://evil.example/p/x/template.html");
}

void tst_KLMaterialManager::replyWithoutPackageFailsRequest()
{
    QFETCH(QString, text);
    // 2 waits behind 1, so the test can see the queue move on after the failure.
    m_manager->queueDownload(1);
    m_manager->queueDownload(2);
    m_log.clear();
    last()->succeed(text);
    // Each reply ends as a failed request, state 3, with no download address stored.
    QCOMPARE(m_manager->getMaterialInfo(1).state, 3);
    QVERIFY(m_manager->getMaterialInfo(1).downloadUrl.isEmpty());
    // Nothing is downloaded; the next material starts.
    QCOMPARE(m_log, (QStringList{"changed 1:3", "start info 2"}));
}

void tst_KLMaterialManager::packageAddress_data()
{
    QTest::addColumn<QString>("zipUrl");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("acceUrl");
    QTest::addColumn<QString>("expected");
    // The address has a port, so the rows can show that a host swap keeps it.
    const QString first = QStringLiteral("https://dl.example:8443/files/a.zip");
    QTest::newRow("zipUrl, no acceUrl") << first << ""
                                        << "" << first;
    // When acceUrl is a deployment host, only the host part is swapped; port and path stay.
    QTest::newRow("zipUrl, acceUrl another node") << first << ""
                                                  << "fast.example"
                                                  << "https://fast.example:8443/files/a.zip";
    // An address on the API host is accepted as given and never swapped to acceUrl.
    QTest::newRow("zipUrl on the api host, acceUrl set") << "https://api.example/files/a.zip"
                                                         << ""
                                                         << "fast.example"
                                                         << "https://api.example/files/a.zip";
    QTest::newRow("zipUrl, acceUrl not a node") << first << ""
                                                << "evil.example" << first;
    // The swap is not a text replacement: dl.example inside the path stays as it is.
    QTest::newRow("host only inside the path is kept") << "https://fast.example/dl.example/a.zip"
                                                       << ""
                                                       << "fast.example"
                                                       << "https://fast.example/dl.example/a.zip";
    // With only url, its last segment is dropped and .zip is put on the folder:
    // .../p/a/b/template.html gives .../p/a/b.zip.
    QTest::newRow("url only") << ""
                              << "https://dl.example/p/a/b/template.html"
                              << ""
                              << "https://dl.example/p/a/b.zip";
    QTest::newRow("neither") << ""
                             << ""
                             << ""
                             << "";
    // A url with no slash has no folder, so there is no address.
    QTest::newRow("url without slash") << ""
                                       << "template"
                                       << ""
                                       << "";
    // Plain http is refused, giving an empty address.
    QTest::newRow("http zipUrl") << "http://dl.example/a.zip"
                                 << ""
                                 << ""
                                 << "";
    // An address carrying a user name and password is refused.
    QTest::newRow("user info in zipUrl") << "https://me:pw@dl.example/a.zip"
                                         << ""
                                         << ""
                                         << "";
    // A host that merely begins with dl.example is not an accepted host.
    QTest::newRow("foreign host") << "https://dl.example.evil.example/a.zip"
                                  << ""
                                  << ""
                                  << "";
    // acceUrl must be a bare host name; with a scheme it matches no host, so zipUrl is kept.
    QTest::newRow("acceUrl with a scheme is not a node") << first << ""
                                                         << "https://fast.example" << first;
}

void tst_KLMaterialManager::packageAddress()
{
    QFETCH(QString, zipUrl);
    QFETCH(QString, url);
    QFETCH(QString, acceUrl);
    QFETCH(QString, expected);
    // The explicit form takes acceUrl, the accepted hosts and the API host as arguments.
    QCOMPARE(KLMaterialAddress::resolve(zipUrl, url, acceUrl, {"dl.example", "fast.example"}, "api.example"), expected);
    // The same through the settings: "acceUrl" of config.ini and the hosts of the deployment.
    KLConfig::setIniValue(QStringLiteral("acceUrl"), acceUrl);
    QCOMPARE(KLMaterialAddress::resolve(zipUrl, url), expected);
}

void tst_KLMaterialManager::packageInPlaceOnlyWhenComplete_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("end"); // "cancel", "fail" or "succeed" of the running step
    QTest::addColumn<int>("state");
    // Every end except a finished conversion must leave 6 and the material folder as it was.
    QTest::newRow("unpacking cancelled") << int(UnpackingDownload) << "cancel" << 6;
    QTest::newRow("unpacking failed") << int(UnpackingDownload) << "fail" << 6;
    QTest::newRow("conversion cancelled") << int(Converting) << "cancel" << 6;
    QTest::newRow("conversion failed") << int(Converting) << "fail" << 6;
    QTest::newRow("conversion finished") << int(Converting) << "succeed" << 5;
}

void tst_KLMaterialManager::packageInPlaceOnlyWhenComplete()
{
    QFETCH(int, setup);
    QFETCH(QString, end);
    QFETCH(int, state);
    // A file already in the material folder, which every outcome must leave in place.
    writeFile(KLConfig::materialPath() + QStringLiteral("/1/keep.txt"), "mine");
    bring(1, Setup(setup));
    if (setup == UnpackingDownload) {
        // The unpacker writes into a staging folder, never into the material folder.
        QVERIFY(!last()->second.startsWith(KLConfig::materialPath()));
        // Files an unzip would produce, written into its staging folder.
        writeFile(last()->second + QStringLiteral("template.html"));
        writeFile(last()->second + QStringLiteral("data/pres/a.mp4"));
    } else {
        // first is the folder the conversion works in; a file put there must reach the material
        // folder only on success.
        writeFile(last()->first + QStringLiteral("/data/pres/a.mp3"));
    }
    if (end == QLatin1String("cancel"))
        m_manager->cancel();
    else if (end == QLatin1String("fail"))
        last()->fail();
    else
        last()->succeed();
    QCOMPARE(m_manager->getMaterialInfo(1).state, state);
    // The page and the converted file appear in the material folder only when the material
    // completes.
    QCOMPARE(QFileInfo::exists(pagePath(1)), state == 5);
    QCOMPARE(QFileInfo::exists(KLConfig::materialPath() + QStringLiteral("/1/data/pres/a.mp3")), state == 5);
    QVERIFY(QFileInfo::exists(KLConfig::materialPath() + QStringLiteral("/1/keep.txt")));
    // What a later run sees on disk.
    KLMaterialManager fresh(std::make_unique<FakeMaterialSteps>(&m_log));
    // A new manager judges only by the disk: the page gives 5, anything else 0.
    QCOMPARE(fresh.getMaterialInfo(1).state, state == 5 ? 5 : 0);
}

void tst_KLMaterialManager::stoppedWorkerWaitedForBeforeRestart()
{
    // With threadsLinger set on the fakes, the restart logs a wait on the stopped unzip of 1
    // before it starts a new one.
    m_fakes->threadsLinger = true;
    bring(1, UnpackingDownload);
    m_manager->cancel();
    QCOMPARE(m_manager->getMaterialInfo(1).state, 6);
    m_log.clear();
    m_manager->syncDownload(1);
    QCOMPARE(m_log, (QStringList{"changed 1:2", "wait unzip 1", "start unzip 1"}));

    // A worker of another package is not waited for.
    writeFile(last()->second + QStringLiteral("template.html"));
    // 1's unzip finishes and its conversion starts, which the cancel then stops.
    last()->succeed();
    m_manager->cancel();
    m_log.clear();
    bring(2, UnpackingDownload);
    QVERIFY(!m_log.join(' ').contains(QStringLiteral("wait")));
}

void tst_KLMaterialManager::removedDuringUnpackOnlyEmptiesSlot()
{
    bring(1, UnpackingDownload);
    m_manager->queueDownload(2);
    QSignalSpy removed(m_manager.get(), &KLMaterialManager::onMaterialRemoved);
    // Removing the unpacking material emits onMaterialRemoved once; a second remove of the now
    // absent id emits nothing.
    m_manager->remove(1);
    QCOMPARE(removed.count(), 1);
    m_manager->remove(1);
    QCOMPARE(removed.count(), 1);
    m_log.clear();
    writeFile(last()->second + QStringLiteral("template.html"));
    // The unzip still reports success, but with its slot emptied nothing follows: no change line,
    // no conversion and no next request.
    last()->succeed();
    QVERIFY(m_log.isEmpty());
    // 2 stays queued until a later call moves the queue.
    QCOMPARE(m_manager->queuedIds(), QList<int>{2});
    // 9 is appended behind 2, and the call starts the head of the queue, 2.
    m_manager->queueDownload(9);
    QCOMPARE(last()->kind, QStringLiteral("info"));
    QCOMPARE(last()->materialId(), 2);
}

void tst_KLMaterialManager::unzipCountRelayedAfterCancel()
{
    // The step must outlive the cancel so it can still report afterwards.
    m_fakes->threadsLinger = true;
    bring(1, UnpackingDownload);
    QPointer<FakeMaterialStep> unzip = last();
    QSignalSpy counts(m_manager.get(), &KLMaterialManager::onMaterialUnzip);
    // Counts from before and after the cancel both reach onMaterialUnzip.
    unzip->count(1);
    m_manager->cancel();
    QVERIFY(unzip);
    unzip->count(2);
    unzip->succeed(); // a late report reaches nobody
    QCOMPARE(counts.count(), 2);
    // The second emission carries material 1 and the count 2.
    QCOMPARE(counts.at(1), (QVariantList{1, 2}));
    QCOMPARE(m_manager->getMaterialInfo(1).state, 6);
}

void tst_KLMaterialManager::clearDuringDownload()
{
    bring(1, Downloading);
    QStringList order;
    // A local list shows the order of this test's own signals; the connection ends when cleanup
    // destroys the manager.
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this, [&order, this](int id) {
        order << QStringLiteral("changed %1:%2").arg(id).arg(m_manager->getMaterialInfo(id).state);
    });
    connect(m_manager.get(), &KLMaterialManager::onMaterialClear, this, [&order] { order << QStringLiteral("clear"); });
    m_manager->clear();
    // The cancel's report for 1 comes before onMaterialClear.
    QCOMPARE(order, (QStringList{"changed 1:6", "clear"}));
    // The record went with the clear; with no page on disk, the lookup yields materialId 0.
    QCOMPARE(m_manager->getMaterialInfo(1).materialId, 0);
}

// A receiver that answers a cancelled material's failure by starting another package (the entry
// controller moving to the next lesson) finds the stopped step gone from its slot already: the failure is
// reported once, the step stopped once, and the new start is the one running step, whose reports count.
void tst_KLMaterialManager::restartFromInsideTheCancelReport()
{
    bring(1, Downloading);
    // The flag and the id check make the receiver restart only once, on the first report about 1.
    bool restarted = false;
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this, [&](int id) {
        if (id == 1 && !restarted) {
            restarted = true;
            m_manager->syncDownload(2);
        }
    });
    m_log.clear();
    m_manager->cancel();
    // One stop, one failure report and one new request, in that order.
    QCOMPARE(m_log, (QStringList{"stop download 1", "changed 1:6", "start info 2"}));
    QCOMPARE(m_manager->getMaterialInfo(2).state, 1);
    // The new request's reply is acted on: 2 moves to its download, state 4.
    last()->succeed(reply(QStringLiteral("https://dl.example/files/2.zip")));
    QCOMPARE(last()->kind, QStringLiteral("download"));
    QCOMPARE(last()->materialId(), 2);
    QCOMPARE(m_manager->getMaterialInfo(2).state, 4);
}

// Whatever step the cancel stops, a package started again from inside its failure report (one whose
// address is still to be asked, or a failed one whose address is known, which goes straight to its download)
// is the running step once the cancel returns, and a package queued behind it there keeps its place: the
// cancel neither stops the one nor drops the other from the queue.
void tst_KLMaterialManager::restartFromInsideAnyCancelReportSurvives_data()
{
    // The columns hold Setup values directly, which Q_ENUM allows as test data.
    QTest::addColumn<Setup>("running");
    QTest::addColumn<Setup>("restarted");
    QTest::addColumn<QString>("restartedKind");
    const QList<QPair<Setup, QString>> steps{{Requesting, QStringLiteral("address request")},
                                             {Downloading, QStringLiteral("download")},
                                             {UnpackingDownload, QStringLiteral("unpacking")},
                                             {Converting, QStringLiteral("conversion")}};
    for (const auto& step : steps) {
        // Known leaves 2 needing its address, so the restart asks for it.
        QTest::addRow("%s cancelled, a new package started", qPrintable(step.second))
            << step.first << Known << QStringLiteral("info");
        // DownloadFailed leaves 2 at 6 with its address known, so the restart goes straight to a
        // download.
        QTest::addRow("%s cancelled, a failed package started again", qPrintable(step.second))
            << step.first << DownloadFailed << QStringLiteral("download");
    }
}

void tst_KLMaterialManager::restartFromInsideAnyCancelReportSurvives()
{
    QFETCH(Setup, running);
    QFETCH(Setup, restarted);
    QFETCH(QString, restartedKind);
    // 3 gets a record and 2 its chosen stage; 1 is started last, so it is the step the cancel
    // stops.
    bring(3, Known);
    bring(2, restarted);
    bring(1, running);
    bool inReport = false;
    int stateInReport = -1;
    // On the first report about 1, the receiver restarts 2, notes 2's state at that moment and
    // queues 3 behind it.
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this, [&](int id) {
        if (id == 1 && !inReport) {
            inReport = true;
            m_manager->syncDownload(2);
            stateInReport = m_manager->getMaterialInfo(2).state;
            // The next lesson's package waits behind it.
            m_manager->queueDownload(3);
        }
    });
    const int before = m_fakes->started.size();
    m_log.clear();
    m_manager->cancel();
    QVERIFY(inReport);
    // The cancel starts nothing of its own: the only new step is the one restarted for 2.
    QCOMPARE(kindsSince(before), QStringList{restartedKind});
    QCOMPARE(last()->materialId(), 2);
    // 2's state is still the one seen inside the report, so the cancel left it alone.
    QCOMPARE(m_manager->getMaterialInfo(2).state, stateInReport);
    // No stop line may end in " 2"; the failing line is printed.
    for (const QString& line : qAsConst(m_log))
        QVERIFY2(!line.startsWith(QStringLiteral("stop")) || !line.endsWith(QStringLiteral(" 2")), qPrintable(line));
    // The cancelled material records 3 if its request was stopped, otherwise 6.
    QCOMPARE(m_manager->getMaterialInfo(1).state, running == Requesting ? 3 : 6);
    // The restarted step's own reports count.
    if (restartedKind == QLatin1String("info")) {
        last()->succeed(reply(QStringLiteral("https://dl.example/files/2.zip")));
        QCOMPARE(last()->kind, QStringLiteral("download"));
    }
    QCOMPARE(last()->materialId(), 2);
    // Failing 2's download records 6, and the queue starts 3's request.
    last()->fail();
    QCOMPARE(m_manager->getMaterialInfo(2).state, 6);
    // The queue moves on to the package that waited.
    QCOMPARE(last()->materialId(), 3);
    QCOMPARE(last()->kind, QStringLiteral("info"));
}

void tst_KLMaterialManager::posterCacheEmptied_data()
{
    QTest::addColumn<Call>("call");
    QTest::newRow("remove") << Remove;
    QTest::newRow("clear") << Clear;
}

void tst_KLMaterialManager::posterCacheEmptied()
{
    QFETCH(Call, call);
    // One shared instance, so the test empties it at the end.
    QTAVFrameManager* posters = QTAVFrameManager::instance();
    const QString video = m_dir->filePath(QStringLiteral("org/app/pkg/data/pres/clip.mp4"));
    // posterPath gives where a video's poster lies on disk; a file is put there.
    const QString onDisk = QTAVFrameManager::posterPath(video);
    writeFile(onDisk);
    // A capture's report is cached as reported, so a cached answer shows by its path.
    const QString reported = m_dir->filePath(QStringLiteral("reported.png"));
    posters->onQImageCaptured(video, reported);
    QSignalSpy answers(posters, &QTAVFrameManager::onCaptureFrame);
    posters->captureFrame(video);
    QCOMPARE(answers.count(), 1);
    // Argument 1 of onCaptureFrame is the poster path; this first answer comes from the cache.
    QCOMPARE(answers.takeFirst().at(1).toString(), reported);

    // A record for 9 is stored so remove and clear have one to drop.
    m_manager->getMaterialInfo(9);
    if (call == Remove)
        m_manager->remove(9);
    else
        m_manager->clear();
    // Asked again, the poster is looked up afresh: the one on disk beside the video.
    posters->captureFrame(video);
    // takeFirst emptied the spy, so a count of 1 means exactly one new answer.
    QCOMPARE(answers.count(), 1);
    QCOMPARE(answers.first().at(1).toString(), onDisk);
    // Emptying the shared cache keeps this row from affecting the next.
    posters->clear();
}

QTEST_GUILESS_MAIN(tst_KLMaterialManager)
#include "tst_klmaterialmanager.moc"
