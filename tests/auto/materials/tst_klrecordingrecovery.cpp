// Recordings a recorder left under their hidden name: moved to their final name when nobody writes them
// and FFmpeg reads them whole, left as they are otherwise. Fixtures are made with ffmpeg and cut or
// replaced as a crash (or a hostile file) would leave them; writers are this process, another process,
// and a child that outlives its holder.
#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "KLWriterLock.h"

#include "ChildKeepingLock.h"
#include "support/UnwholeLines.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kWaitMs = 60000;
const QString kName = QStringLiteral("2026-12-15-09-59-59-3456.mp4");
const QString kNextName = QStringLiteral("2026-12-15-10-00-00-3456.mp4");

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool makeMedia(const QString& path, const QStringList& outputOptions)
{
    QProcess ffmpeg;
    QStringList args{"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=160x120:rate=15:duration=2",
                     "-f",
                     "lavfi",
                     "-i",
                     "anullsrc=channel_layout=mono:sample_rate=48000",
                     "-t",
                     "2",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac"};
    args << outputOptions << ("file:" + path);
    ffmpeg.start("ffmpeg", args);
    return ffmpeg.waitForFinished(kWaitMs) && ffmpeg.exitCode() == 0 && QFileInfo(path).size() > 0;
}

// Every entry below folder, hidden ones too, with the content of each file.
QMap<QString, QByteArray> treeOf(const QString& folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        tree.insert(path.mid(folder.size() + 1), info.isSymLink() ? "link:" + info.symLinkTarget().toUtf8()
                                                 : info.isDir()   ? QByteArray("<folder>")
                                                                  : contentOf(path));
    }
    return tree;
}

enum class Content
{
    WholeIndexFirst, // the recorder's own layout (+faststart)
    WholeIndexAtEnd, // as a recording finished without the move of its index
    CutInSamples,    // index first, the samples cut short
    CutBeforeIndex,  // index at the end, cut off with it
    Empty,           // the recorder was killed before the encoder wrote
    HeaderOnly,      // the first box only
    NotMedia,        // text
    Matroska,        // whole, but no MP4
};

} // namespace

Q_DECLARE_METATYPE(Content)

class tst_KLRecordingRecovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void judgedByWhatFFmpegReads_data();
    void judgedByWhatFFmpegReads();
    void onlyRecordingsHiddenNamesAreTaken_data();
    void onlyRecordingsHiddenNamesAreTaken();
    void heldByAWriterIsLeftAlone_data();
    void heldByAWriterIsLeftAlone();
    void takenFinalNameGivesALaterSecond_data();
    void takenFinalNameGivesALaterSecond();
    void unwholeIsToldOnce();
    void unchangedFilesCostNothingAgain_data();
    void unchangedFilesCostNothingAgain();
    void nameFreedLaterIsTaken();
    void changedBetweenJudgementAndMove_data();
    void changedBetweenJudgementAndMove();
    void thousandsOfFiles();
    void stopsBeforeItsNextFile();

private:
    QByteArray bytesOf(Content content) const;
    QString lesson() const { return m_root + "/3456"; }

    QTemporaryDir m_dir;
    QString m_root; // the user's recordings folder of the test
    QByteArray m_indexFirst;
    QByteArray m_indexAtEnd;
    QByteArray m_matroska;
    int m_case = 0;
};

void tst_KLRecordingRecovery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString first = m_dir.filePath("first.mp4");
    const QString atEnd = m_dir.filePath("at-end.mp4");
    const QString mkv = m_dir.filePath("whole.mkv");
    QVERIFY(makeMedia(first, {"-movflags", "+faststart", "-f", "mp4"}));
    QVERIFY(makeMedia(atEnd, {"-f", "mp4"}));
    QVERIFY(makeMedia(mkv, {"-f", "matroska"}));
    m_indexFirst = contentOf(first);
    m_indexAtEnd = contentOf(atEnd);
    m_matroska = contentOf(mkv);
    // The layouts are what the rows say they are.
    QVERIFY(m_indexFirst.indexOf("moov") < m_indexFirst.indexOf("mdat"));
    QVERIFY(m_indexAtEnd.indexOf("moov") > m_indexAtEnd.indexOf("mdat"));
    QVERIFY(KLRecordingRecovery::isWhole(first));
    QVERIFY(KLRecordingRecovery::isWhole(atEnd));
}

void tst_KLRecordingRecovery::init()
{
    m_root = m_dir.filePath(QString("case-%1/Record/tch_12").arg(++m_case));
    QVERIFY(QDir().mkpath(lesson()));
}

QByteArray tst_KLRecordingRecovery::bytesOf(Content content) const
{
    switch (content) {
    case Content::WholeIndexFirst: return m_indexFirst;
    case Content::WholeIndexAtEnd: return m_indexAtEnd;
    case Content::CutInSamples: return m_indexFirst.left(m_indexFirst.size() * 3 / 4);
    case Content::CutBeforeIndex: return m_indexAtEnd.left(m_indexAtEnd.indexOf("moov") - 4);
    case Content::Empty: return QByteArray();
    case Content::HeaderOnly: return m_indexFirst.left(32);
    case Content::NotMedia: return QByteArray("a recording\n").repeated(100);
    case Content::Matroska: return m_matroska;
    }
    return QByteArray();
}

void tst_KLRecordingRecovery::judgedByWhatFFmpegReads_data()
{
    QTest::addColumn<Content>("content");
    QTest::addColumn<bool>("whole");

    QTest::newRow("whole, index first") << Content::WholeIndexFirst << true;
    QTest::newRow("whole, index at the end") << Content::WholeIndexAtEnd << true;
    QTest::newRow("samples cut short") << Content::CutInSamples << false;
    QTest::newRow("cut before its index") << Content::CutBeforeIndex << false;
    QTest::newRow("empty") << Content::Empty << false;
    QTest::newRow("first box only") << Content::HeaderOnly << false;
    QTest::newRow("text") << Content::NotMedia << false;
    QTest::newRow("whole Matroska") << Content::Matroska << false;
}

void tst_KLRecordingRecovery::judgedByWhatFFmpegReads()
{
    QFETCH(Content, content);
    QFETCH(bool, whole);

    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    const QByteArray bytes = bytesOf(content);
    QVERIFY(writeFile(part, bytes));
    QCOMPARE(KLRecordingRecovery::isWhole(part), whole);

    UnwholeLines told;
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QCOMPARE(result.written, QStringList());
    if (whole) {
        QCOMPARE(result.placed, QStringList{final});
        QCOMPARE(result.unwhole, QStringList());
        QCOMPARE(treeOf(m_root), (QMap<QString, QByteArray>{{"3456", "<folder>"}, {"3456/" + kName, bytes}}));
        QCOMPARE(told.lines(), QStringList());
    } else {
        QCOMPARE(result.placed, QStringList());
        QCOMPARE(result.unwhole, QStringList{part});
        QCOMPARE(treeOf(m_root),
                 (QMap<QString, QByteArray>{{"3456", "<folder>"}, {"3456/." + kName + ".part", bytes}}));
        QCOMPARE(told.lines(), QStringList{part});
    }
}

// Only the names the recorder writes under are looked at, in the folders the page lists: nothing else is
// moved, opened or created, whatever it holds.
void tst_KLRecordingRecovery::onlyRecordingsHiddenNamesAreTaken_data()
{
    QTest::addColumn<QString>("where");  // below the user's recordings folder
    QTest::addColumn<QString>("kind");   // file, link, folder
    QTest::addColumn<QString>("placed"); // empty: left alone

    QTest::newRow("lesson folder") << "3456/." + kName + ".part"
                                   << "file"
                                   << "3456/" + kName;
    QTest::newRow("two folders down") << "x/3456/." + kName + ".part"
                                      << "file"
                                      << "x/3456/" + kName;
    QTest::newRow("the recordings folder itself") << "." + kName + ".part"
                                                  << "file" << kName;
    QTest::newRow("second name") << "3456/." + kName + ".2.part"
                                 << "file"
                                 << "3456/" + kName;
    QTest::newRow("no time stamp") << "3456/.lesson.mp4.part"
                                   << "file"
                                   << "";
    QTest::newRow("not hidden") << "3456/" + kName + ".part"
                                << "file"
                                << "";
    QTest::newRow("number 1 written out") << "3456/." + kName + ".1.part"
                                          << "file"
                                          << "";
    QTest::newRow("in a hidden folder") << "3456/.old/." + kName + ".part"
                                        << "file"
                                        << "";
    QTest::newRow("link to a whole recording") << "3456/." + kName + ".part"
                                               << "link"
                                               << "";
    QTest::newRow("folder with the name") << "3456/." + kName + ".part"
                                          << "folder"
                                          << "";
}

void tst_KLRecordingRecovery::onlyRecordingsHiddenNamesAreTaken()
{
    QFETCH(QString, where);
    QFETCH(QString, kind);
    QFETCH(QString, placed);

    const QString path = m_root + "/" + where;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QString elsewhere = m_dir.filePath(QString("elsewhere-%1.mp4").arg(m_case));
    QVERIFY(writeFile(elsewhere, m_indexFirst));
    if (kind == "file")
        QVERIFY(writeFile(path, m_indexFirst));
    else if (kind == "link")
        QVERIFY(QFile::link(elsewhere, path));
    else
        QVERIFY(QDir().mkpath(path + "/inside"));
    QMap<QString, QByteArray> expected = treeOf(m_root);
    if (!placed.isEmpty()) {
        expected.remove(where);
        expected.insert(placed, m_indexFirst);
    }

    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QCOMPARE(result.placed, placed.isEmpty() ? QStringList() : QStringList{m_root + "/" + placed});
    QCOMPARE(treeOf(m_root), expected);
    QCOMPARE(contentOf(elsewhere), m_indexFirst);
}

// Whoever writes a recording holds its lock: this copy of the program, another one, or the encoder a
// program started and that finishes the file after the program is gone. Such a file is not touched,
// however whole it looks; once let go, it is taken.
void tst_KLRecordingRecovery::heldByAWriterIsLeftAlone_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("this process") << "this";
    QTest::newRow("another process") << "other";
    QTest::newRow("a child that outlives its holder") << "child";
}

void tst_KLRecordingRecovery::heldByAWriterIsLeftAlone()
{
    QFETCH(QString, holder);
    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    QVERIFY(writeFile(part, m_indexFirst));

    KLWriterLock lock;
    QProcess other;
    ChildKeepingLock child(lock);
    if (holder == "this") {
        QVERIFY(lock.tryLock(part, KLWriterLock::IfMissing::Fail));
    } else if (holder == "other") {
        other.start("flock", {"--exclusive", "--nonblock", part, "sleep", "60"});
        QVERIFY(other.waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(KLWriterLock::isHeld(part), kWaitMs);
    } else {
        QVERIFY(lock.tryLock(part, KLWriterLock::IfMissing::Fail));
        child.start("sleep", {"60"});
        QVERIFY(child.waitForStarted(kWaitMs));
        lock.unlock();
        QVERIFY(KLWriterLock::isHeld(part));
    }
    const QMap<QString, QByteArray> before = treeOf(m_root);

    UnwholeLines told;
    KLRecordingRecovery recovery;
    for (int listing = 0; listing < 2; ++listing) {
        const KLRecordingRecovery::Result result = recovery.recover(m_root);
        QCOMPARE(result.written, QStringList{part});
        QCOMPARE(result.placed, QStringList());
        QCOMPARE(treeOf(m_root), before);
    }
    QVERIFY(KLWriterLock::isHeld(part));

    // The writer is done.
    lock.unlock();
    if (other.state() != QProcess::NotRunning) {
        QProcess::execute("pkill", {"-KILL", "-P", QString::number(other.processId())});
        other.kill();
        QVERIFY(other.waitForFinished(kWaitMs));
    }
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        QVERIFY(child.waitForFinished(kWaitMs));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(part), kWaitMs);
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QCOMPARE(result.placed, QStringList{final});
    QCOMPARE(contentOf(final), m_indexFirst);
    QCOMPARE(told.lines(), QStringList());
}

enum class Occupant
{
    File,
    DanglingLink,
    WholePart, // a second recording of the same second, under its second hidden name
};

Q_DECLARE_METATYPE(QList<Occupant>)

// The final name is taken (a lesson entered again within one second, or something hostile put there):
// the recording takes the next free second, and what had the name keeps it as it was.
void tst_KLRecordingRecovery::takenFinalNameGivesALaterSecond_data()
{
    QTest::addColumn<QList<Occupant>>("taken"); // what has the final name, then the next second's
    QTest::addColumn<QStringList>("placed");

    QTest::newRow("an earlier recording") << QList<Occupant>{Occupant::File} << QStringList{kNextName};
    QTest::newRow("a dangling link") << QList<Occupant>{Occupant::DanglingLink} << QStringList{kNextName};
    QTest::newRow("this and the next second")
        << QList<Occupant>{Occupant::File, Occupant::File} << QStringList{"2026-12-15-10-00-01-3456.mp4"};
    QTest::newRow("two recordings of one second")
        << QList<Occupant>{Occupant::WholePart} << QStringList{kName, kNextName};
}

void tst_KLRecordingRecovery::takenFinalNameGivesALaterSecond()
{
    QFETCH(QList<Occupant>, taken);
    QFETCH(QStringList, placed);

    const QString final = lesson() + "/" + kName;
    QVERIFY(writeFile(KLRecordingFile::partFile(final), m_indexFirst));
    const QString target = m_dir.filePath(QString("target-%1.mp4").arg(m_case));
    QMap<QString, QByteArray> expected;
    expected.insert("3456", "<folder>");
    for (int i = 0; i < taken.size(); ++i) {
        const QString path = i == 0 ? final : KLRecordingFile::laterFile(final, i);
        const QString name = "3456/" + QFileInfo(path).fileName();
        switch (taken.at(i)) {
        case Occupant::File:
            QVERIFY(writeFile(path, "an earlier recording"));
            expected.insert(name, "an earlier recording");
            break;
        case Occupant::DanglingLink:
            QVERIFY(QFile::link(target, path));
            expected.insert(name, "link:" + target.toUtf8());
            break;
        case Occupant::WholePart: QVERIFY(writeFile(KLRecordingFile::partFile(final, 2), m_indexAtEnd)); break;
        }
    }

    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QStringList placedNames;
    for (const QString& path : result.placed)
        placedNames << QFileInfo(path).fileName();
    placedNames.sort();
    QCOMPARE(placedNames, placed);
    // Both recordings of one second are there, each under a name of its own.
    QByteArrayList contents;
    for (const QString& name : placed) {
        contents << contentOf(lesson() + "/" + name);
        expected.insert("3456/" + name, contents.last());
    }
    if (taken.contains(Occupant::WholePart)) {
        QVERIFY(contents.contains(m_indexFirst));
        QVERIFY(contents.contains(m_indexAtEnd));
    } else {
        QCOMPARE(contents, QByteArrayList{m_indexFirst});
    }
    QCOMPARE(treeOf(m_root), expected);
    QVERIFY(!QFileInfo::exists(target));
}

// A file that is not whole is said once, not at every listing; written anew, it is said again.
void tst_KLRecordingRecovery::unwholeIsToldOnce()
{
    const QString part = KLRecordingFile::partFile(lesson() + "/" + kName);
    const QString second = KLRecordingFile::partFile(lesson() + "/" + kNextName);
    QVERIFY(writeFile(part, bytesOf(Content::CutBeforeIndex)));
    QVERIFY(writeFile(second, bytesOf(Content::Empty)));

    UnwholeLines told;
    KLRecordingRecovery recovery;
    for (int listing = 0; listing < 3; ++listing)
        QCOMPARE(recovery.recover(m_root).unwhole.size(), 2);
    QStringList lines = told.lines();
    lines.sort();
    QCOMPARE(lines, QStringList({part, second}));

    QVERIFY(writeFile(part, bytesOf(Content::CutInSamples)));
    QCOMPARE(recovery.recover(m_root).unwhole.size(), 2);
    QCOMPARE(told.lines().count(part), 2);
    QCOMPARE(told.lines().count(second), 1);
}

namespace {

// Every message logged while it lives (main thread).
struct LogLines
{
    LogLines()
    {
        current() = this;
        previous = qInstallMessageHandler(&LogLines::handle);
    }
    ~LogLines()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (current() != nullptr) {
            current()->lines.append(text);
            if (current()->previous != nullptr)
                current()->previous(type, context, text);
        }
    }
    static LogLines*& current()
    {
        static LogLines* lines = nullptr;
        return lines;
    }
    // The lines that name path.
    int countNaming(const QString& path) const
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.endsWith(QLatin1String(" : ") + path) ? 1 : 0;
        return n;
    }
    QtMessageHandler previous = nullptr;
    QStringList lines;
};

// A judge that counts its calls and takes a file for whole when its text says so, so that folders of
// many recordings need no encoder.
struct TextJudge
{
    KLRecordingRecovery::Judge judge()
    {
        return [this](const QString& path) {
            ++calls;
            return contentOf(path).startsWith("whole");
        };
    }
    int calls = 0;
};

int entriesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size();
}

// The final name of the i-th recording of a folder of many, each in a second of its own an hour apart
// from the next, so that the later seconds of one never meet another's.
QString manyName(int i)
{
    return QDateTime(QDate(2026, 12, 15), QTime(0, 0), Qt::UTC)
               .addSecs(qint64(i) * 3600)
               .toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")) +
           QStringLiteral("-3456.mp4");
}

} // namespace

// A folder of hidden recordings whose names are taken (an earlier copy of the program placed its own
// recordings there, or someone filled the folder): each file costs a bounded number of renames and one
// judgement, and a second pass over the same files costs none; a file that cannot be placed is kept
// and said once.
void tst_KLRecordingRecovery::unchangedFilesCostNothingAgain_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("taken"); // names taken of each: the final one and the next seconds'
    QTest::addColumn<bool>("placed");

    QTest::newRow("whole, final name free") << QByteArray("whole") << 0 << true;
    QTest::newRow("whole, final name taken") << QByteArray("whole") << 1 << true;
    QTest::newRow("whole, all but the last name taken")
        << QByteArray("whole") << KLRecordingRecovery::kNamesTried - 1 << true;
    QTest::newRow("whole, every name taken") << QByteArray("whole") << KLRecordingRecovery::kNamesTried << false;
    QTest::newRow("broken") << QByteArray("broken") << 0 << false;
}

void tst_KLRecordingRecovery::unchangedFilesCostNothingAgain()
{
    QFETCH(QByteArray, content);
    QFETCH(int, taken);
    QFETCH(bool, placed);
    constexpr int kFiles = 20;

    QStringList parts;
    for (int i = 0; i < kFiles; ++i) {
        const QString final = lesson() + "/" + manyName(i);
        parts << KLRecordingFile::partFile(final);
        QVERIFY(writeFile(parts.last(), content));
        for (int second = 0; second < taken; ++second)
            QVERIFY(writeFile(second == 0 ? final : KLRecordingFile::laterFile(final, second), "taken"));
    }
    const int entries = entriesIn(lesson());

    LogLines log;
    TextJudge judge;
    KLRecordingRecovery recovery;
    recovery.setJudge(judge.judge());
    const KLRecordingRecovery::Result first = recovery.recover(m_root);
    QCOMPARE(judge.calls, kFiles);
    QCOMPARE(recovery.counts().judged, qint64(kFiles));
    // A taken name costs no rename: the folder's listing says it is taken.
    QCOMPARE(recovery.counts().renames, qint64(placed ? kFiles : 0));
    QCOMPARE(first.placed.size(), placed ? kFiles : 0);
    const bool whole = content == "whole";
    QCOMPARE(first.unplaced, whole && !placed ? parts : QStringList());
    QCOMPARE(first.unwhole, whole ? QStringList() : parts);
    for (const QString& part : parts)
        QCOMPARE(log.countNaming(part), placed ? 0 : 1);
    QStringList expectedPlaces;
    for (const QString& part : parts) {
        const QString final = KLRecordingFile::finalFileOf(part);
        if (placed)
            expectedPlaces << (taken == 0 ? final : KLRecordingFile::laterFile(final, taken));
    }
    QCOMPARE(first.placed, expectedPlaces);
    for (const QString& path : first.placed)
        QCOMPARE(contentOf(path), content);
    QCOMPARE(entriesIn(lesson()), entries);

    // Again, and again: nothing is judged, renamed or said twice.
    for (int pass = 0; pass < 2; ++pass) {
        const KLRecordingRecovery::Result again = recovery.recover(m_root);
        QCOMPARE(judge.calls, kFiles);
        QCOMPARE(recovery.counts().renames, qint64(placed ? kFiles : 0));
        QCOMPARE(again.placed, QStringList());
        QCOMPARE(again.unplaced, first.unplaced);
        QCOMPARE(again.unwhole, first.unwhole);
        for (const QString& part : parts)
            QCOMPARE(log.countNaming(part), placed ? 0 : 1);
    }

    // A file written anew is judged and said anew.
    if (!placed) {
        QVERIFY(writeFile(parts.first(), content + "!"));
        recovery.recover(m_root);
        QCOMPARE(judge.calls, kFiles + 1);
        QCOMPARE(log.countNaming(parts.first()), 2);
    }
}

// Every name a whole recording may take was taken: kept. Once one of them is free it is placed there at
// the next pass, without being judged again; an occupant that comes back meanwhile is not replaced.
void tst_KLRecordingRecovery::nameFreedLaterIsTaken()
{
    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    QVERIFY(writeFile(part, "whole"));
    QStringList names;
    for (int second = 0; second < KLRecordingRecovery::kNamesTried; ++second) {
        names << (second == 0 ? final : KLRecordingFile::laterFile(final, second));
        QVERIFY(writeFile(names.last(), "taken"));
    }

    TextJudge judge;
    KLRecordingRecovery recovery;
    recovery.setJudge(judge.judge());
    QCOMPARE(recovery.recover(m_root).unplaced, QStringList{part});

    // A later second is freed, then the final name too; the first free one wins.
    QVERIFY(QFile::remove(names.at(7)));
    QVERIFY(QFile::remove(names.at(3)));
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QCOMPARE(result.placed, QStringList{names.at(3)});
    QCOMPARE(contentOf(names.at(3)), QByteArray("whole"));
    QCOMPARE(contentOf(names.at(0)), QByteArray("taken"));
    QVERIFY(!QFileInfo::exists(names.at(7)));
    QVERIFY(!QFileInfo::exists(part));
    QCOMPARE(judge.calls, 1);
    QCOMPARE(recovery.counts().renames, qint64(1));
}

// Someone who ignores the writer's lock changes the file after it was judged, before it is moved: it is
// not moved, not remembered, and judged again at the next pass.
void tst_KLRecordingRecovery::changedBetweenJudgementAndMove_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("after"); // what the hidden name holds then; empty: nothing
    QTest::addColumn<bool>("placedNext");

    QTest::newRow("grown") << "grow" << QByteArray("whole, and more") << true;
    QTest::newRow("cut short") << "cut" << QByteArray("who") << false;
    QTest::newRow("replaced by another file") << "replace" << QByteArray("whole again") << true;
    QTest::newRow("removed") << "remove" << QByteArray() << false;
}

void tst_KLRecordingRecovery::changedBetweenJudgementAndMove()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, after);
    QFETCH(bool, placedNext);

    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    QVERIFY(writeFile(part, "whole"));

    TextJudge judge;
    KLRecordingRecovery recovery;
    recovery.setJudge(judge.judge());
    int moves = 0;
    recovery.setHook([&](KLRecordingRecovery::Stage stage, const QString& path, const std::atomic_bool&) {
        if (stage != KLRecordingRecovery::Stage::Move || moves++ > 0)
            return;
        QCOMPARE(path, part);
        if (change == "grow") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write(", and more");
        } else if (change == "cut") {
            QVERIFY(QFile::resize(path, 3));
        } else if (change == "replace") {
            const QString other = m_dir.filePath(QString("other-%1").arg(m_case));
            QVERIFY(writeFile(other, "whole again"));
            QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        } else {
            QVERIFY(QFile::remove(path));
        }
    });
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QCOMPARE(moves, 1);
    QCOMPARE(result.placed, QStringList());
    QCOMPARE(result.changed, QStringList{part});
    QVERIFY(!QFileInfo::exists(final));
    QCOMPARE(QFileInfo::exists(part), !after.isEmpty());
    if (!after.isEmpty())
        QCOMPARE(contentOf(part), after);
    QCOMPARE(recovery.counts().renames, qint64(0));

    const KLRecordingRecovery::Result next = recovery.recover(m_root);
    QCOMPARE(judge.calls, after.isEmpty() ? 1 : 2);
    QCOMPARE(next.placed, placedNext ? QStringList{final} : QStringList());
    QCOMPARE(next.unwhole, !placedNext && !after.isEmpty() ? QStringList{part} : QStringList());
    if (placedNext)
        QCOMPARE(contentOf(final), after);
}

// Thousands of recordings left behind, a tenth of them with their final name taken and a tenth broken:
// each is judged once and moved with one rename, and the next pass costs nothing.
void tst_KLRecordingRecovery::thousandsOfFiles()
{
    constexpr int kFiles = 3000;
    QSet<QString> expected;
    for (int i = 0; i < kFiles; ++i) {
        const QString final = lesson() + "/" + manyName(i);
        const bool broken = i % 10 == 3;
        QVERIFY(writeFile(KLRecordingFile::partFile(final), broken ? "broken" : "whole"));
        if (i % 10 == 5) {
            QVERIFY(writeFile(final, "taken"));
            expected.insert(KLRecordingFile::laterFile(final, 1));
        } else if (!broken) {
            expected.insert(final);
        }
    }

    TextJudge judge;
    KLRecordingRecovery recovery;
    recovery.setJudge(judge.judge());
    QStringList told;
    const KLRecordingRecovery::Result result = recovery.recover(m_root, [&](const QString& path) { told << path; });
    QCOMPARE(judge.calls, kFiles);
    QCOMPARE(recovery.counts().renames, qint64(expected.size()));
    QCOMPARE(QSet<QString>(result.placed.cbegin(), result.placed.cend()), expected);
    QCOMPARE(told, result.placed);
    QCOMPARE(result.unwhole.size(), kFiles / 10);

    const KLRecordingRecovery::Result again = recovery.recover(m_root);
    QCOMPARE(judge.calls, kFiles);
    QCOMPARE(recovery.counts().renames, qint64(expected.size()));
    QCOMPARE(again.placed, QStringList());
    QCOMPARE(again.unwhole, result.unwhole);
}

// Told to stop (its page is going), a pass ends before its next file and leaves the rest as they are.
void tst_KLRecordingRecovery::stopsBeforeItsNextFile()
{
    for (int i = 0; i < 5; ++i)
        QVERIFY(writeFile(KLRecordingFile::partFile(lesson() + "/" + manyName(i)), "whole"));
    TextJudge judge;
    KLRecordingRecovery recovery;
    recovery.setJudge(judge.judge());
    recovery.setHook([&](KLRecordingRecovery::Stage stage, const QString&, const std::atomic_bool& stopping) {
        if (stage == KLRecordingRecovery::Stage::Move && judge.calls == 2) {
            recovery.requestStop();
            QVERIFY(stopping);
        }
    });
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    QVERIFY(result.stopped);
    QCOMPARE(result.placed.size(), 2);
    QCOMPARE(judge.calls, 2);
    QCOMPARE(QDir(lesson()).entryList(QDir::Files | QDir::Hidden).filter(".part").size(), 3);
}

QTEST_GUILESS_MAIN(tst_KLRecordingRecovery)
#include "tst_klrecordingrecovery.moc"
