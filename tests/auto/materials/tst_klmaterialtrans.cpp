#include "KLMaterialTrans.h"

#include "KLMediaInput.h"

#include "../courseware/mediasupport/MediaFixtures.h"
#include "../../support/CostlyMedia.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

// The audio conversion of a package's videos, with a fake ffmpeg that logs its runs (support/
// fake-ffmpeg.sh) and once with the system's ffmpeg on clips made here.
class tst_KLMaterialTrans : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void argumentsOfOneRun();
    void orderAndCollisions();
    void outcome_data();
    void outcome();
    void linksAndOtherFilesLeftAlone();
    void hostileNamesReachTheToolVerbatim();
    void stopDuringSecondOfThree();
    void conversionPastTheLimitIsStoppedAndTheRunGoesOn();
    void systemToolConvertsAClip();
    void systemToolConvertsWhatTheNameHides_data();
    void systemToolConvertsWhatTheNameHides();
    void systemToolRefusesAPlaylistInDisguise();
    void failedConversionKeepsThePackagesOwnSound();
    void systemToolRefusesListsPosingAsVideos_data();
    void systemToolRefusesListsPosingAsVideos();
    void silentVideosAreSkipped();
    void videosCostlyToOpenAreNotConverted_data();
    void videosCostlyToOpenAreNotConverted();
    void fileSwappedAfterTheJudgementIsNotRead();

private:
    // Runs a conversion of the package folder; true for onTransSuccess. The object is gone afterwards.
    // Converts the package's folder; false on a failure or when no result came within boundMs.
    bool run(int materialId = 7, int boundMs = 60000);
    QString pres() const { return m_dir->filePath(QStringLiteral("pkg/data/pres")); }
    QString folder() const { return m_dir->filePath(QStringLiteral("pkg")); }
    void touch(const QString& name, const QByteArray& bytes = "video");
    // The runs the fake logged: each its argument list.
    QList<QStringList> runs() const;
    // The files the fake's runs read, in order: the file each one's input named when it read it.
    QStringList reads() const;
    // Whether the blocked run of the fake is still there (its process).
    bool blockedToolRuns() const;
    QString log() const;
    static bool makeClip(const QString& path, bool withSound, const QString& container = QString());

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_KLMaterialTrans::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(pres()));
    KLMaterialTrans::setProgramOverride(QStringLiteral(FAKE_FFMPEG));
    qputenv("FAKE_FFMPEG_LOG", m_dir->filePath(QStringLiteral("ffmpeg.log")).toLocal8Bit());
    qputenv("FAKE_FFMPEG_MODE", "ok");
}

void tst_KLMaterialTrans::cleanup()
{
    // A tool a failed test left waiting would hold its conversion, and the suite, until the runner's limit.
    if (m_dir)
        QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-f"), m_dir->path()});
    KLMaterialTrans::setProgramOverride(QString());
    KLMaterialTrans::setConversionLimitMs(0);
    KLMediaInput::setAllowedHook(nullptr);
    m_dir.reset();
}

bool tst_KLMaterialTrans::run(int materialId, int boundMs)
{
    QPointer<KLMaterialTrans> trans = new KLMaterialTrans;
    int result = -1;
    int reportedId = -1;
    connect(trans, &KLMaterialTrans::onTransSuccess, this, [&](int id) {
        result = 1;
        reportedId = id;
    });
    connect(trans, &KLMaterialTrans::onTransFailed, this, [&](int id) {
        result = 0;
        reportedId = id;
    });
    trans->trans(folder(), materialId);
    [&] {
        QTRY_VERIFY2_WITH_TIMEOUT(result != -1, qPrintable(QStringLiteral("no result within %1 ms").arg(boundMs)),
                                  boundMs);
    }();
    [&] { QTRY_VERIFY(trans.isNull()); }();
    [&] { QCOMPARE(reportedId, materialId); }();
    return result == 1;
}

void tst_KLMaterialTrans::touch(const QString& name, const QByteArray& bytes)
{
    QFile file(pres() + QLatin1Char('/') + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QString tst_KLMaterialTrans::log() const
{
    QFile file(m_dir->filePath(QStringLiteral("ffmpeg.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}

QStringList tst_KLMaterialTrans::reads() const
{
    QStringList result;
    for (const QString& line : log().split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("reads ")))
            result << line.mid(6);
    }
    return result;
}

bool tst_KLMaterialTrans::blockedToolRuns() const
{
    const QRegularExpressionMatch blocked = QRegularExpression(QStringLiteral("^blocked (\\d+)$"),
                                                               QRegularExpression::MultilineOption)
                                                .match(log());
    if (!blocked.hasMatch())
        return false;
    return ::kill(pid_t(blocked.captured(1).toInt()), 0) == 0;
}

QList<QStringList> tst_KLMaterialTrans::runs() const
{
    QList<QStringList> result;
    QStringList current;
    bool inRun = false;
    for (const QString& line : log().split(QLatin1Char('\n'))) {
        if (line == QLatin1String("run")) {
            current.clear();
            inRun = true;
        } else if (line == QLatin1String("end") && inRun) {
            result << current;
            inRun = false;
        } else if (inRun) {
            current << line;
        }
    }
    return result;
}

void tst_KLMaterialTrans::argumentsOfOneRun()
{
    touch(QStringLiteral("intro.mp4"));
    QVERIFY(run());
    const QString video = pres() + QStringLiteral("/intro.mp4");
    const QString output = pres() + QStringLiteral("/intro.mp3");
    // The formats of every reader of package media; no forced format, so the container is probed.
    const QString formats = QString::fromLatin1(KLMediaInput::formatAllowList());
    QVERIFY(formats.split(',').contains("mov") && formats.split(',').contains("mpegts"));
    QVERIFY(!formats.split(',').contains("hls") && !formats.split(',').contains("concat"));
    const QStringList expected{"-nostdin",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-protocol_whitelist",
                               "file",
                               "-format_whitelist",
                               formats,
                               "-i",
                               "file:" + video,
                               "-vn",
                               "-codec",
                               "libmp3lame",
                               "-f",
                               "mp3",
                               "-y",
                               "file:" + output};
    QCOMPARE(KLMaterialTrans::arguments(video, output), expected);
    // The tool writes a file of its own beside the MP3, which then becomes the MP3. It reads the video as
    // the file this process opened and judged: the name of that open file.
    QCOMPARE(runs().size(), 1);
    const QStringList ran = runs().first();
    const int input = expected.indexOf("-i") + 1;
    QCOMPARE(ran.mid(0, input), expected.mid(0, input));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                                    QStringLiteral("file:/proc/%1/fd/\\d+").arg(QCoreApplication::applicationPid())))
                 .match(ran.at(input))
                 .hasMatch(),
             qPrintable(ran.at(input)));
    QCOMPARE(reads(), QStringList{video});
    QCOMPARE(ran.mid(input + 1, expected.size() - input - 2), expected.mid(input + 1, expected.size() - input - 2));
    QCOMPARE(ran.size(), expected.size());
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape("file:" + output) +
                                                                    "\\.[A-Za-z0-9]{6}\\.part"))
                 .match(ran.last())
                 .hasMatch(),
             qPrintable(ran.last()));
    QCOMPARE(QDir(pres()).entryList(QDir::Files, QDir::Name), (QStringList{"intro.mp3", "intro.mp4"}));
}

void tst_KLMaterialTrans::orderAndCollisions()
{
    for (const char* name : {"b.mp4", "intro.b.mp4", "A.MP4", "intro.a.mp4", "notes.txt", "clip.mp4.txt"})
        touch(QString::fromLatin1(name));
    QVERIFY(run());
    QStringList inputs;
    for (const QString& read : reads())
        inputs << QFileInfo(read).fileName();
    QCOMPARE(inputs, (QStringList{"A.MP4", "b.mp4", "intro.a.mp4", "intro.b.mp4"}));
    const auto content = [this](const QString& name) {
        QFile file(pres() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    };
    QCOMPARE(content("A.mp3"), QByteArray("A.MP4"));
    QCOMPARE(content("b.mp3"), QByteArray("b.mp4"));
    // Names alike up to the first dot share one MP3: the later in name order wins.
    QCOMPARE(content("intro.mp3"), QByteArray("intro.b.mp4"));
    QVERIFY(!QFileInfo::exists(pres() + "/notes.mp3"));
    QVERIFY(!QFileInfo::exists(pres() + "/clip.mp3"));
}

// A failed conversion only leaves its video without an MP3: every video is tried and the package still
// completes.
void tst_KLMaterialTrans::outcome_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("program"); // empty: the fake
    QTest::addColumn<int>("runs");
    QTest::addColumn<bool>("mp3s");
    QTest::newRow("every run ok") << QByteArray("ok") << QString() << 2 << true;
    QTest::newRow("exit status 1") << QByteArray("fail") << QString() << 2 << false;
    QTest::newRow("status 0 without output") << QByteArray("empty") << QString() << 2 << false;
    QTest::newRow("tool missing") << QByteArray("ok") << QStringLiteral("/nonexistent/ffmpeg") << 0 << false;
}

void tst_KLMaterialTrans::outcome()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, program);
    QFETCH(int, runs);
    QFETCH(bool, mp3s);
    qputenv("FAKE_FFMPEG_MODE", mode);
    if (!program.isEmpty())
        KLMaterialTrans::setProgramOverride(program);
    touch(QStringLiteral("a.mp4"));
    touch(QStringLiteral("b.mp4"));
    // An MP3 already there (shipped with the package, or of an earlier run) is replaced only by a
    // conversion that succeeds.
    touch(QStringLiteral("a.mp3"), "old");
    if (!mp3s) {
        for (int i = 0; i < 2; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("audio conversion")));
    }
    QVERIFY(run());
    QCOMPARE(this->runs().size(), runs);
    // Written whole, or not there at all: a partial output is not taken for the video's sound.
    const auto content = [this](const char* name) {
        QFile mp3(pres() + QLatin1Char('/') + QLatin1String(name));
        return mp3.open(QIODevice::ReadOnly) ? mp3.readAll() : QByteArray("(missing)");
    };
    QCOMPARE(content("a.mp3"), mp3s ? QByteArray("a.mp4\n") : QByteArray("old"));
    QCOMPARE(content("b.mp3"), mp3s ? QByteArray("b.mp4\n") : QByteArray("(missing)"));
    // Nothing of a failed run is left beside them.
    QCOMPARE(QDir(pres()).entryList({"*.part"}, QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_KLMaterialTrans::linksAndOtherFilesLeftAlone()
{
    QTemporaryDir outside;
    QFile secret(outside.filePath("secret.mp4"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not of the package");
    secret.close();
    QVERIFY(QFile::link(secret.fileName(), pres() + QStringLiteral("/linked.mp4")));
    QVERIFY(QDir().mkpath(pres() + QStringLiteral("/folder.mp4")));
    touch(QStringLiteral("own.mp4"));
    QVERIFY(run());
    QCOMPARE(runs().size(), 1);
    QCOMPARE(reads(), QStringList{pres() + "/own.mp4"});
}

void tst_KLMaterialTrans::hostileNamesReachTheToolVerbatim()
{
    const QStringList names{"$(touch pwned).mp4", "a;touch pwned2.mp4", "-i.mp4", "http:x.mp4", "`id`.mp4"};
    for (const QString& name : names)
        touch(name);
    QVERIFY(run());
    const QStringList inputs = reads();
    QCOMPARE(inputs.size(), names.size());
    for (const QString& name : names)
        QVERIFY2(inputs.contains(pres() + "/" + name), qPrintable(name));
    const QStringList pwned = QDir(pres()).entryList({"pwned*"}) + QDir(folder()).entryList({"pwned*"}) +
                              QDir::current().entryList({"pwned*"});
    QVERIFY(pwned.isEmpty());
}

void tst_KLMaterialTrans::stopDuringSecondOfThree()
{
    qputenv("FAKE_FFMPEG_MODE", "block:second");
    touch(QStringLiteral("1-first.mp4"));
    touch(QStringLiteral("2-second.mp4"));
    touch(QStringLiteral("3-third.mp4"));
    touch(QStringLiteral("2-second.mp3"), "shipped");
    QPointer<KLMaterialTrans> trans = new KLMaterialTrans;
    int result = -1;
    connect(trans, &KLMaterialTrans::onTransSuccess, this, [&] { result = 1; });
    connect(trans, &KLMaterialTrans::onTransFailed, this, [&] { result = 0; });
    trans->trans(folder(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("blocked")), 30000);
    trans->stop();
    QTRY_COMPARE_WITH_TIMEOUT(result, 0, 30000);
    QTRY_VERIFY(trans.isNull());
    QCOMPARE(runs().size(), 2);
    QVERIFY(!log().contains(QStringLiteral("3-third")));
    QVERIFY(QFileInfo::exists(pres() + "/1-first.mp3"));
    // The killed run's output never takes the place of the MP3 there, and is not left behind.
    QFile second(pres() + "/2-second.mp3");
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), QByteArray("shipped"));
    QCOMPARE(QDir(pres()).entryList({"*.part"}, QDir::AllEntries | QDir::Hidden), QStringList());
    // The killed tool is gone: nothing holds the blocked run any more.
    QVERIFY2(!blockedToolRuns(), "the stopped tool still runs");
}

void tst_KLMaterialTrans::conversionPastTheLimitIsStoppedAndTheRunGoesOn()
{
    QCOMPARE(KLMaterialTrans::conversionLimitMs(), 3600000); // one hour unless set
    KLMaterialTrans::setConversionLimitMs(2000);
    qputenv("FAKE_FFMPEG_MODE", "block:second");
    touch(QStringLiteral("1-first.mp4"));
    touch(QStringLiteral("2-second.mp4"));
    touch(QStringLiteral("3-third.mp4"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("audio conversion stopped after 2000 ms")));
    // Three short runs and a stop after two seconds: far less than the bound, unless the stop never comes.
    QVERIFY2(run(7, 20000), "the conversion past its limit was not stopped, or the run failed");
    QCOMPARE(runs().size(), 3);
    QVERIFY(QFileInfo::exists(pres() + "/1-first.mp3"));
    QVERIFY(!QFileInfo::exists(pres() + "/2-second.mp3"));
    QVERIFY(QFileInfo::exists(pres() + "/3-third.mp3"));
    QVERIFY2(!blockedToolRuns(), "the tool past its limit still runs");
}

bool tst_KLMaterialTrans::makeClip(const QString& path, bool withSound, const QString& container)
{
    QStringList args{"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"};
    if (withSound)
        args << "-f"
             << "lavfi"
             << "-i"
             << "sine=frequency=440:duration=1";
    args << "-pix_fmt"
         << "yuv420p";
    if (!container.isEmpty())
        args << "-f" << container;
    args << "-y" << path;
    return QProcess::execute(QStringLiteral("/usr/bin/ffmpeg"), args) == 0;
}

void tst_KLMaterialTrans::systemToolConvertsAClip()
{
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    QVERIFY(makeClip(pres() + QStringLiteral("/Clip.MP4"), true));
    touch(QStringLiteral("Clip.mp3"), "stale");
    QVERIFY(run());
    QFile mp3(pres() + QStringLiteral("/Clip.mp3"));
    QVERIFY(mp3.open(QIODevice::ReadOnly));
    const QByteArray head = mp3.read(3);
    // An ID3 tag or an MPEG audio frame header.
    QVERIFY2(head == "ID3" || (head.size() >= 2 && quint8(head[0]) == 0xFF && (quint8(head[1]) & 0xE0) == 0xE0),
             head.toHex().constData());
    QVERIFY(mp3.size() > 1000);
}

void tst_KLMaterialTrans::systemToolRefusesAPlaylistInDisguise()
{
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    // A real clip outside the package, named by a playlist that poses as a video of the package.
    QTemporaryDir outside;
    const QString clip = outside.filePath("private.mp4");
    QVERIFY(makeClip(clip, true));
    touch(QStringLiteral("lesson.mp4"),
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + clip.toUtf8() + "\n#EXT-X-ENDLIST\n");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("audio conversion")));
    // The playlist's video goes without an MP3; the package is still complete.
    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(pres() + QStringLiteral("/lesson.mp3")));
}

// A package ships its own sound for a page (intro.mp3) beside a page video of the same base name that
// cannot be converted: the package's sound stays, byte for byte.
void tst_KLMaterialTrans::failedConversionKeepsThePackagesOwnSound()
{
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    const QString own = pres() + QStringLiteral("/intro.mp3");
    QVERIFY(QProcess::execute(QStringLiteral("/usr/bin/ffmpeg"),
                              {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=1",
                               "-codec", "libmp3lame", "-y", own}) == 0);
    QFile shipped(own);
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    const QByteArray before = shipped.readAll();
    shipped.close();
    QVERIFY(before.size() > 1000);
    QTemporaryDir outside;
    const QString clip = outside.filePath("clip.mp4");
    QVERIFY(makeClip(clip, true));
    touch(QStringLiteral("intro.v2.mp4"),
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + clip.toUtf8() + "\n#EXT-X-ENDLIST\n");

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("audio conversion failed")));
    QVERIFY(run());
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QCOMPARE(shipped.readAll(), before);
    QCOMPARE(QDir(pres()).entryList(QDir::Files, QDir::Name), (QStringList{"intro.mp3", "intro.v2.mp4"}));
}

void tst_KLMaterialTrans::systemToolConvertsWhatTheNameHides_data()
{
    QTest::addColumn<QString>("container");
    QTest::newRow("mpeg-ts named .mp4") << "mpegts";
    QTest::newRow("webm named .mp4") << "webm";
}

void tst_KLMaterialTrans::systemToolConvertsWhatTheNameHides()
{
    QFETCH(QString, container);
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    QVERIFY(makeClip(pres() + QStringLiteral("/page.mp4"), true, container));
    QVERIFY(run());
    QVERIFY(QFileInfo(pres() + QStringLiteral("/page.mp3")).size() > 1000);
}

void tst_KLMaterialTrans::systemToolRefusesListsPosingAsVideos_data()
{
    addDisguisedListRows();
}

void tst_KLMaterialTrans::systemToolRefusesListsPosingAsVideos()
{
    QFETCH(QString, list);
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    // One clip for every row: the list's target is a copy of it.
    static QTemporaryDir clips;
    const QString clip = clips.filePath(QStringLiteral("clip.ts"));
    QVERIFY(QFileInfo::exists(clip) || makeClip(clip, true, QStringLiteral("mpegts")));
    QVERIFY(
        !writeDisguisedList(pres() + QStringLiteral("/lesson.mp4"), list, clip, m_dir->filePath("outside")).isEmpty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("audio conversion failed")));
    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(pres() + QStringLiteral("/lesson.mp3")));
}

void tst_KLMaterialTrans::silentVideosAreSkipped()
{
    if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
        QSKIP("the system's ffmpeg is not installed");
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    // A package may show a video without sound: it has nothing to convert and the package completes,
    // while the video with sound beside it is still converted.
    QVERIFY(makeClip(pres() + QStringLiteral("/a-silent.mp4"), false));
    QVERIFY(makeClip(pres() + QStringLiteral("/b-sound.mp4"), true));
    QVERIFY(!KLMaterialTrans::hasSound(pres() + QStringLiteral("/a-silent.mp4")));
    QVERIFY(KLMaterialTrans::hasSound(pres() + QStringLiteral("/b-sound.mp4")));
    QVERIFY(run());
    QVERIFY(!QFileInfo::exists(pres() + QStringLiteral("/a-silent.mp3")));
    QVERIFY(QFileInfo(pres() + QStringLiteral("/b-sound.mp3")).size() > 1000);
}

namespace {

qint64 peakMemoryBytes()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

} // namespace

// Package videos that cost FFmpeg gigabytes and tens of seconds to open and find the streams of
// (measured unguarded: 1.9 GB and 36 s for the tables in another box, 2.2 GB and 42 s for the edit list,
// 2.1 GB and 20 s for the FLV file posing as an MP4): the media judge refuses each, so neither the
// program nor the tool opens it, and the videos beside them are still converted.
void tst_KLMaterialTrans::videosCostlyToOpenAreNotConverted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    CostlyMedia::Movie tables;
    tables.samples = 80000000;
    tables.place = CostlyMedia::TablePlace::InDinf;
    QTest::newRow("80 million samples, tables inside dinf") << CostlyMedia::movieHead(tables);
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

void tst_KLMaterialTrans::videosCostlyToOpenAreNotConverted()
{
    QFETCH(QByteArray, bytes);
    touch(QStringLiteral("a-costly.mp4"), bytes);
    touch(QStringLiteral("b-plain.mp4"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^audio conversion refused the video .*a-costly")));
    const qint64 peakBefore = peakMemoryBytes();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(run());
    const qint64 ranMs = timer.elapsed();
    const qint64 grownBytes = peakMemoryBytes() - peakBefore;
    qInfo("converted in %lld ms, peak memory grown by %lld KB", ranMs, grownBytes / 1024);
    const QList<QStringList> done = runs();
    QCOMPARE(done.size(), 1);
    QCOMPARE(reads(), QStringList{pres() + QStringLiteral("/b-plain.mp4")});
    // Sanity bounds: the judge holds a file to 2 s (6 s on a machine too loaded to give it a quarter of
    // a processor), while an unguarded open of these costs 20-42 s and some 2 GB.
    QVERIFY2(ranMs < 20000, "the conversion took 20 s or more");
    QVERIFY2(grownBytes < 64 * 1024 * 1024, "64 MB or more spent on the videos");
}

// The file judged is the file the tool reads: one put at the video's name after the judgement (a costly
// one, which the judge would have refused) is never read, nor is the conversion's result made from it.
void tst_KLMaterialTrans::fileSwappedAfterTheJudgementIsNotRead()
{
    CostlyMedia::Movie tables;
    tables.samples = 80000000;
    tables.place = CostlyMedia::TablePlace::InDinf;
    const QByteArray costly = CostlyMedia::movieHead(tables);
    touch(QStringLiteral("page.mp4"));
    const QString judged = pres() + QStringLiteral("/.judged");
    int swaps = 0;
    KLMediaInput::setAllowedHook([&](const QString& path) {
        if (path != pres() + QStringLiteral("/page.mp4") || swaps++ > 0)
            return;
        QVERIFY(QFile::rename(path, judged));
        touch(QStringLiteral("page.mp4"), costly);
    });
    QVERIFY(run());
    KLMediaInput::setAllowedHook(nullptr);
    QCOMPARE(swaps, 1);
    QCOMPARE(reads(), QStringList{judged});
    QFile mp3(pres() + QStringLiteral("/page.mp3"));
    QVERIFY(mp3.open(QIODevice::ReadOnly));
    QCOMPARE(mp3.readAll(), QByteArray(".judged\n"));
}

QTEST_GUILESS_MAIN(tst_KLMaterialTrans)
#include "tst_klmaterialtrans.moc"
