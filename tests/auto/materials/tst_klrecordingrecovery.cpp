// Recordings a recorder left under their hidden name: moved to their final name when nobody writes them
// and FFmpeg reads them whole, left as they are otherwise. Fixtures are made with ffmpeg and cut or
// replaced as a crash (or a hostile file) would leave them; writers are this process, another process,
// and a child that outlives its holder.
#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "KLRecordingRecoveryRunner.h"
#include "KLWriterLock.h"

#include "MediaJudge.h"

#include "ChildKeepingLock.h"
#include "CostlyMedia.h"
#include "OverfullTables.h"
#include "PackageMedia.h"
#include "SlowMediaJudge.h"
#include "support/UnwholeLines.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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

bool makeMedia(const QString& path, const QStringList& outputOptions, const QStringList& inputs = {})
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
    if (!inputs.isEmpty())
        args = QStringList{"-v", "error", "-y"} + inputs;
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
        struct stat st;
        const bool plain = ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
        tree.insert(path.mid(folder.size() + 1), info.isSymLink() ? "link:" + info.symLinkTarget().toUtf8()
                                                 : info.isDir()   ? QByteArray("<folder>")
                                                 : plain          ? contentOf(path)
                                                                  : QByteArray("<no plain file>"));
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

namespace {

// A media judge that speaks the judge's protocol (its socket on standard input, "ready", a request of a
// kind, a number and a demuxer with the file as a descriptor; an answer of a verdict, the request's
// number and a running time) but breaks it as mode says. It allows a file that begins "whole" and
// refuses any other. It takes the requests that come within 300 ms of each other, up to four, before
// it answers any, so that several files are held at once; then:
//   "reorder": answers them last first;
//   "repeat":  answers each, then each again (the repeat allowing the file);
//   "die":     answers them in turn, and dies (SIGKILL) at a file that begins "die";
//   "overreport": answers them in turn, each saying it has run for 24 days, and at a file that begins
//              "burn" runs on the processor for good;
//   "dieonce:<marker>": as "die", and also at the first file it gets while no file is at <marker>
//              (which it then makes): ended once, as from outside.
// Run by this test program (main() below) as the judge program.
int craftedJudge(const std::string& mode)
{
    if (::send(0, "ready", 5, MSG_NOSIGNAL) != 5)
        return 0;
    struct Request
    {
        std::string number;
        int fd = -1;
    };
    const auto receive = [](Request* request) {
        char bytes[256];
        struct iovec part = {bytes, sizeof bytes - 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(0, &message, MSG_CMSG_CLOEXEC);
        if (got < 9)
            return false;
        request->number.assign(bytes + 1, 8);
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&request->fd, CMSG_DATA(header), sizeof(int));
        return true;
    };
    const std::string runningTime = mode == "overreport" ? "7fffffff" : "00000000";
    const auto answer = [&runningTime](const Request& request, char verdict) {
        const std::string message = std::string(1, verdict) + request.number + runningTime + "mov";
        return ::send(0, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
    };
    const auto begins = [](const Request& request, const char* text) {
        char head[8] = {};
        return ::pread(request.fd, head, std::strlen(text), 0) == ssize_t(std::strlen(text)) &&
               std::memcmp(head, text, std::strlen(text)) == 0;
    };
    for (;;) {
        std::vector<Request> held(1);
        if (!receive(&held[0]))
            ::_exit(0); // the program is gone
        struct pollfd more = {0, POLLIN, 0};
        while (held.size() < 4 && ::poll(&more, 1, 300) > 0) {
            Request request;
            if (!receive(&request))
                break;
            held.push_back(request);
        }
        if (mode == "reorder")
            std::reverse(held.begin(), held.end());
        for (const Request& request : held) {
            const bool dieOnce = mode.rfind("dieonce:", 0) == 0;
            if ((mode == "die" || dieOnce) && begins(request, "die"))
                ::raise(SIGKILL);
            if (dieOnce) {
                const int marker = ::open(mode.substr(8).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (marker >= 0) {
                    ::close(marker);
                    ::raise(SIGKILL);
                }
            }
            if (mode == "overreport" && begins(request, "burn")) {
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (!answer(request, begins(request, "whole") ? 'A' : 'R'))
                ::_exit(0);
            if (mode == "repeat" && !answer(request, 'A'))
                ::_exit(0);
        }
        for (const Request& request : held)
            ::close(request.fd);
    }
}

// The crafted judge above set as the media judge program for the life of this object.
class CraftedJudge
{
public:
    explicit CraftedJudge(const QString& mode)
    {
        QFile script(m_dir.filePath(QStringLiteral("crafted-judge")));
        if (!m_dir.isValid() || !script.open(QIODevice::WriteOnly))
            return;
        script.write("#!/bin/sh\nexec '" + QFile::encodeName(QCoreApplication::applicationFilePath()) +
                     "' --crafted-judge " + mode.toUtf8() + "\n");
        script.close();
        if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return;
        MediaJudge::setProgram(QFile::encodeName(script.fileName()).toStdString());
        m_valid = true;
    }
    ~CraftedJudge()
    {
        if (m_valid)
            MediaJudge::setProgram(std::string());
    }
    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace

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
    void overfullTablesAreRefusedFast_data();
    void overfullTablesAreRefusedFast();
    void costlyRecordingsAreNotWhole_data();
    void costlyRecordingsAreNotWhole();
    void twoHourRecordingIsWhole();
    void runnerStopsInTheMiddleOfASlowFile();
    void runnerStopsInTheMiddleOfAFolderWalk_data();
    void runnerStopsInTheMiddleOfAFolderWalk();
    void runnerStopsWithFilesAtTheJudge();
    void verdictsGoToTheirOwnFiles_data();
    void verdictsGoToTheirOwnFiles();
    void runningTimeReportedTooHighGivesNoMoreTime();
    void refusalByAnEndedJudgeIsJudgedOnceMore();
    void judgesTheLockedFileNotItsName_data();
    void judgesTheLockedFileNotItsName();
    void changedInPlaceWithItsTimeRestored_data();
    void changedInPlaceWithItsTimeRestored();
    void unreadableAtItsNameIsNamedOnce_data();
    void unreadableAtItsNameIsNamedOnce();
    void namesInTheLogAreEscapedAndBounded_data();
    void namesInTheLogAreEscapedAndBounded();

private:
    QByteArray bytesOf(Content content) const;
    QString lesson() const { return m_root + "/3456"; }

    QTemporaryDir m_dir;
    QString m_root; // the user's recordings folder of the test
    QByteArray m_indexFirst;
    QByteArray m_indexAtEnd;
    QByteArray m_matroska;
    QByteArray m_tiny; // one small video track, a few kilobytes
    QByteArray m_soundOnly; // a whole MP4 of one sound track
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
    const QString tiny = m_dir.filePath("tiny.mp4");
    QVERIFY(makeMedia(tiny, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4"},
                      {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=2"}));
    m_tiny = contentOf(tiny);
    const QString sound = m_dir.filePath("sound.mp4");
    QVERIFY(makeMedia(sound, {"-c:a", "aac", "-f", "mp4"},
                      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"}));
    m_soundOnly = contentOf(sound);
    QVERIFY(KLRecordingRecovery::isWhole(tiny));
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
            n += line.endsWith(QLatin1String(" : \"") + path + QLatin1Char('"')) ? 1 : 0;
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

Q_DECLARE_METATYPE(OverfullTables::Field)
Q_DECLARE_METATYPE(CostlyMedia::TablePlace)

namespace {

// The peak memory of this process so far, in bytes.
qint64 peakMemoryBytes()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

} // namespace

// A hidden recording whose one track's tables name 80,000,000 samples in a few kilobytes: judged not
// whole before FFmpeg builds an index of it, in well under a second and without a gigabyte of memory
// (FFmpeg alone spends minutes and about 2 GB on it).
void tst_KLRecordingRecovery::overfullTablesAreRefusedFast_data()
{
    QTest::addColumn<OverfullTables::Field>("field");
    QTest::newRow("stsz sample count") << OverfullTables::Field::SampleCount;
    QTest::newRow("stts run") << OverfullTables::Field::TimeRun;
    QTest::newRow("stsc samples per chunk") << OverfullTables::Field::SamplesPerChunk;
    QTest::newRow("stco entry count") << OverfullTables::Field::ChunkCount;
    QTest::newRow("every sample count") << OverfullTables::Field::Every;
}

void tst_KLRecordingRecovery::overfullTablesAreRefusedFast()
{
    QFETCH(OverfullTables::Field, field);

    const QByteArray crafted = OverfullTables::patched(m_tiny, field);
    QVERIFY(!crafted.isEmpty());
    QCOMPARE(crafted.size(), m_tiny.size());
    QVERIFY2(m_tiny.size() < 16 * 1024, QByteArray::number(m_tiny.size()).constData());
    const QString part = KLRecordingFile::partFile(lesson() + "/" + kName);
    QVERIFY(writeFile(part, crafted));

    const qint64 peakBefore = peakMemoryBytes();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!KLRecordingRecovery::isWhole(part));
    const qint64 judgedMs = timer.elapsed();
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    const qint64 passMs = timer.elapsed() - judgedMs;
    const qint64 grownBytes = peakMemoryBytes() - peakBefore;
    qInfo("judged in %lld ms, a pass in %lld ms, peak memory grown by %lld KB", judgedMs, passMs,
          grownBytes / 1024);
    QCOMPARE(result.unwhole, QStringList{part});
    QCOMPARE(result.placed, QStringList());
    QVERIFY2(judgedMs < 1000 && passMs < 1000, "a judgement of the crafted file took a second or more");
    QVERIFY2(grownBytes < 64 * 1024 * 1024, "64 MB or more spent on the crafted file");
}

// Recordings left behind whose tables the check of known boxes passes and that cost FFmpeg gigabytes
// and tens of seconds to index (measured unguarded: 1.9 GB and 36 s for the tables in another box, 2.2
// GB and 42 s for the edit list, 1.9 GB and 24 s for the sparse file): the judge finds each not whole
// by what opening it costs, within seconds and without this process spending the memory, and the pass
// leaves it where it is. The same honest tables in an unusual box are whole and placed.
void tst_KLRecordingRecovery::costlyRecordingsAreNotWhole_data()
{
    QTest::addColumn<CostlyMedia::TablePlace>("place");
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("edits");
    QTest::addColumn<bool>("sparse");
    QTest::addColumn<bool>("whole");
    using CostlyMedia::TablePlace;
    QTest::newRow("80 million samples, tables inside dinf") << TablePlace::InDinf << 80000000 << 0 << false << false;
    QTest::newRow("80 million samples, tables inside meta") << TablePlace::InMeta << 80000000 << 0 << false << false;
    QTest::newRow("80 million samples, tables nine levels deep")
        << TablePlace::NineDeep << 80000000 << 0 << false << false;
    QTest::newRow("4000 edits over 100,000 samples") << TablePlace::InMinf << 100000 << 4000 << false << false;
    QTest::newRow("80 million one-byte samples, sparse 80 MB") << TablePlace::InMinf << 80000000 << 0 << true << false;
    QTest::newRow("100,000 samples, tables inside dinf, honest") << TablePlace::InDinf << 100000 << 0 << false << true;
}

void tst_KLRecordingRecovery::costlyRecordingsAreNotWhole()
{
    QFETCH(CostlyMedia::TablePlace, place);
    QFETCH(int, samples);
    QFETCH(int, edits);
    QFETCH(bool, sparse);
    QFETCH(bool, whole);

    CostlyMedia::Movie movie;
    movie.samples = quint32(samples);
    movie.editEntries = quint32(edits);
    movie.place = place;
    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    // Tables that name more samples than a megabyte come without them: a few hundred bytes.
    if (sparse)
        QVERIFY(CostlyMedia::writeSparse(part, CostlyMedia::movieHead(movie), samples));
    else if (samples > 1000000)
        QVERIFY(writeFile(part, CostlyMedia::movieHead(movie)));
    else
        QVERIFY(writeFile(part, CostlyMedia::movieBytes(movie)));

    const qint64 peakBefore = peakMemoryBytes();
    QElapsedTimer timer;
    timer.start();
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    const qint64 passMs = timer.elapsed();
    const qint64 grownBytes = peakMemoryBytes() - peakBefore;
    qInfo("a pass in %lld ms, peak memory grown by %lld KB", passMs, grownBytes / 1024);
    QCOMPARE(result.unwhole, whole ? QStringList() : QStringList{part});
    QCOMPARE(result.placed, whole ? QStringList{final} : QStringList());
    // Sanity bounds: the judge holds a file to 2 s (6 s on a machine too loaded to give it a quarter of
    // a processor) after a start of its own, while FFmpeg unguarded spends 20-42 s and some 2 GB.
    QVERIFY2(passMs < 15000, "a pass took 15 s or more");
    QVERIFY2(grownBytes < 64 * 1024 * 1024, "64 MB or more spent on the crafted file");
}

// A recording of two hours (picture at 30 frames a second and sound, as the recorder writes them, its
// index at the end: some 550,000 samples) is judged whole and placed: the judge's limits bound abuse,
// not a long class.
void tst_KLRecordingRecovery::twoHourRecordingIsWhole()
{
    const QString clip = m_dir.filePath("ten-seconds.mp4");
    QVERIFY(makeMedia(clip, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             "-f", "mp4"},
                      {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=30:duration=10", "-f", "lavfi", "-i",
                       "anullsrc=channel_layout=mono:sample_rate=48000", "-t", "10"}));
    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    // Looped by stream copy: two hours cost a few seconds to make.
    QVERIFY(makeMedia(part, {"-c", "copy", "-f", "mp4"}, {"-stream_loop", "719", "-i", "file:" + clip}));

    QElapsedTimer timer;
    timer.start();
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    qInfo("%lld bytes, a pass in %lld ms", QFileInfo(final).size(), timer.elapsed());
    QCOMPARE(result.unwhole, QStringList());
    QCOMPARE(result.placed, QStringList{final});
}

// Closing the program while the pass judges a file that costs FFmpeg seconds (4000 edits over 100,000
// samples: 42 s and 2.2 GB unguarded, cut at 2 s by the judge): the runner's destructor returns within
// a second, without waiting for the judgement's end, and the file stays as it was, to be judged at the
// next start.
void tst_KLRecordingRecovery::runnerStopsInTheMiddleOfASlowFile()
{
    CostlyMedia::Movie movie;
    movie.samples = 100000;
    movie.editEntries = 4000;
    const QByteArray slow = CostlyMedia::movieBytes(movie);
    const QString part = KLRecordingFile::partFile(lesson() + "/" + kName);
    QVERIFY(writeFile(part, slow));

    std::atomic_bool reading{false};
    std::atomic_int reads{0};
    auto runner = std::make_unique<KLRecordingRecoveryRunner>();
    runner->setHook([&](KLRecordingRecovery::Stage stage, const QString&, const std::atomic_bool&) {
        if (stage != KLRecordingRecovery::Stage::Read)
            return;
        ++reads;
        reading = true;
    });
    runner->recover(m_root);
    QTRY_VERIFY_WITH_TIMEOUT(reading, kWaitMs);
    QElapsedTimer timer;
    timer.start();
    runner.reset();
    const qint64 stoppedMs = timer.elapsed();
    qInfo("stopped in %lld ms after %d looks", stoppedMs, int(reads));
    // The judgement itself lasts 2 s at least (the judge's limit), 40 s unguarded.
    QVERIFY2(stoppedMs < 1000, "the runner waited for the end of the judgement");
    QCOMPARE(contentOf(part), slow);
}

void tst_KLRecordingRecovery::runnerStopsInTheMiddleOfAFolderWalk_data()
{
    QTest::addColumn<int>("folders");
    QTest::addColumn<int>("foldersInEach");

    QTest::newRow("20,000 empty folders side by side") << 20000 << 0;
    QTest::newRow("100 folders of 200 empty folders each") << 100 << 200;
}

// A recordings folder with folders by the ten thousand and not one recording: the runner is deleted (as
// the page closes) while it walks them, and returns at once. Walking them all takes seconds on a loaded
// machine (10,000 took 6 to 8 s), the bound is 1 s.
void tst_KLRecordingRecovery::runnerStopsInTheMiddleOfAFolderWalk()
{
    QFETCH(int, folders);
    QFETCH(int, foldersInEach);
    for (int i = 0; i < folders; ++i) {
        const QString folder = QStringLiteral("%1/walk-%2").arg(m_root).arg(i);
        QVERIFY(QDir().mkpath(folder));
        for (int j = 0; j < foldersInEach; ++j)
            QVERIFY(QDir().mkdir(QStringLiteral("%1/%2").arg(folder).arg(j)));
    }

    auto runner = std::make_unique<KLRecordingRecoveryRunner>();
    runner->recover(m_root);
    // Into the walk, most often.
    QTest::qWait(100);
    QElapsedTimer timer;
    timer.start();
    runner.reset();
    const qint64 stoppedMs = timer.elapsed();
    QVERIFY2(stoppedMs < 1000, qPrintable(QStringLiteral("the runner's delete waited %1 ms").arg(stoppedMs)));
}

// Closing the program while several files are at the judge (one that never answers): the runner's
// destructor returns within a second, each file stays as it was, and the judge's child is gone. A stop
// that waited for the verdicts of the files held would wait 8 s for each (the judge's limit of the
// clock), the bound is 1 s.
void tst_KLRecordingRecovery::runnerStopsWithFilesAtTheJudge()
{
    SlowMediaJudge judge(&MediaJudge::setProgram);
    QVERIFY(judge.isValid());
    QStringList parts;
    for (int i = 0; i < 6; ++i) {
        parts << KLRecordingFile::partFile(lesson() + "/" + manyName(i));
        QVERIFY(writeFile(parts.last(), bytesOf(Content::WholeIndexFirst)));
    }
    std::atomic_bool reading{false};
    auto runner = std::make_unique<KLRecordingRecoveryRunner>();
    runner->setHook([&](KLRecordingRecovery::Stage stage, const QString&, const std::atomic_bool&) {
        if (stage == KLRecordingRecovery::Stage::Read)
            reading = true;
    });
    runner->recover(m_root);
    QTRY_VERIFY_WITH_TIMEOUT(reading, kWaitMs);
    // The judge waits for the first file's verdict once four are on their way.
    QCOMPARE(runner->counts().judged, qint64(4));
    const pid_t child = judge.started();
    QVERIFY(SlowMediaJudge::runs(child));
    QElapsedTimer timer;
    timer.start();
    runner.reset();
    const qint64 stoppedMs = timer.elapsed();
    QVERIFY2(stoppedMs < 1000, qPrintable(QStringLiteral("the runner's delete waited %1 ms").arg(stoppedMs)));
    QVERIFY2(!SlowMediaJudge::runs(child), "the judge's child was left running");
    for (const QString& part : qAsConst(parts))
        QCOMPARE(contentOf(part), bytesOf(Content::WholeIndexFirst));
    QCOMPARE(QDir(lesson()).entryList({"*.mp4"}, QDir::Files), QStringList());
}

void tst_KLRecordingRecovery::verdictsGoToTheirOwnFiles_data()
{
    QTest::addColumn<QString>("mode");           // how the crafted judge breaks the protocol
    QTest::addColumn<QStringList>("contents");   // each file's, in order
    QTest::addColumn<bool>("everyWholePlaced");  // else only some of them (the first at least)

    const QStringList mixed{"whole 0", "broken 1", "whole 2", "whole 3", "broken 4", "whole 5", "broken 6", "whole 7"};
    QTest::newRow("answers out of turn") << "reorder" << mixed << true;
    QTest::newRow("answers each twice") << "repeat" << mixed << false;
    QTest::newRow("dies with files held")
        << "die" << QStringList{"whole 0", "die 1", "whole 2", "whole 3", "broken 4", "whole 5", "die 6", "whole 7"}
        << true;
}

// A judge that answers out of turn, answers twice, or dies while it holds several files: a verdict is
// applied to the file it was given for or to none. No file that is not whole is placed; answers out of
// turn still place every whole one; the files held behind one that killed the judge are judged again.
void tst_KLRecordingRecovery::verdictsGoToTheirOwnFiles()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, contents);
    QFETCH(bool, everyWholePlaced);

    CraftedJudge judge(mode);
    QVERIFY(judge.isValid());
    QSet<QString> whole;
    QSet<QString> notWhole;
    for (int i = 0; i < contents.size(); ++i) {
        const QString final = lesson() + "/" + manyName(i);
        QVERIFY(writeFile(KLRecordingFile::partFile(final), contents.at(i).toUtf8()));
        if (contents.at(i).startsWith("whole"))
            whole.insert(final);
        else
            notWhole.insert(KLRecordingFile::partFile(final));
    }
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    const QSet<QString> placed(result.placed.cbegin(), result.placed.cend());
    for (const QString& path : placed)
        QVERIFY2(whole.contains(path), qPrintable("not whole, but placed: " + path));
    for (const QString& part : qAsConst(notWhole)) {
        QVERIFY2(QFileInfo::exists(part), qPrintable("not whole, but moved: " + part));
        QVERIFY2(result.unwhole.contains(part), qPrintable("not said to be unwhole: " + part));
    }
    if (everyWholePlaced)
        QCOMPARE(placed, whole);
    else
        QVERIFY(placed.contains(lesson() + "/" + manyName(0)));
    QCOMPARE(result.changed, QStringList());
}

// Each answer of the judge says how long it has run, and the next file's 2 s of running count from there.
// A judge that says it has run for 24 days would give the file after it the 8 s of the clock instead: a
// file it runs on for good is refused only then. A report above what the system shows of its running
// time breaks the protocol, found at the first look after 2 s of the clock. The bound of 7 s leaves room
// for the judge's start on a loaded machine; without the check the pass takes 8 s or more on any machine.
void tst_KLRecordingRecovery::runningTimeReportedTooHighGivesNoMoreTime()
{
    CraftedJudge judge(QStringLiteral("overreport"));
    QVERIFY(judge.isValid());
    const QStringList contents{"whole 0", "whole 1", "burn 2"};
    for (int i = 0; i < contents.size(); ++i)
        QVERIFY(writeFile(KLRecordingFile::partFile(lesson() + "/" + manyName(i)), contents.at(i).toUtf8()));
    KLRecordingRecovery recovery;
    QElapsedTimer pass;
    pass.start();
    const KLRecordingRecovery::Result result = recovery.recover(m_root);
    const qint64 passMs = pass.elapsed();
    const QSet<QString> placed(result.placed.cbegin(), result.placed.cend());
    QCOMPARE(placed, (QSet<QString>{lesson() + "/" + manyName(0), lesson() + "/" + manyName(1)}));
    QVERIFY(QFileInfo::exists(KLRecordingFile::partFile(lesson() + "/" + manyName(2))));
    QVERIFY2(passMs < 7000, qPrintable(QStringLiteral("the pass took %1 ms").arg(passMs)));
}

// A judge's child ended while it judged a file (killed or stopped from outside, or by the file itself) has
// said nothing of the file for sure: the refusal holds for this pass, and the next pass judges the file
// once more. A whole recording whose judge was killed once is placed then, not kept hidden for the
// program's life; a file that ends its judge every time is refused again and then judged no more.
void tst_KLRecordingRecovery::refusalByAnEndedJudgeIsJudgedOnceMore()
{
    QTemporaryDir markers;
    QVERIFY(markers.isValid());
    CraftedJudge judge(QStringLiteral("dieonce:") + markers.filePath(QStringLiteral("ended")));
    QVERIFY(judge.isValid());
    const QString honest = lesson() + "/" + manyName(0);
    const QString killer = KLRecordingFile::partFile(lesson() + "/" + manyName(1));
    QVERIFY(writeFile(KLRecordingFile::partFile(honest), "whole 0"));
    QVERIFY(writeFile(killer, "die 1"));
    KLRecordingRecovery recovery;
    QHash<QString, int> judged;
    recovery.setHook([&](KLRecordingRecovery::Stage stage, const QString& path, const std::atomic_bool&) {
        if (stage == KLRecordingRecovery::Stage::Judge)
            ++judged[path];
    });

    const KLRecordingRecovery::Result first = recovery.recover(m_root);
    QCOMPARE(first.placed, QStringList());
    QVERIFY(QFileInfo::exists(KLRecordingFile::partFile(honest)));

    const KLRecordingRecovery::Result second = recovery.recover(m_root);
    QCOMPARE(second.placed, QStringList{honest});
    QVERIFY(second.unwhole.contains(killer));

    const KLRecordingRecovery::Result third = recovery.recover(m_root);
    QVERIFY(third.unwhole.contains(killer));
    QCOMPARE(judged.value(killer), 2);
    QCOMPARE(judged.value(KLRecordingFile::partFile(honest)), 2);
}

// Between the lock and the judgement, the hidden name is swapped for a link (to a FIFO, to a recording
// elsewhere): FFmpeg reads the file locked, never what the name leads to by then, and the pass ends; the
// file changed its name meanwhile, so it is neither placed nor remembered.
void tst_KLRecordingRecovery::judgesTheLockedFileNotItsName_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("link to a FIFO") << "fifo";
    QTest::newRow("link to a whole recording elsewhere") << "whole elsewhere";
}

void tst_KLRecordingRecovery::judgesTheLockedFileNotItsName()
{
    QFETCH(QString, target);

    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    const QString held = part + ".held";
    const QString elsewhere = m_dir.filePath(QString("elsewhere-%1").arg(m_case));
    QVERIFY(writeFile(part, bytesOf(Content::WholeIndexAtEnd)));
    if (target == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(elsewhere).constData(), 0600) == 0);
    else
        QVERIFY(writeFile(elsewhere, bytesOf(Content::WholeIndexFirst)));
    PackageMedia::OpenWatch elsewhereOpened(elsewhere);
    QVERIFY(elsewhereOpened.isValid());

    KLRecordingRecovery recovery;
    std::unique_ptr<PackageMedia::OpenWatch> lockedOpened;
    recovery.setHook([&](KLRecordingRecovery::Stage stage, const QString& path, const std::atomic_bool&) {
        if (stage != KLRecordingRecovery::Stage::Judge)
            return;
        QVERIFY(::rename(QFile::encodeName(path).constData(), QFile::encodeName(held).constData()) == 0);
        QVERIFY(QFile::link(elsewhere, path));
        // From here on, only the judgement opens the file locked.
        lockedOpened = std::make_unique<PackageMedia::OpenWatch>(held);
    });
    KLRecordingRecovery::Result result;
    std::atomic_bool done{false};
    QThread* pass = QThread::create([&] {
        result = recovery.recover(m_root);
        done = true;
    });
    pass->start();
    const bool ended = QTest::qWaitFor([&] { return bool(done); }, 20000);
    if (!ended && target == "fifo") {
        // Let a reader stuck on the FIFO go, so the suite can end.
        const int writer = ::open(QFile::encodeName(elsewhere).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    pass->wait();
    delete pass;
    QVERIFY2(ended, "the pass did not end");
    QVERIFY2(!elsewhereOpened.opened(), "what the link leads to was opened");
    QVERIFY(lockedOpened != nullptr);
    QVERIFY2(lockedOpened->opened(), "the file locked was not read");
    QCOMPARE(recovery.counts().judged, qint64(1));
    QCOMPARE(result.changed, QStringList{part});
    QCOMPARE(result.placed, QStringList());
    QVERIFY(!QFileInfo::exists(final));
}

// A recording changed in place, its modification time put back afterwards (the size stays): the change
// moved its status change time on, so it is judged again. A broken one repaired is listed; a whole one
// that is kept (every name taken) and then broken is not placed once a name is free.
void tst_KLRecordingRecovery::changedInPlaceWithItsTimeRestored_data()
{
    QTest::addColumn<bool>("wholeFirst");
    QTest::newRow("repaired in place") << false;
    QTest::newRow("broken in place") << true;
}

void tst_KLRecordingRecovery::changedInPlaceWithItsTimeRestored()
{
    QFETCH(bool, wholeFirst);

    // The same bytes but the movie box's name: FFmpeg finds no index in it.
    const QByteArray whole = m_indexFirst;
    const int moov = whole.indexOf("moov");
    QVERIFY(moov > 0);
    QByteArray broken = whole;
    broken[moov + 3] = 'x';
    QVERIFY(!KLRecordingRecovery::isWhole([&] {
        const QString probe = m_dir.filePath("broken-probe.mp4");
        return writeFile(probe, broken) ? probe : QString();
    }()));

    const QString final = lesson() + "/" + kName;
    const QString part = KLRecordingFile::partFile(final);
    QVERIFY(writeFile(part, wholeFirst ? whole : broken));
    if (wholeFirst) {
        for (int second = 0; second < KLRecordingRecovery::kNamesTried; ++second)
            QVERIFY(writeFile(second == 0 ? final : KLRecordingFile::laterFile(final, second), "taken"));
    }
    KLRecordingRecovery recovery;
    const KLRecordingRecovery::Result first = recovery.recover(m_root);
    QCOMPARE(first.unwhole, wholeFirst ? QStringList() : QStringList{part});
    QCOMPARE(first.unplaced, wholeFirst ? QStringList{part} : QStringList());
    QCOMPARE(recovery.counts().judged, qint64(1));

    const QByteArray name = QFile::encodeName(part);
    struct stat before;
    QVERIFY(::stat(name.constData(), &before) == 0);
    // The change must fall on a later tick of the file system's clock than the file's last change.
    const QString tick = m_dir.filePath("tick");
    QVERIFY(QTest::qWaitFor(
        [&] {
            struct stat now;
            return writeFile(tick, "tick") && ::stat(QFile::encodeName(tick).constData(), &now) == 0 &&
                   (now.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                    (now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec > before.st_ctim.tv_nsec));
        },
        10000));
    {
        QFile file(part);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(moov + 3));
        QCOMPARE(file.write(wholeFirst ? "x" : "v", 1), qint64(1));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QVERIFY(::utimensat(AT_FDCWD, name.constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
    struct stat after;
    QVERIFY(::stat(name.constData(), &after) == 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_size, before.st_size);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(contentOf(part), wholeFirst ? broken : whole);
    if (wholeFirst)
        QVERIFY(QFile::remove(final));

    const KLRecordingRecovery::Result second = recovery.recover(m_root);
    QCOMPARE(recovery.counts().judged, qint64(2));
    QCOMPARE(second.placed, wholeFirst ? QStringList() : QStringList{final});
    QCOMPARE(second.unwhole, wholeFirst ? QStringList{part} : QStringList());
    if (wholeFirst)
        QVERIFY(!QFileInfo::exists(final));
    else
        QCOMPARE(contentOf(final), whole);
}

// Files at a recording's final name that hold no readable recording, as a full disk, a crash or a hostile
// hand leaves them: each is named once in the log with why, not again at the next pass, and again once it
// changes. Beside it an honest recording is named nowhere. Nothing is removed or renamed, and a file a
// writer holds is neither read nor named until its writer lets go.
void tst_KLRecordingRecovery::unreadableAtItsNameIsNamedOnce_data()
{
    QTest::addColumn<QString>("kind"); // file, fifo, link, dangling, held
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason"); // how the reason begins
    QTest::addColumn<QString>("fate");   // what the line says the page does with it

    const QByteArray atEnd = m_indexAtEnd;
    const QByteArray first = m_indexFirst;
    const int moov = first.indexOf("moov") - 4;
    const quint32 moovBytes = qFromBigEndian<quint32>(first.constData() + moov);
    QByteArray random(48 * 1024, '\0');
    QRandomGenerator seeded(61);
    for (char& c : random)
        c = char(seeded.bounded(256));

    const QString listed = "listed as it is";
    QTest::newRow("cut to a third, index at the end") << "file" << atEnd.left(atEnd.size() / 3) << "cut short" << listed;
    QTest::newRow("cut to a third, index first") << "file" << first.left(first.size() / 3) << "cut short" << listed;
    QTest::newRow("random bytes") << "file" << random << "not an MP4" << listed;
    QTest::newRow("text") << "file" << QByteArray("a recording\n").repeated(100) << "not an MP4" << listed;
    QTest::newRow("header whole, tables cut short")
        << "file" << first.left(moov + int(moovBytes / 2)) << "cut short" << listed;
    QTest::newRow("tables name more than its bytes")
        << "file" << OverfullTables::patched(m_tiny, OverfullTables::Field::SampleCount)
        << "its sample tables name more than" << listed;
    QTest::newRow("no video track") << "file" << m_soundOnly << "no video track" << listed;
    QTest::newRow("whole Matroska") << "file" << m_matroska << "not an MP4" << listed;
    QTest::newRow("named pipe") << "fifo" << QByteArray() << "not a plain file: a named pipe" << "not listed";
    QTest::newRow("link to a whole recording") << "link" << QByteArray() << "not a plain file: a link" << "not listed";
    QTest::newRow("dangling link") << "dangling" << QByteArray() << "not a plain file: a link" << "not listed";
    QTest::newRow("cut short, its writer holds it")
        << "held" << atEnd.left(atEnd.size() / 3) << "cut short" << listed;
}

void tst_KLRecordingRecovery::unreadableAtItsNameIsNamedOnce()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QFETCH(QString, fate);

    const QString honest = lesson() + "/" + kNextName;
    QVERIFY(writeFile(honest, m_indexAtEnd));
    const QString bad = lesson() + "/" + kName;
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(bad).constData(), 0600), 0);
    } else if (kind == "link") {
        QVERIFY(QFile::link(honest, bad));
    } else if (kind == "dangling") {
        QVERIFY(QFile::link(lesson() + "/gone.mp4", bad));
    } else {
        QVERIFY(writeFile(bad, bytes));
    }
    auto writer = std::make_unique<KLWriterLock>();
    if (kind == "held")
        QVERIFY(writer->tryLock(bad, KLWriterLock::IfMissing::Fail));
    const QMap<QString, QByteArray> before = treeOf(m_root);

    UnwholeLines told(UnwholeLines::unreadablePrefix());
    KLRecordingRecovery recovery;
    KLRecordingRecovery::Result result = recovery.recover(m_root);
    if (kind == "held") {
        // Still written: not read, not named, untouched.
        QCOMPARE(told.lines(), QStringList());
        QCOMPARE(result.unreadable, QStringList());
        QCOMPARE(recovery.counts().checked, 1); // the honest one only
        QCOMPARE(treeOf(m_root), before);
        writer.reset();
        result = recovery.recover(m_root);
    }
    QCOMPARE(told.lines(), QStringList{bad});
    QVERIFY2(told.reasons().value(0).startsWith(reason), qPrintable(told.wholeLines().value(0)));
    QVERIFY2(told.wholeLines().value(0).startsWith("recording cannot be read, " + fate + " ("),
             qPrintable(told.wholeLines().value(0)));
    QCOMPARE(result.unreadable, QStringList{bad});
    QCOMPARE(result.placed, QStringList());

    // The next passes say nothing more and read nothing again.
    const qint64 checked = recovery.counts().checked;
    for (int pass = 0; pass < 2; ++pass)
        QCOMPARE(recovery.recover(m_root).unreadable, QStringList{bad});
    QCOMPARE(told.lines(), QStringList{bad});
    QCOMPARE(recovery.counts().checked, checked);
    QCOMPARE(treeOf(m_root), before);

    // Changed, it is looked at and named again, once.
    if (kind == "file" || kind == "held") {
        QVERIFY(writeFile(bad, bytes + QByteArray(7, 'x')));
        recovery.recover(m_root);
        recovery.recover(m_root);
        QCOMPARE(told.lines(), (QStringList{bad, bad}));
    }
}

// A name from the disk reaches the log on one line, as it is only where that is harmless: line breaks,
// terminal escapes, text turned around, quotes and backslashes are escaped, and a long name is cut in the
// middle, keeping the file's own name.
void tst_KLRecordingRecovery::namesInTheLogAreEscapedAndBounded_data()
{
    QTest::addColumn<QString>("folder"); // below the lesson folder
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown"); // the end of the line, after the lesson folder

    QTest::newRow("line break") << QString() << "a\nrecording cannot be read, x (y) : \"b.mp4"
                                << "/a\\nrecording cannot be read, x (y) : \\\"b.mp4\"";
    QTest::newRow("terminal escape") << QString() << "\x1b[2J\x07" "clear.mp4" << "/\\x1b[2J\\x07clear.mp4\"";
    QTest::newRow("turned around") << QString() << QString::fromUtf8("\u202egnp.mp4") << "/\\u{202e}gnp.mp4\"";
    QTest::newRow("line separator") << QString() << QString::fromUtf8("a\u2028b.mp4") << "/a\\u{2028}b.mp4\"";
    QTest::newRow("backslash and tab") << QString() << "a\\b\tc.mp4" << "/a\\\\b\\tc.mp4\"";
    QTest::newRow("carriage return") << QString() << "a\rb.mp4" << "/a\\rb.mp4\"";
    QTest::newRow("other script") << QString() << QString::fromUtf8("课程录像.mp4")
                                  << QString::fromUtf8("/课程录像.mp4\"");
    const QString longFolder = QString(200, 'f') + "/" + QString(200, 'g');
    const QString longName = QString(240, 'n') + ".mp4";
    QTest::newRow("long path") << longFolder << longName
                               << QString(196, 'n') + ".mp4\""; // its last 200 characters
}

void tst_KLRecordingRecovery::namesInTheLogAreEscapedAndBounded()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, shown);

    const QString where = folder.isEmpty() ? lesson() : lesson() + "/" + folder;
    QVERIFY(QDir().mkpath(where));
    const QString path = where + "/" + name;
    QVERIFY(writeFile(path, QByteArray("a recording\n").repeated(100)));

    UnwholeLines told(UnwholeLines::unreadablePrefix());
    KLRecordingRecovery recovery;
    QCOMPARE(recovery.recover(m_root).unreadable, QStringList{path});
    const QStringList lines = told.wholeLines();
    QCOMPARE(lines.size(), 1);
    const QString line = lines.first();
    QVERIFY2(line.endsWith(shown), qPrintable(line));
    QVERIFY2(!line.contains('\n') && !line.contains('\r') && !line.contains(QChar(0x1b)) &&
                 !line.contains(QChar(0x202e)) && !line.contains(QChar(0x2028)),
             qPrintable(line));
    if (path.size() > 300) {
        // 300 characters of the path at most, and the count of those left out.
        QVERIFY2(line.contains(QString("...(%1 characters)...").arg(path.size() - 300)), qPrintable(line));
        QVERIFY2(line.size() < 500, qPrintable(QString::number(line.size())));
    } else {
        QVERIFY2(line.endsWith(" : \"" + lesson() + shown), qPrintable(line));
    }
}

int main(int argc, char** argv)
{
    // Started as the crafted media judge of a test (CraftedJudge).
    if (argc == 3 && std::strcmp(argv[1], "--crafted-judge") == 0)
        return craftedJudge(argv[2]);
    QCoreApplication app(argc, argv);
    tst_KLRecordingRecovery test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_klrecordingrecovery.moc"
