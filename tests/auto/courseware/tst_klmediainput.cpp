// The check a page medium passes before a player or mixer that is not held to the package rules gets
// it: only the file itself, in an allowed self-contained format, naming nothing elsewhere. Every case
// watches the file the medium names: the check itself must never open it.
#include "KLMediaInput.h"
#include "mediasupport/MediaFixtures.h"

#include "MediaJudge.h"

#include "CostlyMedia.h"
#include "OverfullTables.h"
#include "PackageMedia.h"
#include "TaggedMedia.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

using namespace PackageMedia;
using namespace TaggedMedia;

namespace {

using Medium = KLMediaInput::Medium;

QByteArray be64(quint64 value)
{
    QByteArray out(8, '\0');
    qToBigEndian(value, out.data());
    return out;
}

// The state letter of a process ('T' stopped), or 0 when it cannot be read.
char processState(pid_t pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int fields = text.lastIndexOf(')');
    return fields >= 0 && fields + 2 < text.size() ? text.at(fields + 2) : 0;
}

QByteArray ftyp()
{
    return box("ftyp", QByteArray("isom") + be32(0x200) + "isomiso2mp41");
}

// A track whose data reference box holds payload (entry count and entries), and a file of just that.
QByteArray trackWithDref(const QByteArray& payload)
{
    return box("trak", box("mdia", box("minf", box("dinf", fullBox("dref", 0, payload)))));
}

QByteArray movieWithDref(const QByteArray& payload)
{
    return ftyp() + box("moov", trackWithDref(payload));
}

// The reference movie's content without its own movie box, to be hidden in other structures.
QByteArray referenceOnly(const QString& target)
{
    return referenceMovie(target).mid(8);
}

} // namespace

Q_DECLARE_METATYPE(KLMediaInput::Medium)
Q_DECLARE_METATYPE(KLMediaInput::Resolver)
Q_DECLARE_METATYPE(OverfullTables::Field)
Q_DECLARE_METATYPE(CostlyMedia::TablePlace)

class tst_KLMediaInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkPageMedium_data();
    void checkPageMedium();
    void craftedBoxesHideNoReference_data();
    void craftedBoxesHideNoReference();
    void tagsAndBoxEnds_data();
    void tagsAndBoxEnds();
    void openMediumIsTheFileChecked_data();
    void openMediumIsTheFileChecked();
    void linkPutInPlaceAfterTheNameCheck_data();
    void linkPutInPlaceAfterTheNameCheck();
    void namesOpenedInsideThePackage_data();
    void namesOpenedInsideThePackage();
    void overfullTablesAreRefusedWithinAFrame_data();
    void overfullTablesAreRefusedWithinAFrame();
    void judgedByWhatOpeningCosts_data();
    void judgedByWhatOpeningCosts();
    void judgeKeepsNoDescriptorOfTheProgram_data();
    void judgeKeepsNoDescriptorOfTheProgram();
    void stoppedBeforeItAsksKeepsTheChild();
    void judgeIsChargedWithItsRunningOnly_data();
    void judgeIsChargedWithItsRunningOnly();
    void cleanup();

private:
    // Writes the fixture of that kind at path, naming m_outside where it names a file.
    bool writeFixture(const QString& kind, const QString& path);
    // The check of the medium at path, a file below m_root, by its name in that package.
    Medium check(const QString& path, QString* reason = nullptr) const;

    QTemporaryDir m_dir;
    QString m_outside; // the file every hostile medium names; it lies outside the package
    // Opens m_outside (an honest file) and has judge allow it once, which starts the judge's child.
    void judgeOnceAllowed(MediaJudge& judge, int* file, pid_t* child);
    QString m_root;    // the package folder
    QString m_package; // its data/pres folder
    bool m_ffmpeg = false;
};

void tst_KLMediaInput::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_root = m_dir.filePath("package");
    m_package = m_root + "/data/pres";
    QVERIFY(QDir().mkpath(m_package));
    QVERIFY(QDir().mkpath(m_dir.filePath("outside")));
    m_outside = m_dir.filePath("outside/secret.ts");
    m_ffmpeg = hasFfmpeg();
    if (m_ffmpeg) {
        // One clip of picture and sound, read by every list kind.
        QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x24:r=10:d=0.3", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=8000:duration=0.3", "-c:v", "mpeg2video", "-c:a", "mp2",
                           "-f", "mpegts", m_outside}));
    } else {
        QVERIFY(writeBytes(m_outside, silentMp3()));
    }
}

void tst_KLMediaInput::cleanup()
{
    KLMediaInput::setOpeningHook(nullptr);
    KLMediaInput::setAllowedHook(nullptr);
    KLMediaInput::setResolver(KLMediaInput::Resolver::Kernel);
}

KLMediaInput::Medium tst_KLMediaInput::check(const QString& path, QString* reason) const
{
    return KLMediaInput::checkPageMedium(m_root, path.mid(m_root.size()), reason);
}

bool tst_KLMediaInput::writeFixture(const QString& kind, const QString& path)
{
    const QString relative = QDir(QFileInfo(path).absolutePath()).relativeFilePath(m_outside);
    if (kind == "mp4 made by ffmpeg")
        return runFfmpeg(
            {"-f", "lavfi", "-i", "color=c=blue:s=32x24:r=10:d=0.3", "-pix_fmt", "yuv420p", "-c:v", "libx264", path});
    if (kind == "nut made by ffmpeg")
        return runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x24:r=10:d=0.3", "-pix_fmt", "yuv420p", "-c:v",
                          "libx264", "-f", "nut", path});
    if (kind == "mp3 made by ffmpeg")
        return runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.3", path});
    if (kind == "mp4 made by ffmpeg, ID3v2 in front, ID3v1 and APEv2 behind") {
        if (!runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x24:r=10:d=0.3", "-pix_fmt", "yuv420p", "-c:v",
                        "libx264", path + ".mp4"}))
            return false;
        QFile made(path + ".mp4");
        return made.open(QIODevice::ReadOnly) && writeBytes(path, id3v2(4) + made.readAll() + apeTag() + id3v1());
    }
    if (kind == "mp4 made by ffmpeg, APEv2 in front") {
        if (!runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x24:r=10:d=0.3", "-pix_fmt", "yuv420p", "-c:v",
                        "libx264", path + ".mp4"}))
            return false;
        QFile made(path + ".mp4");
        return made.open(QIODevice::ReadOnly) && writeBytes(path, apeTag() + made.readAll());
    }
    if (kind == "mp3 made by ffmpeg with both ID3 tags")
        return runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=0.3", "-write_id3v1", "1",
                          "-metadata", "title=a song", path});
    if (kind == "silent mp3, APEv2 and Lyrics3 behind")
        return writeBytes(path, id3v2(3) + silentMp3() + apeTag() + lyrics3v2() + id3v1());
    if (kind == "self-contained mp4")
        return writeBytes(path, selfContainedMovie());
    if (kind == "silent mp3")
        return writeBytes(path, silentMp3());
    if (kind == "reference movie")
        return writeBytes(path, referenceMovie(m_outside));
    if (kind == "reference movie, relative path")
        return writeBytes(path, referenceMovie(relative));
    if (kind == "reference movie after an ftyp")
        return writeBytes(path, ftyp() + referenceMovie(m_outside));
    if (kind == "compressed movie header")
        return writeBytes(path, ftyp() + box("moov", box("cmov", box("dcom", "zlib") + box("cmvd", be32(64)))));
    if (kind == "hls playlist")
        return writeBytes(path, hlsPlaylist(m_outside));
    if (kind == "hls playlist, relative path")
        return writeBytes(path, hlsPlaylist(relative));
    if (kind == "ffconcat list")
        return writeBytes(path, ffconcatList(m_outside));
    if (kind == "external url data reference")
        return writeBytes(path, externalReferenceMovie(m_outside));
    if (kind == "external alias data reference")
        return writeBytes(path, movieWithReferences({dataReference("alis", false, m_outside.toUtf8())}));
    if (kind == "second data reference external")
        return writeBytes(path, movieWithReferences({dataReference("url ", true),
                                                     dataReference("url ", false, m_outside.toUtf8() + '\0')}));
    if (kind == "text file")
        return writeBytes(path, "no picture and no sound in here\n");
    if (kind == "empty file")
        return writeBytes(path, QByteArray());
    if (kind == "folder")
        return QDir().mkpath(path);
    if (kind == "fifo")
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    return kind == "missing file";
}

void tst_KLMediaInput::checkPageMedium_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("needsFfmpeg");
    QTest::addColumn<Medium>("expected");

    QTest::newRow("mp4 made by ffmpeg") << "mp4 made by ffmpeg"
                                        << "clip.mp4" << true << Medium::Allowed;
    QTest::newRow("mp3 made by ffmpeg") << "mp3 made by ffmpeg"
                                        << "song.mp3" << true << Medium::Allowed;
    QTest::newRow("self-contained mp4") << "self-contained mp4"
                                        << "clip.mp4" << false << Medium::Allowed;
    QTest::newRow("silent mp3") << "silent mp3"
                                << "song.mp3" << false << Medium::Allowed;
    QTest::newRow("mp4 made by ffmpeg, ID3v2 in front, ID3v1 and APEv2 behind")
        << "mp4 made by ffmpeg, ID3v2 in front, ID3v1 and APEv2 behind"
        << "clip.mp4" << true << Medium::Allowed;
    // FFmpeg's probe does not look past an APEv2 tag in front of a movie (its first bytes read as a box
    // far longer than the file): not a medium FFmpeg reads, so none handed on, whatever other players do.
    QTest::newRow("mp4 made by ffmpeg, APEv2 in front") << "mp4 made by ffmpeg, APEv2 in front"
                                                        << "clip.mp4" << true << Medium::Refused;
    QTest::newRow("mp3 made by ffmpeg with both ID3 tags") << "mp3 made by ffmpeg with both ID3 tags"
                                                           << "song.mp3" << true << Medium::Allowed;
    QTest::newRow("silent mp3, APEv2 and Lyrics3 behind") << "silent mp3, APEv2 and Lyrics3 behind"
                                                          << "song.mp3" << false << Medium::Allowed;
    QTest::newRow("missing file") << "missing file"
                                  << "gone.mp3" << false << Medium::Missing;

    QTest::newRow("reference movie named .mov") << "reference movie"
                                                << "clip.mov" << false << Medium::Refused;
    QTest::newRow("reference movie named .mp4") << "reference movie"
                                                << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("reference movie, relative path") << "reference movie, relative path"
                                                    << "clip.mov" << false << Medium::Refused;
    QTest::newRow("reference movie after an ftyp") << "reference movie after an ftyp"
                                                   << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("compressed movie header") << "compressed movie header"
                                             << "clip.mov" << false << Medium::Refused;
    QTest::newRow("nut made by ffmpeg, named .mp4") << "nut made by ffmpeg"
                                                    << "clip.mp4" << true << Medium::Refused;
    QTest::newRow("hls playlist named .mp3") << "hls playlist"
                                             << "song.mp3" << false << Medium::Refused;
    QTest::newRow("hls playlist named .mp4") << "hls playlist"
                                             << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("hls playlist, relative path") << "hls playlist, relative path"
                                                 << "song.mp3" << false << Medium::Refused;
    QTest::newRow("ffconcat list named .mp4") << "ffconcat list"
                                              << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("external url data reference") << "external url data reference"
                                                 << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("external alias data reference") << "external alias data reference"
                                                   << "clip.mov" << false << Medium::Refused;
    QTest::newRow("second data reference external") << "second data reference external"
                                                    << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("text file") << "text file"
                               << "song.mp3" << false << Medium::Refused;
    QTest::newRow("empty file") << "empty file"
                                << "song.mp3" << false << Medium::Refused;
    QTest::newRow("folder") << "folder"
                            << "clip.mp4" << false << Medium::Refused;
    QTest::newRow("fifo") << "fifo"
                          << "song.mp3" << false << Medium::Refused;
}

void tst_KLMediaInput::checkPageMedium()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(bool, needsFfmpeg);
    QFETCH(Medium, expected);

    if (needsFfmpeg && !m_ffmpeg)
        QSKIP("the ffmpeg command makes this fixture and is not installed");
    const QString path = QDir(m_package).filePath(QString(QTest::currentDataTag()).replace(' ', '_') + "-" + name);
    QVERIFY(writeFixture(kind, path));
    OpenWatch watch(m_outside);
    QVERIFY(watch.isValid());

    QString reason;
    QCOMPARE(check(path, &reason), expected);
    QCOMPARE(reason.isEmpty(), expected != Medium::Refused);
    QVERIFY2(!watch.opened(), "the file the medium names was opened");
}

// Crafted box structures, each hiding a reference (or claiming more than it holds) behind something a
// careless walk would trip over or loop on. Each must end, be refused, and open nothing named.
void tst_KLMediaInput::craftedBoxesHideNoReference_data()
{
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray movie = selfContainedMovie();
    const int mvhdAt = movie.indexOf("mvhd") - 4;
    const QByteArray mvhd = movie.mid(mvhdAt, int(qFromBigEndian<quint32>(movie.constData() + mvhdAt)));
    const QByteArray reference = referenceOnly(m_outside);
    const QByteArray external = dataReference("url ", false, m_outside.toUtf8() + '\0');

    QTest::newRow("movie box of size zero, to the end of the file") << ftyp() + be32(0) + "moov" + reference;
    QTest::newRow("movie box with a 64-bit size")
        << ftyp() + be32(1) + "moov" + be64(16 + reference.size()) + reference;
    QTest::newRow("movie box longer than the file") << ftyp() + be32(0x7fffffff) + "moov" + reference;
    QTest::newRow("child box smaller than its header") << ftyp() + box("moov", be32(4) + "free" + reference);
    QTest::newRow("child box with a 64-bit size past its parent")
        << ftyp() + box("moov", be32(1) + "free" + be64(~quint64(0)) + reference);
    QTest::newRow("child box with a 64-bit size below its header")
        << ftyp() + box("moov", be32(1) + "free" + be64(8) + reference);
    QTest::newRow("twenty-five thousand empty boxes before the movie")
        << ftyp() + box("free", QByteArray()).repeated(25000) + box("moov", reference);
    QTest::newRow("data reference counting four billion entries") << movieWithDref(be32(0xffffffff) + external);
    QTest::newRow("data reference entries cut short") << movieWithDref(be32(2) + dataReference("url ", true));
    QTest::newRow("data reference entry without flags") << movieWithDref(be32(1) + box("url ", QByteArray()));
    QTest::newRow("external reference after a thousand tracks")
        << ftyp() + box("moov", mvhd + box("trak", QByteArray()).repeated(1000) + trackWithDref(be32(1) + external));
}

void tst_KLMediaInput::craftedBoxesHideNoReference()
{
    QFETCH(QByteArray, bytes);

    const QString path = QDir(m_package).filePath("crafted.mp4");
    QVERIFY(writeBytes(path, bytes));
    OpenWatch watch(m_outside);
    QVERIFY(watch.isValid());
    QCOMPARE(check(path), Medium::Refused);
    QVERIFY2(!watch.opened(), "the file the medium names was opened");
}

// What demuxers skip before and after a file's boxes (tags) and boxes that claim more than the file
// holds. A reference found by any demuxer's way of reading is refused; a movie that names nothing is
// allowed with any tags around it.
void tst_KLMediaInput::tagsAndBoxEnds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Medium>("expected");

    const QByteArray reference = referenceMovie(m_outside);
    const QByteArray movie = selfContainedMovie();
    const QByteArray external = externalReferenceMovie(m_outside);
    const int mvhdAt = movie.indexOf("mvhd") - 4;
    const QByteArray mvhd = movie.mid(mvhdAt, int(qFromBigEndian<quint32>(movie.constData() + mvhdAt)));
    const QByteArray pastTheEnd = be32(0x7fffffff) + "free";
    // A 128-byte ID3v1 tag whose "TAG" and first byte read as a box size and whose title reads as a
    // movie box holding a reference: only a reader that does not skip the tag sees it.
    const QByteArray hidden = referenceOnly(m_outside);
    const QByteArray inTrailer = "TAG\x01moov" + hidden + QByteArray(120 - hidden.size(), '\0');

    QTest::newRow("ID3v2.4 tag in front of a reference movie") << id3v2(4) + reference << Medium::Refused;
    QTest::newRow("ID3v2.3 tag in front of an ftyp and a reference movie")
        << id3v2(3) + ftyp() + reference << Medium::Refused;
    QTest::newRow("ID3v2.2 tag in front of a reference movie") << id3v2(2) + reference << Medium::Refused;
    QTest::newRow("two ID3v2 tags in front of a reference movie")
        << id3v2(4) + id3v2(3, 300) + reference << Medium::Refused;
    QTest::newRow("ID3v2 tag with a footer in front of a reference movie")
        << id3v2(4, 40, true) + reference << Medium::Refused;
    QTest::newRow("APEv2 tag in front of a reference movie") << apeTag() + reference << Medium::Refused;
    QTest::newRow("ID3v2 and APEv2 tags in front of a reference movie")
        << id3v2(4) + apeTag() + ftyp() + reference << Medium::Refused;
    QTest::newRow("ID3v2 tag in front of an external data reference") << id3v2(4) + external << Medium::Refused;
    QTest::newRow("ID3v1 trailer behind a reference movie") << ftyp() + reference + id3v1() << Medium::Refused;
    QTest::newRow("APEv2 trailer behind a reference movie") << ftyp() + reference + apeTag(false) << Medium::Refused;
    QTest::newRow("APEv2, Lyrics3 and ID3v1 trailers behind a reference movie")
        << ftyp() + reference + apeTag() + lyrics3v2() + id3v1() << Medium::Refused;
    QTest::newRow("ID3v2 in front and ID3v1 behind a reference movie")
        << id3v2(4) + reference + id3v1() << Medium::Refused;
    QTest::newRow("reference movie inside an ID3v1 trailer")
        << movie.left(movie.indexOf("moov") - 4) + inTrailer << Medium::Refused;
    QTest::newRow("junk in front of a reference movie") << "junk!" + ftyp() + reference << Medium::Refused;
    QTest::newRow("movie box of size zero after an ID3v2 tag")
        << id3v2(4) + ftyp() + be32(0) + "moov" + hidden << Medium::Refused;
    QTest::newRow("movie box with a 64-bit size after an ID3v2 tag")
        << id3v2(4) + ftyp() + be32(1) + "moov" + be64(16 + hidden.size()) + hidden << Medium::Refused;
    QTest::newRow("box past the end of the file in front of a reference movie")
        << ftyp() + pastTheEnd + reference << Medium::Refused;
    QTest::newRow("box past the end of the file after an ID3v2 tag")
        << id3v2(4) + ftyp() + pastTheEnd + reference << Medium::Refused;
    QTest::newRow("movie box past the end of the file after an ID3v2 tag")
        << id3v2(4) + ftyp() + be32(0x7fffffff) + "moov" + mvhd << Medium::Refused;
    QTest::newRow("movie header in a hoov box") << ftyp() + box("hoov", mvhd + hidden) << Medium::Refused;
    QTest::newRow("hoov box past the end of the file")
        << ftyp() + be32(0x7fffffff) + "hoov" + mvhd + hidden << Medium::Refused;

    // FFmpeg reads such a file as MPEG audio (its frames, found anywhere, fill most of it), while a
    // player that skips the APEv2 tag in front finds a reference movie there.
    const QByteArray audio = silentMp3();
    QTest::newRow("APEv2 tag in front of a reference movie and MPEG audio")
        << apeTag() + reference + audio << Medium::Refused;
    QTest::newRow("APEv2 tag in front of an ftyp, a reference movie and MPEG audio")
        << apeTag() + ftyp() + reference + audio << Medium::Refused;
    QTest::newRow("two APEv2 tags in front of a reference movie and MPEG audio")
        << apeTag() + apeTag() + reference + audio << Medium::Refused;
    QTest::newRow("ID3v2 and APEv2 tags in front of a reference movie and MPEG audio")
        << id3v2(4) + apeTag() + reference + audio << Medium::Refused;
    QTest::newRow("APEv2 tag in front of an external data reference and MPEG audio")
        << apeTag() + external + audio << Medium::Refused;

    QTest::newRow("MPEG audio after an APEv2 tag") << apeTag() + audio << Medium::Allowed;
    QTest::newRow("MPEG audio after two APEv2 tags") << apeTag() + apeTag() + audio << Medium::Allowed;
    QTest::newRow("self-contained movie and MPEG audio after an APEv2 tag")
        << apeTag() + movie + audio << Medium::Allowed;
    QTest::newRow("self-contained movie and MPEG audio after two APEv2 tags")
        << apeTag() + apeTag() + movie + audio << Medium::Allowed;
    QTest::newRow("self-contained movie and MPEG audio after ID3v2 and APEv2 tags")
        << id3v2(4) + apeTag() + movie + audio << Medium::Allowed;
    QTest::newRow("movie after an ID3v2 tag") << id3v2(4) + movie << Medium::Allowed;
    // FFmpeg's probe looks past one tag only: not a medium it reads, so none handed on.
    QTest::newRow("movie after two ID3v2 tags") << id3v2(4) + id3v2(3, 200, false) + movie << Medium::Refused;
    QTest::newRow("movie with ID3v1 and APEv2 trailers") << movie + apeTag() + id3v1() << Medium::Allowed;
    QTest::newRow("movie with a box of size zero before an ID3v1 trailer")
        << movie + be32(0) + "free" + QByteArray(16, 'x') + id3v1() << Medium::Allowed;
}

void tst_KLMediaInput::tagsAndBoxEnds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Medium, expected);

    for (const QString name : {"clip.mp4", "clip.mov", "song.mp3"}) {
        const QString path = QDir(m_package).filePath(name);
        QVERIFY(writeBytes(path, bytes));
        OpenWatch watch(m_outside);
        QVERIFY(watch.isValid());
        QString reason;
        const Medium medium = check(path, &reason);
        QVERIFY2(medium == expected, qPrintable(name + ": " + reason));
        QVERIFY2(!watch.opened(), "the file the medium names was opened");
    }
}

// The open file a player is given is the one checked: a file put in the medium's place by name right
// after the check is not what it reads, and a refused medium gives no file at all.
void tst_KLMediaInput::openMediumIsTheFileChecked_data()
{
    QTest::addColumn<QByteArray>("checked");
    QTest::addColumn<Medium>("expected");

    QTest::newRow("movie, a reference movie put in its place") << selfContainedMovie() << Medium::Allowed;
    QTest::newRow("tagged movie, a reference movie put in its place")
        << id3v2(4) + selfContainedMovie() + id3v1() << Medium::Allowed;
    QTest::newRow("reference movie behind a tag") << id3v2(4) + referenceMovie(m_outside) << Medium::Refused;
}

void tst_KLMediaInput::openMediumIsTheFileChecked()
{
    QFETCH(QByteArray, checked);
    QFETCH(Medium, expected);

    const QString path = QDir(m_package).filePath("swapped.mp4");
    const QString swap = QDir(m_package).filePath("swap.tmp");
    const QByteArray swapped = referenceMovie(m_outside);
    QVERIFY(writeBytes(path, checked));
    QVERIFY(writeBytes(swap, swapped));
    int hookCalls = 0;
    KLMediaInput::setAllowedHook([&](const QString& allowed) {
        ++hookCalls;
        QCOMPARE(allowed, path);
        QVERIFY(::rename(QFile::encodeName(swap).constData(), QFile::encodeName(path).constData()) == 0);
    });
    std::unique_ptr<QFile> file;
    const Medium medium = KLMediaInput::openPageMedium(m_root, path.mid(m_root.size()), &file);
    KLMediaInput::setAllowedHook(nullptr);

    QCOMPARE(medium, expected);
    QCOMPARE(hookCalls, expected == Medium::Allowed ? 1 : 0);
    if (expected != Medium::Allowed) {
        QVERIFY(file == nullptr);
        return;
    }
    QVERIFY(file != nullptr && file->isOpen());
    QCOMPARE(file->pos(), qint64(0));
    QCOMPARE(file->readAll(), checked);
    QCOMPARE(readFile(path), swapped);
}

namespace {

const char* resolverName(KLMediaInput::Resolver resolver)
{
    return resolver == KLMediaInput::Resolver::Kernel ? "openat2" : "step by step";
}

} // namespace

void tst_KLMediaInput::linkPutInPlaceAfterTheNameCheck_data()
{
    QTest::addColumn<KLMediaInput::Resolver>("resolver");
    QTest::addColumn<QString>("at");     // "file" or "folder": what is swapped for a link
    QTest::addColumn<QString>("target"); // where the link leads

    for (const auto resolver : {KLMediaInput::Resolver::Kernel, KLMediaInput::Resolver::StepByStep}) {
        for (const char* at : {"file", "folder"}) {
            for (const char* target : {"outside", "inside", "nowhere"}) {
                QTest::addRow("%s, the %s swapped for a link %s", resolverName(resolver), at,
                              target == QByteArray("outside")  ? "to a movie outside"
                              : target == QByteArray("inside") ? "to a movie in the package"
                                                               : "to nothing")
                    << resolver << QString(at) << QString(target);
            }
        }
    }
}

// The name was judged (a plain file in the package) and then, before the open, the file or the folder on
// its way is swapped for a link: to a movie outside the package that would pass the check, to another
// one inside, or to nothing. The medium is refused, and nothing outside is opened.
void tst_KLMediaInput::linkPutInPlaceAfterTheNameCheck()
{
    QFETCH(KLMediaInput::Resolver, resolver);
    QFETCH(QString, at);
    QFETCH(QString, target);

    QTemporaryDir package(m_dir.filePath("swapped-XXXXXX"));
    QVERIFY(package.isValid());
    const QString root = package.path();
    const QString outsideFolder = m_dir.filePath("outside-movies/data");
    const QString outsideMovie = outsideFolder + "/v.mp4";
    for (const QString& folder : {outsideFolder, root + "/data", root + "/other"})
        QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeBytes(outsideMovie, selfContainedMovie()));
    QVERIFY(writeBytes(root + "/data/v.mp4", selfContainedMovie()));
    QVERIFY(writeBytes(root + "/other/v.mp4", selfContainedMovie()));
    // The movie outside passes the check by itself: only where it is keeps it from the player.
    QCOMPARE(KLMediaInput::checkPageMedium(m_dir.filePath("outside-movies"), "/data/v.mp4"), Medium::Allowed);

    QString linkTarget;
    if (at == "file")
        linkTarget = target == "outside"  ? outsideMovie
                     : target == "inside" ? root + "/other/v.mp4"
                                          : root + "/gone.mp4";
    else
        linkTarget = target == "outside" ? outsideFolder : target == "inside" ? root + "/other" : root + "/gone";
    int swaps = 0;
    KLMediaInput::setResolver(resolver);
    KLMediaInput::setOpeningHook([&](const QString& path) {
        QCOMPARE(path, root + "/data/v.mp4");
        const QString swapped = at == "file" ? path : root + "/data";
        QVERIFY(QDir().rename(swapped, root + "/judged"));
        QVERIFY(QFile::link(linkTarget, swapped));
        ++swaps;
    });
    OpenWatch watch(outsideMovie);
    QVERIFY(watch.isValid());
    std::unique_ptr<QFile> file;
    QString reason;
    const Medium medium = KLMediaInput::openPageMedium(root, "/data/v.mp4", &file, &reason);
    KLMediaInput::setOpeningHook(nullptr);

    QCOMPARE(swaps, 1);
    QCOMPARE(medium, Medium::Refused);
    QVERIFY(!reason.isEmpty());
    QVERIFY(file == nullptr);
    QVERIFY2(!watch.opened(), "the movie outside the package was opened");
}

void tst_KLMediaInput::namesOpenedInsideThePackage_data()
{
    QTest::addColumn<KLMediaInput::Resolver>("resolver");
    QTest::addColumn<QString>("layout"); // what is made in the package besides data/v.mp4
    QTest::addColumn<QString>("name");
    QTest::addColumn<Medium>("expected");
    QTest::addColumn<bool>("outsideOpened"); // the movie outside the package is the file opened

    const QString outsideMovie = m_dir.filePath("outside-movies/data/v.mp4");
    for (const auto resolver : {KLMediaInput::Resolver::Kernel, KLMediaInput::Resolver::StepByStep}) {
        const auto row = [&](const char* what) {
            return &(QTest::addRow("%s, %s", resolverName(resolver), what) << resolver);
        };
        *row("plain name") << ""
                           << "/data/v.mp4" << Medium::Allowed << false;
        *row("name without a slash in front") << ""
                                              << "data/v.mp4" << Medium::Allowed << false;
        *row("dot-dot step out of the package") << ""
                                                << "/../outside-movies/data/v.mp4" << Medium::Refused << false;
        *row("dot-dot step back into the package") << ""
                                                   << "/data/../data/v.mp4" << Medium::Refused << false;
        *row("dot step") << ""
                         << "/data/./v.mp4" << Medium::Refused << false;
        *row("empty step") << ""
                           << "/data//v.mp4" << Medium::Refused << false;
        *row("empty name") << ""
                           << "" << Medium::Refused << false;
        // An absolute path is still a name inside the package, where nothing is by that name.
        *row("absolute path of a movie outside") << "" << outsideMovie << Medium::Missing << false;
        *row("absolute path with a doubled slash") << ""
                                                   << "/" + outsideMovie << Medium::Refused << false;
        *row("missing file") << ""
                             << "/data/gone.mp4" << Medium::Missing << false;
        *row("missing folder") << ""
                               << "/gone/v.mp4" << Medium::Missing << false;
        *row("file as a folder on the way") << ""
                                            << "/data/v.mp4/x.mp4" << Medium::Refused << false;
        *row("link at the file, to a movie in the package") << "link at the file"
                                                            << "/data/l.mp4" << Medium::Refused << false;
        *row("link at a folder, to a folder in the package") << "link at a folder"
                                                             << "/alias/v.mp4" << Medium::Refused << false;
        // Links that stay inside the package (relative, to another of its files or folders), which a
        // resolution kept beneath the package folder alone would follow.
        *row("relative link at the file, to a movie in the package") << "relative link at the file"
                                                                     << "/data/rl.mp4" << Medium::Refused << false;
        *row("relative link at a folder, to a folder in the package") << "relative link at a folder"
                                                                      << "/ralias/v.mp4" << Medium::Refused << false;
        *row("link at the file, to a movie outside") << "link outside at the file"
                                                     << "/data/l.mp4" << Medium::Refused << false;
        // A hard link is the file itself: its own bytes are what is checked, wherever else it is named.
        *row("hard link to the movie") << "hard link"
                                       << "/data/hard.mp4" << Medium::Allowed << false;
        *row("hard link to a movie outside") << "hard link outside"
                                             << "/data/hard.mp4" << Medium::Allowed << true;
        // The package folder is the program's finding: a link on the way to it is the machine's own.
        *row("package folder named through a link") << "package through a link"
                                                    << "/data/v.mp4" << Medium::Allowed << false;
        *row("fifo") << "fifo"
                     << "/data/f.mp4" << Medium::Refused << false;
        *row("character device") << "device"
                                 << "/data/d.mp4" << Medium::Refused << false;
    }
}

// Names and what lies at them, each opened inside the package folder only. A pipe or device is never
// opened for reading, so nothing blocks.
void tst_KLMediaInput::namesOpenedInsideThePackage()
{
    QFETCH(KLMediaInput::Resolver, resolver);
    QFETCH(QString, layout);
    QFETCH(QString, name);
    QFETCH(Medium, expected);
    QFETCH(bool, outsideOpened);

    QTemporaryDir package(m_dir.filePath("names-XXXXXX"));
    QVERIFY(package.isValid());
    QString root = package.path();
    const QString outsideMovie = m_dir.filePath("outside-movies/data/v.mp4");
    QVERIFY(QDir().mkpath(QFileInfo(outsideMovie).absolutePath()) && QDir().mkpath(root + "/data"));
    QVERIFY(writeBytes(outsideMovie, selfContainedMovie()));
    QVERIFY(writeBytes(root + "/data/v.mp4", selfContainedMovie()));
    const QByteArray data = QFile::encodeName(root + "/data");
    if (layout == "link at the file") {
        QVERIFY(QFile::link(root + "/data/v.mp4", root + "/data/l.mp4"));
    } else if (layout == "link outside at the file") {
        QVERIFY(QFile::link(outsideMovie, root + "/data/l.mp4"));
    } else if (layout == "link at a folder") {
        QVERIFY(QFile::link(root + "/data", root + "/alias"));
    } else if (layout == "relative link at the file") {
        QVERIFY(::symlink("v.mp4", data + "/rl.mp4") == 0);
    } else if (layout == "relative link at a folder") {
        QVERIFY(::symlink("data", QFile::encodeName(root + "/ralias").constData()) == 0);
    } else if (layout == "hard link") {
        QVERIFY(::link(data + "/v.mp4", data + "/hard.mp4") == 0);
    } else if (layout == "hard link outside") {
        QVERIFY(::link(QFile::encodeName(outsideMovie).constData(), data + "/hard.mp4") == 0);
    } else if (layout == "package through a link") {
        QVERIFY(QFile::link(root, root + "-link"));
        root += "-link";
    } else if (layout == "fifo") {
        QVERIFY(::mkfifo(data + "/f.mp4", 0600) == 0);
    } else if (layout == "device") {
        if (::mknod(data + "/d.mp4", S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("no device node can be made here (not root)");
    }
    OpenWatch watch(outsideMovie);
    QVERIFY(watch.isValid());

    KLMediaInput::setResolver(resolver);
    std::unique_ptr<QFile> file;
    QString reason;
    const Medium medium = KLMediaInput::openPageMedium(root, name, &file, &reason);
    if (layout == "package through a link")
        QFile::remove(root);
    QVERIFY2(medium == expected, qPrintable(reason));
    QCOMPARE(reason.isEmpty(), expected != Medium::Refused);
    QCOMPARE(file != nullptr, expected == Medium::Allowed);
    if (file != nullptr) {
        QCOMPARE(file->fileName(), root + (name.startsWith('/') ? name : '/' + name));
        QCOMPARE(file->readAll(), selfContainedMovie());
    }
    QCOMPARE(watch.opened(), outsideOpened);
}

namespace {

qint64 peakMemoryBytes()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// The shortest of five checks of the medium, in microseconds (a check runs on the GUI thread: one
// frame is 16 ms), and what the last one said.
qint64 fastestCheckUs(const QString& root, const QString& name, Medium* medium, QString* reason)
{
    qint64 fastest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        *medium = KLMediaInput::checkPageMedium(root, name, reason);
        fastest = qMin(fastest, timer.nsecsElapsed() / 1000);
    }
    return fastest;
}

} // namespace

// A page medium of a few kilobytes whose track's tables name 80,000,000 samples is refused within a
// frame and in little memory (FFmpeg alone spends seconds and gigabytes indexing it), and so are a
// fragment that names as many and a run table too large to be worth reading; a large honest medium
// (five minutes, some 15,000 samples) and a fragmented one are still allowed within a frame.
void tst_KLMediaInput::overfullTablesAreRefusedWithinAFrame_data()
{
    QTest::addColumn<QString>("movie"); // "small", "fragmented", "long", "long run table"
    QTest::addColumn<bool>("patched");
    QTest::addColumn<OverfullTables::Field>("field");
    QTest::addColumn<Medium>("expected");
    const auto crafted = [](const char* name, const char* movie, OverfullTables::Field field) {
        QTest::newRow(name) << QString(movie) << true << field << Medium::Refused;
    };
    crafted("stsz sample count", "small", OverfullTables::Field::SampleCount);
    crafted("stts run", "small", OverfullTables::Field::TimeRun);
    crafted("stsc samples per chunk", "small", OverfullTables::Field::SamplesPerChunk);
    crafted("stco entry count", "small", OverfullTables::Field::ChunkCount);
    crafted("every sample count", "small", OverfullTables::Field::Every);
    crafted("trun sample count", "fragmented", OverfullTables::Field::FragmentRun);
    QTest::newRow("run table of 9 MB") << "long run table" << false << OverfullTables::Field::Every << Medium::Refused;
    QTest::newRow("fragmented, honest") << "fragmented" << false << OverfullTables::Field::Every << Medium::Allowed;
    QTest::newRow("five minutes, honest") << "long" << false << OverfullTables::Field::Every << Medium::Allowed;
}

void tst_KLMediaInput::overfullTablesAreRefusedWithinAFrame()
{
    QFETCH(QString, movie);
    QFETCH(bool, patched);
    QFETCH(OverfullTables::Field, field);
    QFETCH(Medium, expected);
    if (!m_ffmpeg)
        QSKIP("no ffmpeg to make the movies with");

    const QString name = "/data/pres/" + QString(QTest::currentDataTag()).replace(' ', '_') + ".mp4";
    const QString path = m_root + name;
    if (movie == "long") {
        QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=300", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=22050:duration=300", "-c:v", "libx264", "-preset",
                           "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", path}));
    } else if (movie == "long run table") {
        // A movie whose one track's time table holds 1,200,000 runs of no samples: 9.6 MB of entries.
        const QByteArray runs = QByteArray(8, '\0').repeated(1200000);
        const QByteArray stts = box("stts", be32(0) + be32(1200000) + runs);
        QVERIFY(writeBytes(path, ftyp() + box("moov", box("trak", box("mdia", box("minf", box("stbl", stts)))))));
    } else {
        const QString made = m_dir.filePath(QString(QTest::currentDataTag()).replace(' ', '_') + "-made.mp4");
        QStringList options{"-f",       "lavfi",     "-i",   "testsrc=size=32x32:rate=5:duration=4",
                            "-pix_fmt", "yuv420p",   "-c:v", "libx264",
                            "-preset",  "ultrafast", "-g",   "5"};
        if (movie == "fragmented")
            options << "-movflags"
                    << "frag_keyframe+empty_moov";
        QVERIFY(runFfmpeg(options << made));
        const QByteArray bytes = readFile(made);
        QVERIFY2(bytes.size() > 0 && bytes.size() < 16 * 1024, QByteArray::number(bytes.size()).constData());
        QVERIFY(writeBytes(path, bytes));
        QCOMPARE(check(path), Medium::Allowed);
        if (patched) {
            const QByteArray crafted = OverfullTables::patched(bytes, field);
            QCOMPARE(crafted.size(), bytes.size());
            QVERIFY(writeBytes(path, crafted));
        }
    }

    const qint64 peakBefore = peakMemoryBytes();
    Medium medium = Medium::Missing;
    QString reason;
    const qint64 fastestUs = fastestCheckUs(m_root, name, &medium, &reason);
    const qint64 grownBytes = peakMemoryBytes() - peakBefore;
    qInfo("%lld bytes: checked in %lld us at best, peak memory grown by %lld KB: %s", QFileInfo(path).size(), fastestUs,
          grownBytes / 1024, qPrintable(reason));
    QCOMPARE(medium, expected);
    // A sanity bound, not the goal of a frame (16 ms, bench_courseware measures it): under AddressSanitizer
    // pinned to 2 cores beside three other suites, the fastest of the tries took up to 40 ms for the crafted
    // tables and up to 240 ms for the honest five-minute movie, while a check that lets FFmpeg index the
    // crafted tables takes seconds (3.6 s with the chunk count, 6.1 s with the sample count, there).
    QVERIFY2(fastestUs < 1000000, "a check kept the GUI thread a second or more");
    QVERIFY2(grownBytes < 64 * 1024 * 1024, "64 MB or more spent on a check");
}

// Media whose tables the check of known boxes passes, or that are no MP4 at all, and that cost FFmpeg
// gigabytes and tens of seconds to open and find the streams of (measured unguarded: 1.9 GB and 36 s
// for the tables in another box, 2.2 GB and 42 s for the edit list, 1.9 GB and 24 s for the sparse
// file, 2.1 GB and 20 s for the FLV file): each is refused by what opening it costs in the media
// judge, within a few seconds and without this process spending the memory. Honest media beside
// them, a 3-hour fragmented MP4 of 1-second fragments the largest, are allowed.
void tst_KLMediaInput::judgedByWhatOpeningCosts_data()
{
    // "movie" (its samples written), "tables only" (no samples: a few hundred bytes), "sparse movie",
    // "flv", "fragmented hours", "counted fragment", "mpegts", "mp3", "ogg", "opus chain", "mkv chapters",
    // "mp4 nesting", "flv nesting", "mkv nesting" (the last four take "samples" for their count)
    QTest::addColumn<QString>("kind");
    QTest::addColumn<CostlyMedia::TablePlace>("place");
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("edits");
    QTest::addColumn<Medium>("expected");
    using CostlyMedia::TablePlace;
    QTest::newRow("80 million samples, tables inside dinf")
        << "tables only" << TablePlace::InDinf << 80000000 << 0 << Medium::Refused;
    QTest::newRow("80 million samples, tables inside meta")
        << "tables only" << TablePlace::InMeta << 80000000 << 0 << Medium::Refused;
    QTest::newRow("80 million samples, tables nine levels deep")
        << "tables only" << TablePlace::NineDeep << 80000000 << 0 << Medium::Refused;
    QTest::newRow("4000 edits over 100,000 samples")
        << "movie" << TablePlace::InMinf << 100000 << 4000 << Medium::Refused;
    QTest::newRow("80 million one-byte samples, sparse 80 MB")
        << "sparse movie" << TablePlace::InMinf << 80000000 << 0 << Medium::Refused;
    QTest::newRow("FLV keyframe table of 2^28-1") << "flv" << TablePlace::InMinf << 0 << 0 << Medium::Refused;
    // Honest tables, but the player pushes each of its 100,000 samples through its parser before it
    // finds a picture (some 2 s of processor time): it is a tool's input here, which FFmpeg reads.
    QTest::newRow("100,000 one-byte samples, honest")
        << "movie, a tool's input" << TablePlace::InMinf << 100000 << 0 << Medium::Allowed;
    QTest::newRow("100,000 samples, tables inside dinf, honest")
        << "movie" << TablePlace::InDinf << 100000 << 0 << Medium::Allowed;
    QTest::newRow("3 hours of 1-second fragments")
        << "fragmented hours" << TablePlace::InMinf << 3 << 0 << Medium::Allowed;
    // A page medium is played by GStreamer, which costs what FFmpeg does not: a fragment whose run
    // declares its samples by the fragment's defaults (some 100 KB on disk, the rest a hole) takes the
    // player 20 s and 245 MB to open at 300,000 samples, and 2.1 GB before it aborts at 6,000,000, while
    // FFmpeg finds its streams in under a second. "after a tool" has FFmpeg's readers allow the file
    // first, so the player's judgement is not skipped for a verdict of another reader.
    QTest::newRow("fragment of 300,000 samples by default")
        << "counted fragment" << TablePlace::InMinf << 300000 << 0 << Medium::Refused;
    QTest::newRow("fragment of 6,000,000 samples by default")
        << "counted fragment" << TablePlace::InMinf << 6000000 << 0 << Medium::Refused;
    QTest::newRow("fragment of 300,000 samples by default, after a tool")
        << "counted fragment after a tool" << TablePlace::InMinf << 300000 << 0 << Medium::Refused;
    QTest::newRow("2 s of fragments, honest") << "counted fragment" << TablePlace::InMinf << 0 << 0 << Medium::Allowed;
    QTest::newRow("MPEG-TS, honest") << "mpegts" << TablePlace::InMinf << 0 << 0 << Medium::Allowed;
    QTest::newRow("sound only, honest") << "mp3" << TablePlace::InMinf << 0 << 0 << Medium::Allowed;
    // FFmpeg opens these at no cost, and each crashes the player's thread at 8 MB of stack (GStreamer
    // parses the nesting by recursion, or walks the chains so): the count is the nesting's depth, or
    // the number of chained streams.
    QTest::newRow("MP4, clip boxes nested 60,000 deep")
        << "mp4 nesting" << TablePlace::InMinf << 60000 << 0 << Medium::Refused;
    QTest::newRow("FLV, metadata objects nested 100,000 deep")
        << "flv nesting" << TablePlace::InMinf << 100000 << 0 << Medium::Refused;
    QTest::newRow("Matroska, chapter atoms nested 50,000 deep")
        << "mkv nesting" << TablePlace::InMinf << 50000 << 0 << Medium::Refused;
    QTest::newRow("Ogg, 40,000 chained Opus streams")
        << "opus chain" << TablePlace::InMinf << 40000 << 0 << Medium::Refused;
    QTest::newRow("Matroska with 3 chapters, honest")
        << "mkv chapters" << TablePlace::InMinf << 3 << 0 << Medium::Allowed;
    QTest::newRow("Ogg Opus, honest") << "ogg" << TablePlace::InMinf << 0 << 0 << Medium::Allowed;
}

void tst_KLMediaInput::judgedByWhatOpeningCosts()
{
    QFETCH(QString, kind);
    QFETCH(CostlyMedia::TablePlace, place);
    QFETCH(int, samples);
    QFETCH(int, edits);
    QFETCH(Medium, expected);

    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
    const QString name = "/data/pres/" + tag +
                         (kind.startsWith("flv")                  ? ".flv"
                          : kind == "mpegts"                      ? ".ts"
                          : kind == "mp3"                         ? ".mp3"
                          : kind == "ogg" || kind == "opus chain" ? ".ogg"
                          : kind.startsWith("mkv")                ? ".mkv"
                                                                  : ".mp4");
    const QString path = m_root + name;
    CostlyMedia::Movie movie;
    movie.samples = quint32(samples);
    movie.editEntries = quint32(edits);
    movie.place = place;
    if (kind.startsWith("movie")) {
        QVERIFY(writeBytes(path, CostlyMedia::movieBytes(movie)));
    } else if (kind == "tables only") {
        QVERIFY(writeBytes(path, CostlyMedia::movieHead(movie)));
    } else if (kind == "sparse movie") {
        QVERIFY(CostlyMedia::writeSparse(path, CostlyMedia::movieHead(movie), samples));
    } else if (kind == "flv") {
        const QByteArray flv = CostlyMedia::flvKeyframes(2300);
        QVERIFY2(flv.size() < 48 * 1024, QByteArray::number(flv.size()).constData());
        QVERIFY(writeBytes(path, flv));
    } else if (kind.startsWith("counted fragment")) {
        if (!m_ffmpeg)
            QSKIP("no ffmpeg to make the movie with");
        // 2 s of picture and sound, a fragment a second.
        const QString clip = m_dir.filePath(tag + "-clip.mp4");
        QVERIFY(runFfmpeg({"-f",   "lavfi", "-i",        "testsrc=size=160x120:rate=25",
                           "-f",   "lavfi", "-i",        "sine=sample_rate=8000",
                           "-t",   "2",     "-c:v",      "libx264",
                           "-g",   "25",    "-pix_fmt",  "yuv420p",
                           "-c:a", "aac",   "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                           clip}));
        if (samples == 0)
            QVERIFY(QFile::copy(clip, path));
        else
            QVERIFY(CostlyMedia::writeCountedFragment(path, readFile(clip), quint32(samples)));
        if (kind.endsWith("after a tool")) {
            QString reason;
            QVERIFY2(KLMediaInput::openForTool(path, &reason) != nullptr, qPrintable(reason));
        }
    } else if (kind == "opus chain") {
        QVERIFY(writeBytes(path, CostlyMedia::chainedOpus(samples)));
    } else if (kind.endsWith("nesting") || kind == "mkv chapters" || kind == "ogg") {
        if (!m_ffmpeg)
            QSKIP("no ffmpeg to make the medium with");
        // 2 s of picture and sound (only sound in Ogg) to build on, each as its reader expects it.
        const QString made = m_dir.filePath(tag + "-made" + name.mid(name.lastIndexOf('.')));
        QStringList options{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                            "-f", "lavfi", "-i", "sine=sample_rate=48000"};
        if (kind == "mkv chapters") {
            // A chapter a 600 ms, from ffmpeg's own metadata format.
            const QString chapters = m_dir.filePath(tag + "-chapters.txt");
            QByteArray text = ";FFMETADATA1\n";
            for (int i = 0; i < samples; ++i)
                text += QString("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=Part %3\n")
                            .arg(i * 600)
                            .arg((i + 1) * 600)
                            .arg(i + 1)
                            .toUtf8();
            QVERIFY(writeBytes(chapters, text));
            options << "-f"
                    << "ffmetadata"
                    << "-i" << chapters << "-map"
                    << "0"
                    << "-map"
                    << "1"
                    << "-map_chapters"
                    << "2";
        }
        options << "-t"
                << "2";
        if (kind == "ogg") {
            options = QStringList{"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "2", "-c:a", "libopus"};
        } else if (kind == "flv nesting") {
            options << "-c:v"
                    << "flv"
                    << "-c:a"
                    << "libmp3lame"
                    << "-ar"
                    << "44100";
        } else {
            options << "-c:v"
                    << "libx264"
                    << "-pix_fmt"
                    << "yuv420p"
                    << "-c:a"
                    << "aac";
        }
        if (kind == "mkv nesting")
            options << "-live"
                    << "1";
        QVERIFY(runFfmpeg(options << made));
        const QByteArray bytes = readFile(made);
        const QByteArray crafted = kind == "mp4 nesting"   ? CostlyMedia::withNestedBoxes(bytes, "clip", samples)
                                   : kind == "flv nesting" ? CostlyMedia::withNestedMetadata(bytes, samples)
                                   : kind == "mkv nesting" ? CostlyMedia::withNestedChapters(bytes, samples)
                                                           : bytes;
        QVERIFY(!crafted.isEmpty());
        QVERIFY(writeBytes(path, crafted));
    } else if (kind == "mpegts" || kind == "mp3") {
        if (!m_ffmpeg)
            QSKIP("no ffmpeg to make the medium with");
        QStringList options = {"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "5"};
        if (kind == "mpegts") {
            options = QStringList{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"} + options;
            options << "-c:v"
                    << "libx264"
                    << "-pix_fmt"
                    << "yuv420p"
                    << "-c:a"
                    << "aac";
        }
        QVERIFY(runFfmpeg(options << path));
    } else {
        if (!m_ffmpeg)
            QSKIP("no ffmpeg to make the movie with");
        // A 10-second clip of a picture a second (each a key frame, so each its own fragment) and sound,
        // looped by stream copy into hours: some 10,800 fragments cost little to make.
        const QString clip = m_dir.filePath(tag + "-clip.mp4");
        QVERIFY(runFfmpeg({"-f",   "lavfi", "-i",       "color=s=16x16:r=1:d=10",
                           "-f",   "lavfi", "-i",       "anullsrc=r=8000:cl=mono",
                           "-t",   "10",    "-c:v",     "libx264",
                           "-g",   "1",     "-pix_fmt", "yuv420p",
                           "-c:a", "aac",   "-b:a",     "8k",
                           clip}));
        QVERIFY(runFfmpeg({"-stream_loop", QString::number(samples * 360 - 1), "-i", clip, "-c", "copy", "-movflags",
                           "frag_keyframe+empty_moov", path}));
        QVERIFY(QFileInfo(path).size() > 1000000);
    }

    const qint64 peakBefore = peakMemoryBytes();
    QElapsedTimer timer;
    timer.start();
    QString reason;
    const Medium medium = !kind.endsWith("a tool's input")           ? check(path, &reason)
                          : KLMediaInput::openForTool(path, &reason) ? Medium::Allowed
                                                                     : Medium::Refused;
    const qint64 checkedMs = timer.elapsed();
    const qint64 grownBytes = peakMemoryBytes() - peakBefore;
    qInfo("%lld bytes: checked in %lld ms, peak memory grown by %lld KB: %s", QFileInfo(path).size(), checkedMs,
          grownBytes / 1024, qPrintable(reason));
    QCOMPARE(medium, expected);
    // Sanity bounds: the judge holds a file to 2 s of running (8 s of the clock on a machine too loaded
    // to let it run) after a start of its own, while an unguarded open of these costs 20-42 s and
    // some 2 GB.
    QVERIFY2(checkedMs < 15000, "a check took 15 s or more");
    // A medium refused is never opened here. One allowed is opened here once more to learn its format,
    // which under the sanitizer's allocator costs what it costs (the judge found it within 256 MB).
    if (expected == Medium::Refused)
        QVERIFY2(grownBytes < 64 * 1024 * 1024, "64 MB or more spent on a check");
}

void tst_KLMediaInput::judgeKeepsNoDescriptorOfTheProgram_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("socket") << "socket";
    QTest::newRow("pipe") << "pipe";
}

// A judge is kept running between files. Whatever the program had open when it started, without
// close-on-exec as some libraries open their sockets (an accepting server's connections), must not
// stay open in it: the peer of a connection the program closes would wait for its end forever, and a
// client would send its next request on a connection nobody reads.
void tst_KLMediaInput::judgeKeepsNoDescriptorOfTheProgram()
{
    QFETCH(QString, kind);
    int ends[2] = {-1, -1};
    if (kind == "socket")
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    else
        QCOMPARE(::pipe(ends), 0);
    MediaJudge judge;
    const int file = ::open(QFile::encodeName(m_outside).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(file >= 0);
    const MediaJudge::Verdict verdict = judge.judge(file, MediaJudge::Kind::Medium);
    ::close(file);
    // Allowed: the judge's child stays running, as it does between the program's files.
    QVERIFY2(verdict.allowed, verdict.reason.c_str());

    ::close(ends[1]);
    // The end is seen at once when nothing else holds the closed side; 10 s is only a sanity bound (the
    // fault holds it for as long as the judge runs).
    const bool ended = QTest::qWaitFor(
        [&] {
            struct pollfd peer = {ends[0], POLLIN, 0};
            char byte = 0;
            return ::poll(&peer, 1, 0) == 1 && ::read(ends[0], &byte, 1) == 0;
        },
        10000);
    ::close(ends[0]);
    QVERIFY2(ended, "the peer never saw the program's end closed: the judge holds it");
}

void tst_KLMediaInput::judgeOnceAllowed(MediaJudge& judge, int* file, pid_t* child)
{
    *file = ::open(QFile::encodeName(m_outside).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(*file >= 0);
    const MediaJudge::Verdict first = judge.judge(*file, MediaJudge::Kind::Medium);
    QVERIFY2(first.allowed, first.reason.c_str());
    *child = judge.child();
    QVERIFY(*child > 0);
}

// A judgement stopped before it could ask (the page turned while it waited for a judge) leaves the judge's
// child running for the next file: killing it would make the next, honest, file wait for a new child.
void tst_KLMediaInput::stoppedBeforeItAsksKeepsTheChild()
{
    MediaJudge judge;
    int file = -1;
    pid_t child = -1;
    judgeOnceAllowed(judge, &file, &child);
    if (QTest::currentTestFailed())
        return;

    const MediaJudge::Verdict stopped = judge.judge(file, MediaJudge::Kind::Medium, nullptr, [] { return true; });
    QVERIFY(stopped.stopped && !stopped.allowed);
    QCOMPARE(judge.child(), child);
    QCOMPARE(::kill(child, 0), 0);
    const MediaJudge::Verdict next = judge.judge(file, MediaJudge::Kind::Medium);
    QVERIFY2(next.allowed, next.reason.c_str());
    QCOMPARE(judge.child(), child);
    ::close(file);
}

void tst_KLMediaInput::judgeIsChargedWithItsRunningOnly_data()
{
    // The judge's child is stopped (SIGSTOP) while it judges an honest file, and continued after
    // continueMs (never when -1). The program closes (stopNow) after closeMs, never when -1. (A FIFO or
    // other file that could block the child's read is refused unread, as no plain file.)
    QTest::addColumn<int>("continueMs");
    QTest::addColumn<int>("closeMs");
    QTest::addColumn<QString>("expected");
    QTest::newRow("stopped 3 s, then continued: allowed") << 3000 << -1 << "allowed";
    QTest::newRow("stopped for good: refused at 8 s") << -1 << -1 << "refused";
    QTest::newRow("stopped for good, program closing after 1 s") << -1 << 1000 << "stopped";
}

// The judge holds a file to 2 s of its child's running, not of the clock: on a machine so loaded that
// the child is runnable but not running (here: stopped for 3 s, which a load of 50 on 8 cores does to
// it as well), an honest file is allowed. A child that does not run at all still ends at 8 s of the
// clock with a refusal, and a closing program is never kept waiting for it.
void tst_KLMediaInput::judgeIsChargedWithItsRunningOnly()
{
    QFETCH(int, continueMs);
    QFETCH(int, closeMs);
    QFETCH(QString, expected);

    MediaJudge judge;
    // A first judgement starts the child, which stays running for the next.
    int file = -1;
    pid_t child = -1;
    judgeOnceAllowed(judge, &file, &child);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(::kill(child, SIGSTOP), 0);
    QVERIFY(QTest::qWaitFor([&] { return processState(child) == 'T'; }, 10000));

    std::atomic_bool closing{false};
    std::atomic_bool done{false};
    MediaJudge::Verdict verdict;
    QElapsedTimer timer;
    timer.start();
    std::thread judging([&] {
        verdict = judge.judge(file, MediaJudge::Kind::Medium, nullptr, [&] { return closing.load(); });
        done = true;
    });
    qint64 closedAtMs = -1;
    if (continueMs >= 0) {
        // The fault refuses the file 2 s into the stop, before it is continued.
        (void)QTest::qWaitFor([&] { return done.load(); }, continueMs);
        ::kill(child, SIGCONT);
    }
    if (closeMs >= 0) {
        (void)QTest::qWaitFor([&] { return done.load(); }, closeMs);
        closedAtMs = timer.elapsed();
        closing = true;
    }
    // A sanity bound: the judgement ends at 8 s of the clock at most after the child's start; 60 s holds
    // on any machine, and a judge that waits on a child that does not run never ends.
    const bool ended = QTest::qWaitFor([&] { return done.load(); }, 60000);
    const qint64 tookMs = timer.elapsed();
    if (!ended)
        ::kill(child, SIGKILL); // lets the judgement end, to fail below
    judging.join();
    ::kill(child, SIGCONT);
    ::close(file);
    qInfo("judged in %lld ms: %s", tookMs, verdict.reason.c_str());
    QVERIFY2(ended, "the judgement did not end within 60 s");

    if (expected == "allowed") {
        QVERIFY2(verdict.allowed, verdict.reason.c_str());
        QVERIFY2(tookMs >= 3000, "allowed before the child was continued");
    } else if (expected == "refused") {
        QVERIFY(!verdict.allowed);
        QVERIFY(!verdict.stopped);
        QVERIFY2(verdict.overLimit, verdict.reason.c_str());
        // Not refused for 2 s of the clock: its time of running did not reach 2 s, only the 8 s in all.
        QVERIFY2(tookMs >= 8000, "refused before 8 s of the clock");
        QVERIFY2(judge.child() < 0, "the child still runs after its refusal");
    } else {
        QVERIFY(!verdict.allowed);
        QVERIFY2(verdict.stopped, verdict.reason.c_str());
        // Closing waits 1 s at most (the judge asks every few tens of milliseconds); 5 s is the sanity
        // bound of a loaded machine, where the fault would wait for the 8 s.
        QVERIFY2(tookMs - closedAtMs < 5000, "the closing program was kept waiting 5 s or more");
    }
}

QTEST_GUILESS_MAIN(tst_KLMediaInput)
#include "tst_klmediainput.moc"
