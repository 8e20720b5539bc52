// The Video page while a class is recorded: the teacher's recorder (the screen-recording library with
// an encoder that buffers, writing its file in bursts) records into the recordings folder while the
// page is opened and Upload pressed, in this program and on the page of a second copy. The recording
// is uploaded and reported only once it is finished, whole; a recording the encoder never finished is
// left alone. A program that dies while it records (a second copy, with the real encoder, killed at
// several points) leaves a recording the next page lists and uploads when its encoder finished it. Storage workers are
// fakes; reports go to devcloud's school API, as the lesson's teacher.
#include "KLVideoRecordDelegate.h"
#include "support/ChildProcess.h"
#include "support/UnwholeLines.h"

#include "KLAppConfig.h"
#include "KLClassRecorder.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLMaterialItem.h"
#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "KLVideoRecordUploader.h"
#include "KLWriterLock.h"
#include "SchoolFixture.h"
#include "ScreenRecStandInSeam.h"
#include "libmedia.h"
#include "support/FakeRecordWorker.h"
#include "ui_KLMaterialWidget.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/types.h>

namespace {

constexpr int kWaitMs = 60000;
// A copy of the program starting its recording: a sanitized program and an encoder, on a loaded machine.
constexpr int kCopyStartMs = 180000;
constexpr int kHeaderBytes = 48;
constexpr int kBurstBytes = 4096;
constexpr int kTrailerBytes = 11; // "END" and the number of bursts in 8 digits

// An encoder that buffers what it encodes, as the recorder's does: its file stays empty until the
// gate file named by BURST_ENCODER_GATE exists, then holds a 48-byte header, then grows a burst at a
// time (every eighth picture), and gets the rest and a trailer only when told to stop (its input of
// pictures ends). Takes the pictures it is given and reports its own as ffmpeg's progress does.
const QByteArray kBurstEncoder = R"(#!/bin/bash
out="${@: -1}"; out="${out#file:}"
exec 3>"$out" || exit 1
frames=0; bursts=0; header=0
# Written by the shell itself: nothing else holds the file, so nothing writes once the shell is gone.
chunk=$(printf 'b%.0s' {1..4096})
burst() { printf '%s' "$chunk" >&3; bursts=$((bursts + 1)); }
cat <&0 >/dev/null & reader=$!
while kill -0 $reader 2>/dev/null; do
  sleep 0.05
  frames=$((frames + 1))
  echo "frame=$frames"; echo "progress=continue"
  if [ $header -eq 0 ]; then
    [ -e "$BURST_ENCODER_GATE" ] && printf 'HEAD%044d' 0 >&3 && header=1
  elif [ $((frames % 8)) -eq 0 ]; then
    burst
  fi
done
[ $header -eq 0 ] && printf 'HEAD%044d' 0 >&3
burst
printf 'END%08d' "$bursts" >&3
exec 3>&-
echo "frame=$frames"; echo "progress=end"
)";

// An encoder whose file is a whole MP4 from its first picture on (a copy of WHOLE_ENCODER_SOURCE) and
// that, once its input of pictures ends (its program is gone, or stopped it; SIGTERM ignored), goes on
// holding the file until the file named by WHOLE_ENCODER_RELEASE exists: a long finish, as of a long
// class.
const QByteArray kWholeEncoder = R"(#!/bin/bash
trap '' TERM PIPE
out="${@: -1}"; out="${out#file:}"
cp "$WHOLE_ENCODER_SOURCE" "$out" || exit 1
frames=0
cat <&0 >/dev/null & reader=$!
while kill -0 $reader 2>/dev/null; do
  sleep 0.05
  frames=$((frames + 1))
  echo "frame=$frames"; echo "progress=continue"
done
while [ ! -e "$WHOLE_ENCODER_RELEASE" ]; do sleep 0.05; done
)";
// Whether bytes are a whole recording of the burst encoder: header, bursts and a trailer that counts
// them.
bool isWholeRecording(const QByteArray& bytes)
{
    const qsizetype body = bytes.size() - kHeaderBytes - kTrailerBytes;
    if (body < kBurstBytes || body % kBurstBytes != 0 || !bytes.startsWith("HEAD"))
        return false;
    const QByteArray trailer = bytes.right(kTrailerBytes);
    return trailer.startsWith("END") && trailer.mid(3).toLongLong() == body / kBurstBytes &&
           bytes.mid(kHeaderBytes, int(body)) == QByteArray(int(body), 'b');
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether a child that was told to end has ended. QProcess may already have seen it end while the test
// waited for its last line (a quick exit, as of a build without the sanitizer), and waitForFinished()
// answers false for a process that has already finished.
bool ended(QProcess& process)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(kWaitMs);
}

bool processGone(qint64 pid)
{
    return ChildProcess::gone(pid);
}

QString lineFrom(QProcess& process, int waitMs = kWaitMs)
{
    return ChildProcess::nextLine(process, waitMs);
}

QByteArray nodeJson(const QString& webUrl)
{
    const QString text = QStringLiteral("[{\"bucketName\":\"bucket-sh\",\"endPoint\":\"https://sh.example\","
                                        "\"nodeName\":\"China (Shanghai)\",\"webUrl\":\"%1\"}]");
    return text.arg(webUrl).toUtf8();
}

// One showing of the materials window's Video page: the form and its delegate with fake workers.
struct VideoPage
{
    explicit VideoPage(FakeRecordWorkers& workers)
    {
        form.setupUi(&window);
        delegate = std::make_unique<KLVideoRecordDelegate>(&form);
        delegate->setWorkerFactory(workers.factory());
    }

    QStringList listed() const
    {
        QStringList paths;
        for (int i = 0; i < form.listWidget->count(); ++i) {
            auto* row = qobject_cast<KLMaterialItem*>(form.listWidget->itemWidget(form.listWidget->item(i)));
            paths << (row ? row->getRecordInfo().path : QStringLiteral("<no row>"));
        }
        return paths;
    }

    // Opens the page and waits for what its recovery moves into place (it runs on a worker thread).
    bool open()
    {
        delegate->setupVideo();
        return QTest::qWaitFor([this] { return !delegate->isRecovering(); }, kWaitMs);
    }

    // Opens the page and presses Upload, as the teacher does.
    bool openAndUpload()
    {
        if (!open())
            return false;
        form.btnUpload->click();
        return true;
    }

    QDialog window;
    Ui_KLMaterialWidget form;
    std::unique_ptr<KLVideoRecordDelegate> delegate;
};

} // namespace

class tst_KLVideoRecordWhileRecording : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void recordingWrittenInBurstsIsUploadedOnlyWhole_data();
    void recordingWrittenInBurstsIsUploadedOnlyWhole();
    void recordingTheEncoderNeverFinishedIsLeftAlone();
    void recordingOfAnotherCopyIsLeftAlone_data();
    void recordingOfAnotherCopyIsLeftAlone();
    void recordingOfAKilledProgramIsListed_data();
    void recordingOfAKilledProgramIsListed();
    void encoderFinishingAfterItsProgramIsLeftAlone();
    void twoRecordingsInTheSameSecond_data();
    void twoRecordingsInTheSameSecond();

private:
    // The file the encoder of the running recording writes, as the library handed it.
    static QString encoderFile();
    QString lessonFolder() const;
    // The last recording report devcloud received for fileName.
    QJsonObject reportOf(const QString& fileName) const;
    // Starts the class recorder of another copy of the program with encoder (a path, or "ffmpeg") and,
    // when at is set, the recording named after that time; fills the encoder's process id and the file
    // it writes.
    bool startCopy(QProcess& copy, const QString& encoder, const QString& at, qint64* encoderPid, QString* written);
    // The two halves of startCopy, so that copies can start together.
    void launchCopy(QProcess& copy, const QString& encoder, const QString& at);
    bool awaitCopy(QProcess& copy, qint64* encoderPid, QString* written);
    // Uploads every listed recording on page, each reported to devcloud with its size, and checks that
    // they leave the disk.
    void uploadAll(VideoPage& page, const QStringList& paths);

    SchoolFixture m_school;
    QTemporaryDir m_root;
    std::unique_ptr<QWidget> m_classroom;
    QString m_gate; // the encoder writes nothing until this file exists
    FakeRecordWorkers m_workers;
    int m_lesson = 0;
};

void tst_KLVideoRecordWhileRecording::initTestCase()
{
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "this suite runs on an X server");
    QVERIFY(m_school.start());
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    KLDeployConfig::loadFromJson(m_school.server().clientDeploy());
    const QString token = m_school.login(SchoolFixture::teacher, 0);
    QVERIFY(!token.isEmpty());
    KLHttpApi::setToken(token);
    m_lesson = m_school.lessonId(1);

    KLAppUserInfo self;
    self.role = 0;
    self.id = SchoolFixture::TeacherId;
    KLAppConfig::instance()->setSelfInfo(self);
    KLAppRoomInfo room;
    room.channel = QString::number(m_lesson);
    KLAppConfig::instance()->setRoomInfo(room);

    // The classroom window, which the recorder finds by its title.
    m_classroom = std::make_unique<QWidget>();
    m_classroom->setWindowTitle(QStringLiteral("Tolvane Live Room"));
    m_classroom->setFixedSize(160, 120);
    m_classroom->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_classroom.get(), kWaitMs));

    const QString encoder = m_root.filePath(QStringLiteral("burst-encoder"));
    QFile script(encoder);
    QVERIFY(script.open(QIODevice::WriteOnly));
    QCOMPARE(script.write(kBurstEncoder), qint64(kBurstEncoder.size()));
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    ScreenRecStandInSeam::reset();
    ScreenRecStandInSeam::setEncoderProgram(encoder.toStdString());
    m_gate = m_root.filePath(QStringLiteral("encoder-gate"));
    qputenv("BURST_ENCODER_GATE", QFile::encodeName(m_gate));
}

void tst_KLVideoRecordWhileRecording::init()
{
    QString base = m_root.filePath(QString::fromLatin1(QTest::currentTestFunction()));
    if (QTest::currentDataTag() != nullptr)
        base += QLatin1Char('/') + QString::fromUtf8(QTest::currentDataTag());
    KLConfig::setAppDataPathOverride(base + QStringLiteral("/org/Teacher"));
    KLVideoRecordDelegate::setNodeFilePathOverride(base + QStringLiteral("/upload.json"));
    QVERIFY(QDir().mkpath(base));
    QFile nodes(base + QStringLiteral("/upload.json"));
    QVERIFY(nodes.open(QIODevice::WriteOnly));
    // devcloud takes a recording report only for a host it serves.
    nodes.write(nodeJson(KLDeployConfig::current().logBucketUrl()));
    nodes.close();
    QFile::remove(m_gate);
}

void tst_KLVideoRecordWhileRecording::cleanup()
{
    QTRY_COMPARE_WITH_TIMEOUT(m_workers.alive(), 0, kWaitMs);
    m_workers.made.clear();
}

void tst_KLVideoRecordWhileRecording::cleanupTestCase()
{
    ScreenRecStandInSeam::reset();
    m_classroom.reset();
    KLVideoRecordDelegate::setNodeFilePathOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
    KLHttpManager::instance()->dispose();
}

QString tst_KLVideoRecordWhileRecording::encoderFile()
{
    const std::vector<std::string> args = ScreenRecStandInSeam::encoderArguments();
    const QString last = args.empty() ? QString() : QString::fromStdString(args.back());
    return last.startsWith(QLatin1String("file:")) ? last.mid(5) : last;
}

QString tst_KLVideoRecordWhileRecording::lessonFolder() const
{
    return QStringLiteral("%1/%2").arg(KLVideoRecordDelegate::recordsFolder()).arg(m_lesson);
}

QJsonObject tst_KLVideoRecordWhileRecording::reportOf(const QString& fileName) const
{
    QFile journal(m_school.dataDir() + QStringLiteral("/school-reports.jsonl"));
    QJsonObject found;
    if (!journal.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray& line : journal.readAll().split('\n')) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        if (report.value(QStringLiteral("kind")).toString() == QLatin1String("video") &&
            report.value(QStringLiteral("fileName")).toString() == fileName)
            found = report;
    }
    return found;
}

// The encoder holds most of the recording back: while it records, the file on disk is a header and a
// few bursts. The page, opened here and in a second copy of the program, with Upload pressed, neither
// lists, uploads, reports nor deletes it; once the recorder has stopped, the whole file is uploaded.
void tst_KLVideoRecordWhileRecording::recordingWrittenInBurstsIsUploadedOnlyWhole_data()
{
    QTest::addColumn<bool>("openWhileEmpty"); // the page is first opened before the encoder wrote a byte
    QTest::newRow("opened while the file is empty") << true;
    QTest::newRow("opened once the header is written") << false;
}

void tst_KLVideoRecordWhileRecording::recordingWrittenInBurstsIsUploadedOnlyWhole()
{
    QFETCH(bool, openWhileEmpty);
    VideoPage page(m_workers);
    VideoPage otherCopy(m_workers);
    KLClassRecorder recorder;
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    QVERIFY(ScreenRecStandInSeam::isRecording());
    const QString written = encoderFile();
    QVERIFY2(written.startsWith(lessonFolder() + QLatin1Char('/')), qPrintable(written));

    // Nothing written yet: the page is opened and Upload pressed, on both.
    QCOMPARE(QFileInfo(written).size(), qint64(0));
    if (openWhileEmpty) {
        QVERIFY(page.openAndUpload());
        QVERIFY(otherCopy.openAndUpload());
        QCOMPARE(page.listed(), QStringList());
        QCOMPARE(otherCopy.listed(), QStringList());
        QVERIFY(QFileInfo::exists(written));
    }

    // Only the header so far, or a burst or two: again.
    QVERIFY(QFile(m_gate).open(QIODevice::WriteOnly));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() >= kHeaderBytes, kWaitMs);
    QVERIFY(page.openAndUpload());
    QVERIFY(otherCopy.openAndUpload());
    QCOMPARE(page.listed(), QStringList());
    QCOMPARE(otherCopy.listed(), QStringList());
    QCOMPARE(m_workers.count(), 0);

    // Again after the next bursts have landed.
    const qint64 seen = QFileInfo(written).size();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() >= seen + 2 * kBurstBytes, kWaitMs);
    QVERIFY(page.openAndUpload());
    QVERIFY(otherCopy.openAndUpload());
    QCOMPARE(page.listed(), QStringList());
    QCOMPARE(otherCopy.listed(), QStringList());
    QCOMPARE(m_workers.count(), 0);
    QVERIFY(QFileInfo::exists(written));
    QVERIFY(!page.delegate->isUploading());

    // The class ends: the recording comes into place, whole, under its name.
    recorder.stop();
    QVERIFY(!ScreenRecStandInSeam::isRecording());
    const QString path = recorder.filePath();
    QCOMPARE(QFileInfo(path).path(), lessonFolder());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}(-\\d\\d){5}-%1\\.mp4$").arg(m_lesson))
                 .match(QFileInfo(path).fileName())
                 .hasMatch(),
             qPrintable(path));
    const QByteArray whole = contentOf(path);
    QVERIFY2(isWholeRecording(whole), qPrintable(QStringLiteral("%1 bytes").arg(whole.size())));
    QVERIFY(whole.size() > seen + 2 * kBurstBytes);

    // Now it is listed and uploaded: the worker is handed the whole file, the school is told its size.
    QVERIFY(page.openAndUpload());
    QCOMPARE(page.listed(), QStringList{path});
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_workers.last()->file, path);
    QCOMPARE(contentOf(path), whole);
    m_workers.last()->succeed();
    QTRY_VERIFY_WITH_TIMEOUT(page.delegate->currentUploader() == nullptr, kWaitMs);
    QVERIFY(!QFileInfo::exists(path));
    const QJsonObject report = reportOf(QFileInfo(path).fileName());
    QCOMPARE(report.value(QStringLiteral("fileSize")).toDouble(), double(whole.size()));
    QCOMPARE(report.value(QStringLiteral("tchLessonId")).toInt(), m_lesson);

    QVERIFY(otherCopy.openAndUpload());
    QCOMPARE(otherCopy.listed(), QStringList());
    QCOMPARE(m_workers.count(), 1);
}

// The encoder dies in the middle of the recording (killed, or crashed): its file was never finished.
// It stays on the disk as it is, beside a recording that is uploaded, and its lesson folder stays too.
void tst_KLVideoRecordWhileRecording::recordingTheEncoderNeverFinishedIsLeftAlone()
{
    VideoPage page(m_workers);
    KLClassRecorder recorder;
    QVERIFY(QFile(m_gate).open(QIODevice::WriteOnly));
    QCOMPARE(recorder.start(), KLClassRecorder::StartResult::Started);
    const QString written = encoderFile();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() >= kHeaderBytes + kBurstBytes, kWaitMs);
    const qint64 encoder = ScreenRecStandInSeam::encoderProcessId();
    QVERIFY(encoder > 0);
    QCOMPARE(::kill(pid_t(encoder), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ScreenRecStandInSeam::isRecording(), kWaitMs);
    const QByteArray unfinished = contentOf(written);
    QVERIFY(!isWholeRecording(unfinished));
    recorder.stop();
    QVERIFY(!QFileInfo::exists(recorder.filePath()));

    // A finished recording of an earlier class in the same lesson folder.
    const QString earlier = lessonFolder() + QStringLiteral("/2019-06-07-10-00-00-%1.mp4").arg(m_lesson);
    QFile file(earlier);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(100, 'v')), qint64(100));
    file.close();

    QVERIFY(page.openAndUpload());
    QCOMPARE(page.listed(), QStringList{earlier});
    QCOMPARE(m_workers.count(), 1);
    m_workers.last()->succeed();
    QTRY_VERIFY_WITH_TIMEOUT(page.delegate->currentUploader() == nullptr, kWaitMs);
    QVERIFY(!QFileInfo::exists(earlier));
    QCOMPARE(contentOf(written), unfinished);

    QVERIFY(page.openAndUpload());
    QCOMPARE(page.listed(), QStringList());
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(contentOf(written), unfinished);
}

// A second copy of the program records the class (the teacher entered it twice) while this one shows
// the Video page and uploads: that copy's recording is left alone while it is written, and uploaded
// whole once that copy has finished it; when that copy is killed mid-recording, its file stays as the
// encoder left it, never listed.
void tst_KLVideoRecordWhileRecording::recordingOfAnotherCopyIsLeftAlone_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("other copy stops its recording") << false;
    QTest::newRow("other copy killed mid-recording") << true;
}

void tst_KLVideoRecordWhileRecording::recordingOfAnotherCopyIsLeftAlone()
{
    QFETCH(bool, killed);
    QVERIFY(QFile(m_gate).open(QIODevice::WriteOnly));
    QProcess copy;
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    copy.start(QCoreApplication::applicationDirPath() + QStringLiteral("/classrecorder_copy"),
               {KLConfig::appDataPath(), QString::number(SchoolFixture::TeacherId), QString::number(m_lesson),
                m_root.filePath(QStringLiteral("burst-encoder"))});
    QVERIFY(copy.waitForStarted(kWaitMs));
    const QString encoderLine = lineFrom(copy);
    QVERIFY2(encoderLine.startsWith(QLatin1String("encoder ")), qPrintable(encoderLine));
    const qint64 encoder = encoderLine.mid(8).toLongLong();
    const QString recordingLine = lineFrom(copy);
    QVERIFY2(recordingLine.startsWith(QLatin1String("recording ")), qPrintable(recordingLine));
    const QString written = recordingLine.mid(10);
    QVERIFY2(written.startsWith(lessonFolder() + QLatin1Char('/')), qPrintable(written));

    VideoPage page(m_workers);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(written).size() >= kHeaderBytes + 2 * kBurstBytes, kWaitMs);
    QVERIFY(page.openAndUpload());
    QCOMPARE(page.listed(), QStringList());
    QCOMPARE(m_workers.count(), 0);

    if (killed) {
        copy.kill();
        QVERIFY(ended(copy));
        // Its encoder ends with it.
        QTRY_VERIFY_WITH_TIMEOUT(processGone(encoder), kWaitMs);
        // Told of its program's end, the encoder may have finished the file or not; either way it keeps
        // the name it was written under.
        const QByteArray left = contentOf(written);
        QVERIFY(left.size() >= kHeaderBytes + 2 * kBurstBytes);
        QVERIFY(page.openAndUpload());
        QCOMPARE(page.listed(), QStringList());
        QCOMPARE(m_workers.count(), 0);
        QCOMPARE(contentOf(written), left);
        return;
    }

    copy.write("stop\n");
    const QString stoppedLine = lineFrom(copy);
    QVERIFY2(stoppedLine.startsWith(QLatin1String("stopped ")), qPrintable(stoppedLine));
    QVERIFY(ended(copy));
    QCOMPARE(copy.exitCode(), 0);
    const QString path = stoppedLine.mid(8);
    const QByteArray whole = contentOf(path);
    QVERIFY2(isWholeRecording(whole), qPrintable(QStringLiteral("%1 bytes").arg(whole.size())));
    QVERIFY(!QFileInfo::exists(written));

    QVERIFY(page.openAndUpload());
    QCOMPARE(page.listed(), QStringList{path});
    QCOMPARE(m_workers.count(), 1);
    QCOMPARE(m_workers.last()->file, path);
    m_workers.last()->succeed();
    QTRY_VERIFY_WITH_TIMEOUT(page.delegate->currentUploader() == nullptr, kWaitMs);
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(reportOf(QFileInfo(path).fileName()).value(QStringLiteral("fileSize")).toDouble(), double(whole.size()));
}

void tst_KLVideoRecordWhileRecording::launchCopy(QProcess& copy, const QString& encoder, const QString& at)
{
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{KLConfig::appDataPath(), QString::number(SchoolFixture::TeacherId), QString::number(m_lesson),
                     encoder};
    if (!at.isEmpty())
        args << at;
    copy.start(QCoreApplication::applicationDirPath() + QStringLiteral("/classrecorder_copy"), args);
}

bool tst_KLVideoRecordWhileRecording::awaitCopy(QProcess& copy, qint64* encoderPid, QString* written)
{
    if (!copy.waitForStarted(kWaitMs))
        return false;
    const QString encoderLine = lineFrom(copy, kCopyStartMs);
    const QString recordingLine = lineFrom(copy);
    if (!encoderLine.startsWith(QLatin1String("encoder ")) || !recordingLine.startsWith(QLatin1String("recording "))) {
        qWarning() << "the copy said" << encoderLine << recordingLine;
        return false;
    }
    *encoderPid = encoderLine.mid(8).toLongLong();
    *written = recordingLine.mid(10);
    return *encoderPid > 0 && written->startsWith(lessonFolder() + QLatin1Char('/'));
}

bool tst_KLVideoRecordWhileRecording::startCopy(QProcess& copy, const QString& encoder, const QString& at,
                                                qint64* encoderPid, QString* written)
{
    launchCopy(copy, encoder, at);
    return awaitCopy(copy, encoderPid, written);
}

void tst_KLVideoRecordWhileRecording::uploadAll(VideoPage& page, const QStringList& paths)
{
    QMap<QString, qint64> sizes;
    for (const QString& path : paths)
        sizes.insert(path, QFileInfo(path).size());
    const int before = m_workers.count();
    page.form.btnUpload->click();
    for (int i = 0; i < paths.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(m_workers.count(), before + i + 1, kWaitMs);
        // The uploader frees its worker once the worker has reported: what the test needs of it is
        // read before, and the worker is held only by a guarded pointer, so that a use after its report
        // fails at once instead of reading freed memory.
        const QPointer<FakeRecordWorker> worker = m_workers.last();
        QVERIFY(worker != nullptr);
        const QString file = worker->file;
        QVERIFY2(sizes.contains(file), qPrintable(file));
        QVERIFY(worker->remote.endsWith(QLatin1Char('/') + QFileInfo(file).fileName()));
        worker->succeed();
        QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(file), kWaitMs);
        QCOMPARE(reportOf(QFileInfo(file).fileName()).value(QStringLiteral("fileSize")).toDouble(),
                 double(sizes.value(file)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(page.delegate->currentUploader() == nullptr && !page.delegate->isUploading(), kWaitMs);
    QCOMPARE(m_workers.count(), before + paths.size());
}

namespace {

// The ".mp4" files in a folder.
QStringList recordingsIn(const QString& folder)
{
    QStringList paths;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.mp4")}, QDir::Files, QDir::Name))
        paths << folder + QLatin1Char('/') + name;
    return paths;
}

enum class Ending
{
    Signal,           // the program gets the signal; its encoder finishes the file on its own
    SignalWhileStop,  // the program is killed as it stops the recording
    SignalAndEncoder, // the encoder is killed with the program, before it could finish
};

} // namespace

Q_DECLARE_METATYPE(Ending)

// The program that records a class (here a second copy, with the real encoder) ends without stopping
// its recording, at several points: the next opening of the Video page lists the recording the encoder
// finished on its own, under its own name, and it is uploaded; one the encoder could not finish stays
// as it is, never listed, and the log says so once.
void tst_KLVideoRecordWhileRecording::recordingOfAKilledProgramIsListed_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("frames"); // pictures recorded before the end

    QTest::newRow("killed as it starts recording") << Ending::Signal << int(SIGKILL) << 1;
    QTest::newRow("killed after 30 pictures") << Ending::Signal << int(SIGKILL) << 30;
    QTest::newRow("interrupted (Ctrl-C)") << Ending::Signal << int(SIGINT) << 15;
    QTest::newRow("killed while it stops the recording") << Ending::SignalWhileStop << int(SIGKILL) << 15;
    QTest::newRow("killed with its encoder") << Ending::SignalAndEncoder << int(SIGKILL) << 15;
}

void tst_KLVideoRecordWhileRecording::recordingOfAKilledProgramIsListed()
{
    QFETCH(Ending, ending);
    QFETCH(int, signalNumber);
    QFETCH(int, frames);

    QProcess copy;
    qint64 encoder = 0;
    QString written;
    QVERIFY(startCopy(copy, QStringLiteral("ffmpeg"), QString(), &encoder, &written));
    copy.write(QStringLiteral("frames %1\n").arg(frames).toUtf8());
    QCOMPARE(lineFrom(copy), QStringLiteral("frames %1").arg(frames));
    QVERIFY(KLWriterLock::isHeld(written));

    switch (ending) {
    case Ending::Signal: break;
    case Ending::SignalWhileStop:
        copy.write("stop\n");
        QVERIFY(copy.waitForBytesWritten(kWaitMs));
        break;
    case Ending::SignalAndEncoder: QCOMPARE(::kill(pid_t(encoder), SIGSTOP), 0); break;
    }
    QCOMPARE(::kill(pid_t(copy.processId()), signalNumber), 0);
    QVERIFY(ended(copy));
    if (ending == Ending::SignalAndEncoder)
        QCOMPARE(::kill(pid_t(encoder), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(encoder), kWaitMs);
    // Its last thread may still be closing its files when the process already shows as ended.
    QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(written), kWaitMs);

    // The program is started again and the Video page opened.
    VideoPage page(m_workers);
    UnwholeLines told;
    if (ending == Ending::SignalAndEncoder) {
        const QByteArray left = contentOf(written);
        QVERIFY(!KLRecordingRecovery::isWhole(written));
        QVERIFY(page.openAndUpload());
        QVERIFY(page.openAndUpload());
        QCOMPARE(page.listed(), QStringList());
        QCOMPARE(m_workers.count(), 0);
        QCOMPARE(contentOf(written), left);
        QCOMPARE(told.lines().size(), 1);
        return;
    }
    QVERIFY(page.open());
    const QStringList placed = recordingsIn(lessonFolder());
    // Under the name the program gave it, whoever moved it there.
    QCOMPARE(placed, QStringList{KLRecordingFile::finalFileOf(written)});
    QCOMPARE(page.listed(), placed);
    QVERIFY(!QFileInfo::exists(written));
    QVERIFY(KLRecordingRecovery::isWhole(placed.first()));
    QCOMPARE(told.lines().size(), 0);
    uploadAll(page, placed);
    QCOMPARE(QDir(lessonFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// The program is gone but its encoder is still finishing the file (a long class), which already reads as
// a whole MP4: the encoder holds the program's lock, so the page leaves the file alone until it is done.
void tst_KLVideoRecordWhileRecording::encoderFinishingAfterItsProgramIsLeftAlone()
{
    const QString source = m_root.filePath(QStringLiteral("whole-source.mp4"));
    if (!QFileInfo::exists(source)) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=2",
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags",
                                "+faststart", "-f", "mp4", "file:" + source});
        QVERIFY(ffmpeg.waitForFinished(kWaitMs));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }
    const QString encoderPath = m_root.filePath(QStringLiteral("whole-encoder"));
    QFile script(encoderPath);
    QVERIFY(script.open(QIODevice::WriteOnly));
    QCOMPARE(script.write(kWholeEncoder), qint64(kWholeEncoder.size()));
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    const QString release = m_root.filePath(QStringLiteral("whole-encoder-release"));
    QFile::remove(release);
    // Whatever happens below, the encoder does not outlive the test.
    struct Release
    {
        QString path;
        ~Release() { QFile(path).open(QIODevice::WriteOnly); }
    } releaseAtEnd{release};
    qputenv("WHOLE_ENCODER_SOURCE", QFile::encodeName(source));
    qputenv("WHOLE_ENCODER_RELEASE", QFile::encodeName(release));

    QProcess copy;
    qint64 encoder = 0;
    QString written;
    QVERIFY(startCopy(copy, encoderPath, QString(), &encoder, &written));
    const QByteArray whole = contentOf(source);
    QCOMPARE(contentOf(written), whole);
    QVERIFY(KLRecordingRecovery::isWhole(written));

    // While the copy records, and once it is killed while its encoder finishes.
    VideoPage page(m_workers);
    for (const bool copyAlive : {true, false}) {
        if (!copyAlive) {
            copy.kill();
            QVERIFY(ended(copy));
            QVERIFY(!processGone(encoder));
        }
        QVERIFY(page.openAndUpload());
        QCOMPARE(page.listed(), QStringList());
        QCOMPARE(m_workers.count(), 0);
        QCOMPARE(contentOf(written), whole);
        QCOMPARE(recordingsIn(lessonFolder()), QStringList());
        QVERIFY(KLWriterLock::isHeld(written));
    }

    QVERIFY(QFile(release).open(QIODevice::WriteOnly));
    QTRY_VERIFY_WITH_TIMEOUT(processGone(encoder), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(written), kWaitMs);
    QVERIFY(page.open());
    const QString final = KLRecordingFile::finalFileOf(written);
    QCOMPARE(page.listed(), QStringList{final});
    QCOMPARE(contentOf(final), whole);
    uploadAll(page, {final});
}

// The teacher enters the lesson twice within one second (two copies of the program): each recording
// gets a name of its own, whether its program stops it or dies, and both are listed and uploaded. (Both
// stopped by their programs, the second taking the later name itself: see the class recorder's suite.)
void tst_KLVideoRecordWhileRecording::twoRecordingsInTheSameSecond_data()
{
    QTest::addColumn<bool>("firstKilled");
    QTest::addColumn<bool>("secondKilled");
    QTest::newRow("both killed") << true << true;
    QTest::newRow("first killed, second stops") << true << false;
}

void tst_KLVideoRecordWhileRecording::twoRecordingsInTheSameSecond()
{
    QFETCH(bool, firstKilled);
    QFETCH(bool, secondKilled);

    const QString at = QStringLiteral("2026-12-15-09-59-59");
    QProcess copies[2];
    qint64 encoders[2] = {0, 0};
    QString written[2];
    for (QProcess& copy : copies)
        launchCopy(copy, QStringLiteral("ffmpeg"), at);
    for (int i = 0; i < 2; ++i)
        QVERIFY(awaitCopy(copies[i], &encoders[i], &written[i]));
    for (QProcess& copy : copies) {
        copy.write("frames 10\n");
        QCOMPARE(lineFrom(copy), QStringLiteral("frames 10"));
    }
    // Whichever came first has the first hidden name.
    const QString final = QStringLiteral("%1/%2-%3.mp4").arg(lessonFolder(), at).arg(m_lesson);
    QStringList hidden{written[0], written[1]};
    hidden.sort();
    QCOMPARE(hidden, QStringList({KLRecordingFile::partFile(final, 2), KLRecordingFile::partFile(final, 1)}));

    const bool killed[2] = {firstKilled, secondKilled};
    for (int i = 0; i < 2; ++i) {
        if (killed[i]) {
            copies[i].kill();
        } else {
            copies[i].write("stop\n");
            QVERIFY(lineFrom(copies[i]).startsWith(QLatin1String("stopped ")));
        }
        QVERIFY(ended(copies[i]));
        QTRY_VERIFY_WITH_TIMEOUT(processGone(encoders[i]), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(written[i]), kWaitMs);
    }

    VideoPage page(m_workers);
    QVERIFY(page.open());
    const QStringList expected{final, KLRecordingFile::laterFile(final, 1)};
    QCOMPARE(recordingsIn(lessonFolder()), expected);
    QStringList listed = page.listed();
    listed.sort();
    QCOMPARE(listed, expected);
    for (const QString& path : expected)
        QVERIFY2(KLRecordingRecovery::isWhole(path), qPrintable(path));
    uploadAll(page, expected);
    QCOMPARE(QDir(lessonFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_MAIN(tst_KLVideoRecordWhileRecording)
#include "tst_klvideorecordwhilerecording.moc"
