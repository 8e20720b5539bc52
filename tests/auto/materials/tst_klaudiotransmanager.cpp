/*
 * Tests the audio extraction worker and its queue manager. Each worker runs either the real ffmpeg
 * or a shell script placed in its own folder under m_tools, and the folder is picked through
 * KLAudioTransThread::setToolFolder. Worker tests start a KLAudioTransThread, wait for its
 * destroyed signal, then count which of the complete, failed and cancel signals fired and check
 * what stands at the .mp3 path. Manager tests record the order of start, failure, completion and
 * size reports across a queue and check its size before and after cancels. cleanup resets the tool
 * folder and the media judge's allowed hook after each test function, so one function's tool or
 * hook does not carry into the next.
 */
#include "KLAudioTransManager.h"

#include "KLAudioTransThread.h"
#include "KLMediaInput.h"

#include "../courseware/playersupport/PlayerFixtures.h"
#include "../../support/CostlyMedia.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Stand-ins for the ffmpeg tool: shell scripts that end the ways a tool can. The output file is the last
// argument.
const char* const kLastArgument = "for a; do out=\"$a\"; done\n";

// Builds the script text for one tool kind: the shared loop leaves the last argument in $out, then
// the kind's ending is appended. A kind not named here gets only the loop and writes no output;
// useTool never passes "real" or "missing" here.
QString toolScript(const QString& kind)
{
    QString body = QStringLiteral("#!/bin/sh\n") + kLastArgument;
    // "killed by a signal" ends with kill -9 on the shell's own pid, so the process dies by
    // SIGKILL after leaving partial output. "writes then hangs" writes 'some bytes' (10 bytes, the
    // size the tests wait for) and then execs sleep in place of the shell, so killing the tool's
    // process stops the sleep itself. "leaves a mark" touches "$out.ran", so for v.mp3 the marker
    // v.mp3.ran shows that the tool ran at all.
    if (kind == "exit 1")
        body += "printf 'partial' > \"$out\"\nexit 1\n";
    else if (kind == "exit 0 without output")
        body += "exit 0\n";
    else if (kind == "exit 0 with an empty output")
        body += ": > \"$out\"\nexit 0\n";
    else if (kind == "killed by a signal")
        body += "printf 'partial' > \"$out\"\nkill -9 $$\n";
    else if (kind == "writes then hangs")
        body += "printf 'some bytes' > \"$out\"\nexec sleep 600\n";
    else if (kind == "leaves a mark")
        body += "touch \"$out.ran\"\nexit 0\n";
    return body;
}

} // namespace

// Both temporary folders live for the whole run, so clips made by goodVideo and tools made by
// useTool are reused across test functions and data rows rather than rebuilt for each.
class tst_KLAudioTransManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void audioPathIsBesideTheVideo_data();
    void audioPathIsBesideTheVideo();
    void threadReport_data();
    void threadReport();
    void threadRefusesListsPosingAsVideos_data();
    void threadRefusesListsPosingAsVideos();
    void threadCancelledBeforeItRuns();
    void threadRefusesVideosCostlyToOpen_data();
    void threadRefusesVideosCostlyToOpen();
    void fileSwappedAfterTheJudgementIsNotRead();
    void audioNameTaken_data();
    void audioNameTaken();
    void threadCancelledWhileTheToolRuns();
    void appendKeepsEachPathOnce();
    void queueMovesOnThroughFailureAndSuccess();
    void nextStartsBeforeTheCompletionIsReported();
    void cancelKeepsTheQueue();
    void destroyedWhileWorking();

private:
    void useTool(const QString& kind);
    QString goodVideo(const QString& name);

    QTemporaryDir m_dir;
    QTemporaryDir m_tools;
};

void tst_KLAudioTransManager::initTestCase()
{
    // Skipping in initTestCase skips every test function, including those that use only script
    // tools.
    if (!hasFfmpeg())
        QSKIP("the ffmpeg command is the tool under the queue");
    QVERIFY(m_dir.isValid() && m_tools.isValid());
}

void tst_KLAudioTransManager::cleanup()
{
    // Runs after each test function, so a tool folder or hook set by one function never reaches
    // the next.
    KLAudioTransThread::setToolFolder(QString());
    KLMediaInput::setAllowedHook(nullptr);
}

void tst_KLAudioTransManager::useTool(const QString& kind)
{
    // Each kind gets its own folder, with spaces turned into underscores: "exit 1" becomes
    // m_tools/exit_1. That folder holds a file named ffmpeg, so choosing the folder chooses the
    // tool.
    const QString folder = m_tools.filePath(QString(kind).replace(' ', '_'));
    QDir().mkpath(folder);
    const QString tool = folder + "/ffmpeg";
    // The exists check builds each tool once and reuses it in later rows. "missing" leaves its
    // folder empty, so no tool named ffmpeg stands there.
    if (!QFileInfo::exists(tool) && kind != "missing") {
        // Links the ffmpeg found on the search path into the folder under the same name.
        if (kind == "real")
            QVERIFY(QFile::link(QStandardPaths::findExecutable("ffmpeg"), tool));
        else {
            QVERIFY(writeFile(tool, toolScript(kind).toUtf8()));
            // Owner read, write and execute: without the execute bit the script could not be run
            // as the tool.
            QVERIFY(QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
    }
    // Set even for "missing", so the worker looks in the empty folder.
    KLAudioTransThread::setToolFolder(folder);
}

QString tst_KLAudioTransManager::goodVideo(const QString& name)
{
    const QString path = m_dir.filePath(name);
    // Made only when absent, so every row asking for "v.mp4" shares one clip.
    if (!QFileInfo::exists(path))
        makeClip(path, ClipRecipe());
    return path;
}

void tst_KLAudioTransManager::audioPathIsBesideTheVideo_data()
{
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("audio");
    // The expected audio path is the video's folder, the name up to its first dot, and ".mp3":
    // "intro.part1.mp4" gives "intro.mp3", and a name with no dot just gains ".mp3".
    QTest::newRow("plain") << "/p/data/pres/v.mp4"
                           << "/p/data/pres/v.mp3";
    QTest::newRow("dots in the name") << "/p/intro.part1.mp4"
                                      << "/p/intro.mp3";
    QTest::newRow("no extension") << "/p/clip"
                                  << "/p/clip.mp3";
}

void tst_KLAudioTransManager::audioPathIsBesideTheVideo()
{
    QFETCH(QString, video);
    QFETCH(QString, audio);
    // Never started, so it is deleted here by hand; the started workers in later tests delete
    // themselves.
    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QCOMPARE(worker->getVideoPath(), video);
    QCOMPARE(worker->getAudioPath(), audio);
    delete worker;
}

void tst_KLAudioTransManager::threadReport_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("complete");

    QTest::newRow("ffmpeg on a video") << "real"
                                       << "video" << true;
    QTest::newRow("ffmpeg on random bytes") << "real"
                                            << "garbage" << false;
    // Expects completion, so a file named .mp4 but holding an MPEG-TS stream is still extracted.
    QTest::newRow("ffmpeg on an mpeg-ts named .mp4") << "real"
                                                     << "mpeg-ts" << true;
    QTest::newRow("tool exits 1 after writing") << "exit 1"
                                                << "video" << false;
    QTest::newRow("tool exits 0 without output") << "exit 0 without output"
                                                 << "video" << false;
    QTest::newRow("tool exits 0 with an empty output") << "exit 0 with an empty output"
                                                       << "video" << false;
    QTest::newRow("tool killed by a signal") << "killed by a signal"
                                             << "video" << false;
    QTest::newRow("no tool") << "missing"
                             << "video" << false;
}

void tst_KLAudioTransManager::threadReport()
{
    QFETCH(QString, tool);
    QFETCH(QString, input);
    QFETCH(bool, complete);

    useTool(tool);
    // The good clip is made even for the garbage and mpeg-ts rows, which then point video at their
    // own file.
    QString video = goodVideo("v.mp4");
    if (input == "garbage") {
        video = m_dir.filePath("garbage.mp4");
        // 50000 repeated bytes with no container structure, which ffmpeg cannot extract from.
        QVERIFY(writeFile(video, QByteArray(50000, '\x42')));
    } else if (input == "mpeg-ts") {
        video = m_dir.filePath("stream.mp4");
        ClipRecipe recipe;
        recipe.container = QStringLiteral("mpegts");
        QVERIFY(QFileInfo::exists(video) || makeClip(video, recipe));
    }
    // Derives the audio path by the same first-dot rule the first test checks, e.g. stream.mp4
    // gives stream.mp3.
    const QString audio = QFileInfo(video).absolutePath() + "/" + QFileInfo(video).baseName() + ".mp3";
    // A stale file from an earlier run never counts as this run's output.
    QVERIFY(writeFile(audio, "stale"));

    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    // The spies are attached before start so that no report from the worker thread is missed.
    QSignalSpy completed(worker, &KLAudioTransThread::onTransComplete);
    QSignalSpy failed(worker, &KLAudioTransThread::onTransFailed);
    QSignalSpy cancelled(worker, &KLAudioTransThread::onTransCancel);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    worker->start();
    QVERIFY(destroyed.wait(60000)); // it deletes itself once done
    QCOMPARE(completed.count(), complete ? 1 : 0);
    QCOMPARE(failed.count(), complete ? 0 : 1);
    QCOMPARE(cancelled.count(), 0);
    // Both complete and failed reports carry the video path first and the audio path second.
    const QList<QVariant> report = complete ? completed.first() : failed.first();
    QCOMPARE(report.at(0).toString(), video);
    QCOMPARE(report.at(1).toString(), audio);
    if (complete)
        QVERIFY(QFileInfo(audio).size() > 1000);
    // Checked on failure rows too: the stale file must not survive a failed run unchanged.
    QVERIFY(readFile(audio) != "stale");
    QFile::remove(audio);
}

// Videos that cost FFmpeg gigabytes and tens of seconds to open and find the streams of (measured with
// the ffmpeg tool: 1.9 GB and 36 s for the tables in another box, 2.2 GB and 42 s for the edit list,
// 2.1 GB and 20 s for the FLV file posing as an MP4): the media judge refuses each before the tool
// runs, and the extraction fails within seconds.
void tst_KLAudioTransManager::threadRefusesVideosCostlyToOpen_data()
{
    QTest::addColumn<QByteArray>("bytes");
    CostlyMedia::Movie tables;
    tables.samples = 80000000;
    tables.place = CostlyMedia::TablePlace::InMeta;
    QTest::newRow("80 million samples, tables inside meta") << CostlyMedia::movieHead(tables);
    CostlyMedia::Movie edits;
    edits.samples = 100000;
    edits.editEntries = 4000;
    QTest::newRow("4000 edits over 100,000 samples") << CostlyMedia::movieBytes(edits);
    QTest::newRow("FLV keyframe table of 2^28-1") << CostlyMedia::flvKeyframes(2300);
    // Refused by the judge's first look at the tables, not for what opening it cost; the tool given it
    // anyway spent 1.65 GB and 9 s on these 591 bytes.
    CostlyMedia::Movie unheld;
    unheld.samples = 70000000;
    QTest::newRow("70 million samples the file cannot hold") << CostlyMedia::movieHead(unheld);
}

void tst_KLAudioTransManager::threadRefusesVideosCostlyToOpen()
{
    QFETCH(QByteArray, bytes);
    useTool("real");
    // The file is named after the data tag with spaces turned into underscores, so each row writes
    // its own video.
    const QString video = m_dir.filePath(QString(QTest::currentDataTag()).replace(' ', '_') + ".mp4");
    QVERIFY(writeFile(video, bytes));
    // Each row must also log a warning starting with this text; QtTest fails the row if no
    // matching message arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^audio extraction refused the video")));

    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy completed(worker, &KLAudioTransThread::onTransComplete);
    QSignalSpy failed(worker, &KLAudioTransThread::onTransFailed);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    QElapsedTimer timer;
    timer.start();
    worker->start();
    QVERIFY(destroyed.wait(60000)); // it deletes itself once done
    // Covers the whole run, from start to the worker's self-deletion.
    const qint64 extractedMs = timer.elapsed();
    qInfo("failed in %lld ms", extractedMs);
    QCOMPARE(completed.count(), 0);
    QCOMPARE(failed.count(), 1);
    // A sanity bound: the judge holds a file to 2 s (6 s on a machine too loaded to give it a quarter of
    // a processor), while the tool on these spends 20-42 s.
    QVERIFY2(extractedMs < 15000, "the extraction took 15 s or more");
}

// The tool reads the very file the judge allowed: what is put at the video's name after the judgement
// (bytes no reader makes sound of, as a costly file would stand there) is never read, and the sound of the
// judged video is extracted.
void tst_KLAudioTransManager::fileSwappedAfterTheJudgementIsNotRead()
{
    useTool("real");
    const QString video = m_dir.filePath(QStringLiteral("swapped.mp4"));
    QVERIFY(makeClip(video, ClipRecipe()));
    const QString audio = m_dir.filePath(QStringLiteral("swapped.mp3"));
    int swaps = 0;
    // The hook receives the path the judge allowed. On its first call for this video it renames
    // the judged file to judged.mp4 and writes junk at the original name; "swaps++ > 0" lets only
    // that first call through, since it sees 0 and leaves 1.
    KLMediaInput::setAllowedHook([&](const QString& path) {
        if (path != video || swaps++ > 0)
            return;
        QVERIFY(QFile::rename(path, m_dir.filePath(QStringLiteral("judged.mp4"))));
        QVERIFY(writeFile(path, QByteArray(50000, '\x42')));
    });

    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy completed(worker, &KLAudioTransThread::onTransComplete);
    QSignalSpy failed(worker, &KLAudioTransThread::onTransFailed);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    worker->start();
    QVERIFY(destroyed.wait(60000)); // it deletes itself once done
    // Cleared right after the run because the hook refers to this function's locals by reference.
    KLMediaInput::setAllowedHook(nullptr);
    // The hook ran exactly once for this video, so the swap did happen before extraction.
    QCOMPARE(swaps, 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(completed.count(), 1);
    // Real audio of more than 1000 bytes means the judged clip was read, not the junk now at its
    // name.
    QVERIFY(QFileInfo(audio).size() > 1000);
    QFile::remove(audio);
}

void tst_KLAudioTransManager::audioNameTaken_data()
{
    QTest::addColumn<QString>("planted"); // what stands at the audio file's name before the run
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("fifo") << "fifo";
}

// The audio is never written through a link standing at its name (its target neither made nor written)
// nor into a FIFO: the run makes a regular file of its own there.
void tst_KLAudioTransManager::audioNameTaken()
{
    QFETCH(QString, planted);
    useTool("real");
    // Names carry the planted kind with spaces turned into dashes, e.g. taken-dangling-link.mp4
    // and victim-dangling-link, so rows do not share files.
    const QString video = m_dir.filePath(QStringLiteral("taken-%1.mp4").arg(QString(planted).replace(' ', '-')));
    QVERIFY(QFileInfo::exists(video) || makeClip(video, ClipRecipe()));
    const QString audio = QFileInfo(video).absolutePath() + "/" + QFileInfo(video).baseName() + ".mp3";
    const QString victim = m_dir.filePath(QStringLiteral("victim-%1").arg(QString(planted).replace(' ', '-')));
    // Removes entries left from an earlier run so that the planted link or FIFO can be created.
    QFile::remove(audio);
    QFile::remove(victim);
    // Only the "link" row creates the target, so "dangling link" points at a name that does not
    // exist.
    if (planted == "link")
        QVERIFY(writeFile(victim, "untouched"));
    if (planted == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(audio).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(victim, audio));

    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy completed(worker, &KLAudioTransThread::onTransComplete);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    worker->start();
    QVERIFY(destroyed.wait(60000));
    // The link's target keeps its content; for the other rows the target must still not exist, so
    // nothing was created through the link.
    if (planted == "link")
        QCOMPARE(readFile(victim), QByteArray("untouched"));
    else
        QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(completed.count(), 1);
    // QFileInfo::isFile follows links and is false for a FIFO, so isSymLink is also checked to
    // prove a link was replaced rather than written through.
    QVERIFY(QFileInfo(audio).isFile() && !QFileInfo(audio).isSymLink());
    QVERIFY(QFileInfo(audio).size() > 1000);
    QFile::remove(audio);
}

void tst_KLAudioTransManager::threadRefusesListsPosingAsVideos_data()
{
    // Rows come from the shared helper and supply the "list" column fetched below.
    addDisguisedListRows();
}

void tst_KLAudioTransManager::threadRefusesListsPosingAsVideos()
{
    QFETCH(QString, list);
    useTool("real");
    const QString video = makeDisguisedVideo(m_dir.path(), list);
    QVERIFY(!video.isEmpty());

    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy completed(worker, &KLAudioTransThread::onTransComplete);
    QSignalSpy failed(worker, &KLAudioTransThread::onTransFailed);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    worker->start();
    QVERIFY(destroyed.wait(60000));
    QCOMPARE(completed.count(), 0);
    QCOMPARE(failed.count(), 1);
    // QFileInfo::size() gives 0 for a missing file, so this passes whether lesson.mp3 is absent or
    // empty.
    QVERIFY(QFileInfo(QFileInfo(video).absolutePath() + "/lesson.mp3").size() <= 0);
}

void tst_KLAudioTransManager::threadCancelledBeforeItRuns()
{
    useTool("leaves a mark");
    const QString video = goodVideo("v.mp4");
    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy cancelled(worker, &KLAudioTransThread::onTransCancel);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    // Cancelled before start: the worker must report one cancel and never run the tool, as the
    // absent v.mp3.ran marker shows.
    worker->cancel();
    worker->start();
    QVERIFY(destroyed.wait(30000));
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!QFileInfo::exists(m_dir.filePath("v.mp3.ran")));
}

void tst_KLAudioTransManager::threadCancelledWhileTheToolRuns()
{
    useTool("writes then hangs");
    const QString video = goodVideo("v.mp4");
    auto* worker = new KLAudioTransThread;
    worker->setVideoPath(video);
    QSignalSpy sizes(worker, &KLAudioTransThread::onTransSize);
    QSignalSpy cancelled(worker, &KLAudioTransThread::onTransCancel);
    QSignalSpy failed(worker, &KLAudioTransThread::onTransFailed);
    QSignalSpy destroyed(worker, &QObject::destroyed);
    worker->start();
    // The growing file is reported on the owner's thread while the tool runs.
    QTRY_VERIFY_WITH_TIMEOUT(!sizes.isEmpty() && sizes.last().at(1).toLongLong() == 10, 30000);
    QCOMPARE(sizes.last().at(0).toString(), worker->getAudioPath());
    // Cancels while sleep still runs; the killed tool counts as a cancel, not a failure.
    worker->cancel();
    QVERIFY(destroyed.wait(30000));
    QCOMPARE(cancelled.count(), 1);
    QCOMPARE(failed.count(), 0);
}

void tst_KLAudioTransManager::appendKeepsEachPathOnce()
{
    KLAudioTransManager manager;
    manager.append("/a.mp4");
    manager.append("/b.mp4");
    // The repeated path is dropped, so two entries remain, and nothing runs before start.
    manager.append("/a.mp4");
    QCOMPARE(manager.transQueueSize(), 2);
    QVERIFY(!manager.isWorking());
}

void tst_KLAudioTransManager::queueMovesOnThroughFailureAndSuccess()
{
    useTool("real");
    const QString bad = m_dir.filePath("bad.mp4");
    // 20000 'z' bytes that ffmpeg cannot read, placed first to show a failure does not stop the
    // queue.
    QVERIFY(writeFile(bad, QByteArray(20000, 'z')));
    const QString good = goodVideo("good.mp4");

    KLAudioTransManager manager;
    QStringList events;
    // Using this as the context object ties each lambda's connection to the test object; the
    // lambdas capture the local events list by reference.
    connect(&manager, &KLAudioTransManager::onTransingVideo, this,
            [&](QString v, QString) { events << "start " + QFileInfo(v).fileName(); });
    connect(&manager, &KLAudioTransManager::onTransFailed, this,
            [&](QString v, QString) { events << "failed " + QFileInfo(v).fileName(); });
    connect(&manager, &KLAudioTransManager::onTransComplete, this, [&](QString v, QString a) {
        events << "complete " + QFileInfo(v).fileName() + " " + QFileInfo(a).fileName();
    });
    manager.append(bad);
    manager.append(good);
    manager.start();
    QVERIFY(manager.isWorking());
    QCOMPARE(manager.transQueueSize(), 2); // the running one stays queued until its report
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, 60000);
    // The failure is reported and the next video starts, and good.mp4 completes with good.mp3
    // beside it.
    QCOMPARE(events, (QStringList{"start bad.mp4", "failed bad.mp4", "start good.mp4", "complete good.mp4 good.mp3"}));
    QCOMPARE(manager.transQueueSize(), 0);
    QVERIFY(!manager.isWorking());
}

void tst_KLAudioTransManager::nextStartsBeforeTheCompletionIsReported()
{
    useTool("real");
    const QString first = goodVideo("one.mp4");
    const QString second = goodVideo("two.mp4");
    KLAudioTransManager manager;
    QStringList events;
    connect(&manager, &KLAudioTransManager::onTransingVideo, this,
            [&](QString v, QString) { events << "start " + QFileInfo(v).fileName(); });
    connect(&manager, &KLAudioTransManager::onTransComplete, this,
            [&](QString v, QString) { events << "complete " + QFileInfo(v).fileName(); });
    manager.append(first);
    manager.append(second);
    manager.start();
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, 60000);
    // The second video's start is reported before the first one's completion.
    QCOMPARE(events, (QStringList{"start one.mp4", "start two.mp4", "complete one.mp4", "complete two.mp4"}));
}

void tst_KLAudioTransManager::cancelKeepsTheQueue()
{
    useTool("writes then hangs");
    const QString video = goodVideo("v.mp4");
    KLAudioTransManager manager;
    QSignalSpy starts(&manager, &KLAudioTransManager::onTransingVideo);
    QSignalSpy failed(&manager, &KLAudioTransManager::onTransFailed);
    QSignalSpy sizes(&manager, &KLAudioTransManager::onTransSize);
    manager.append(video);
    manager.start();
    // Checked with no waiting, so start reports the first video before it returns.
    QCOMPARE(starts.count(), 1);
    // The running worker's reports of the growing file reach the manager's listeners (a real conversion of a
    // short clip may end before the first report; this tool keeps running).
    QTRY_VERIFY_WITH_TIMEOUT(!sizes.isEmpty() && sizes.last().at(1).toLongLong() == 10, 30000);
    // After cancel the manager is idle but the video stays queued, so the next start picks it up
    // again.
    manager.cancel();
    QVERIFY(!manager.isWorking());
    QCOMPARE(manager.transQueueSize(), 1);
    manager.start();
    QCOMPARE(starts.count(), 2);
    QCOMPARE(starts.last().at(0).toString(), video);
    manager.cancel();
    // The cancelled workers report nothing to the manager and go away by themselves.
    QTRY_COMPARE_WITH_TIMEOUT(manager.findChildren<QObject*>().size(), 0, 30000);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(manager.transQueueSize(), 1);
}

void tst_KLAudioTransManager::destroyedWhileWorking()
{
    useTool("writes then hangs");
    // Held by pointer so the manager can be destroyed at a chosen moment while the hanging tool
    // still runs.
    auto manager = std::make_unique<KLAudioTransManager>();
    QSignalSpy starts(manager.get(), &KLAudioTransManager::onTransingVideo);
    manager->append(goodVideo("v.mp4"));
    manager->start();
    QCOMPARE(starts.count(), 1);
    // The hanging tool is killed and its worker joined and freed.
    manager.reset();
}

// Runs with a QCoreApplication, since these tests need no widgets.
QTEST_GUILESS_MAIN(tst_KLAudioTransManager)
#include "tst_klaudiotransmanager.moc"
