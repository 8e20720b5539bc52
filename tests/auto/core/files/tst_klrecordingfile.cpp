// A recording's names: the hidden name it is written under and back, a later second's name, and the
// move to its final name, which never replaces whatever already has that name.
#include "KLRecordingFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// True only when the file opened and every byte went out. Opening WriteOnly truncates a file
// already there, so the content is exactly bytes.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Data-driven checks of KLRecordingFile's static name functions, plus moveIntoPlace run against a
// real temporary folder.
class tst_KLRecordingFile : public QObject
{
    Q_OBJECT

private slots:
    void finalFileOf_data();
    void finalFileOf();
    void partFileRoundTrip_data();
    void partFileRoundTrip();
    void laterFile_data();
    void laterFile();
    void moveIntoPlace_data();
    void moveIntoPlace();
    void moveWithoutTheFile();
};

// Each row pairs a hidden name with the final name finalFileOf must give. A name is accepted only
// in the form a single leading dot, time stamp, lesson number, optional -exp, lower-case .mp4,
// then .part or .N.part. The rows accept N of 2 and of 12.
void tst_KLRecordingFile::finalFileOf_data()
{
    QTest::addColumn<QString>("name");  // in the folder /r/tch_1/3456
    QTest::addColumn<QString>("final"); // empty: not a recording's hidden name

    QTest::newRow("first name") << ".2019-05-06-14-03-59-3456.mp4.part"
                                << "2019-05-06-14-03-59-3456.mp4";
    QTest::newRow("second name") << ".2019-05-06-14-03-59-3456.mp4.2.part"
                                 << "2019-05-06-14-03-59-3456.mp4";
    QTest::newRow("twelfth name") << ".2019-05-06-14-03-59-3456.mp4.12.part"
                                  << "2019-05-06-14-03-59-3456.mp4";
    QTest::newRow("experience lesson") << ".2019-05-06-14-03-59-3456-exp.mp4.part"
                                       << "2019-05-06-14-03-59-3456-exp.mp4";
    // The first name carries no number, as the n 1 round trip shows, so ".1.part" is not a name
    // partFile makes and is refused.
    QTest::newRow("number 1 written out") << ".2019-05-06-14-03-59-3456.mp4.1.part"
                                          << "";
    // Only the unpadded spelling of a number is accepted, so 2 is never also read from "02".
    QTest::newRow("number with a leading zero") << ".2019-05-06-14-03-59-3456.mp4.02.part"
                                                << "";
    QTest::newRow("no time stamp") << ".lesson.mp4.part"
                                   << "";
    QTest::newRow("not hidden") << "2019-05-06-14-03-59-3456.mp4.part"
                                << "";
    QTest::newRow("two dots") << "..2019-05-06-14-03-59-3456.mp4.part"
                              << "";
    QTest::newRow("no .part") << ".2019-05-06-14-03-59-3456.mp4"
                              << "";
    QTest::newRow("something after .part") << ".2019-05-06-14-03-59-3456.mp4.part.tmp"
                                           << "";
    QTest::newRow("not an mp4") << ".2019-05-06-14-03-59-3456.mkv.part"
                                << "";
    QTest::newRow("capital MP4") << ".2019-05-06-14-03-59-3456.MP4.part"
                                 << "";
    // A time stamp alone is not enough: the lesson number after it is part of the form.
    QTest::newRow("time stamp without a lesson") << ".2019-05-06-14-03-59.mp4.part"
                                                 << "";
    // A hidden .part name that belongs to something other than a recording must map to nothing.
    QTest::newRow("converted sound's temporary") << ".lesson.mp3.Ab12Cd.part"
                                                 << "";
}

void tst_KLRecordingFile::finalFileOf()
{
    QFETCH(QString, name);
    QFETCH(QString, final);
    const QString folder = "/r/tch_1/3456/";
    // The folder is kept as given and only the file name changes. A refused name must compare
    // equal to an empty QString.
    QCOMPARE(KLRecordingFile::finalFileOf(folder + name), final.isEmpty() ? QString() : folder + final);
}

// Each row is checked both ways: partFile(final, n) must give part, and finalFileOf(part) must
// lead back to final.
void tst_KLRecordingFile::partFileRoundTrip_data()
{
    QTest::addColumn<QString>("final");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("part");

    // n 1 gives the plain ".part" suffix. From 2 on, the number sits between ".mp4" and ".part".
    QTest::newRow("n 1") << "/r/3456/2019-05-06-14-03-59-3456.mp4" << 1 << "/r/3456/.2019-05-06-14-03-59-3456.mp4.part";
    QTest::newRow("n 2") << "/r/3456/2019-05-06-14-03-59-3456.mp4" << 2
                         << "/r/3456/.2019-05-06-14-03-59-3456.mp4.2.part";
    QTest::newRow("n 100, experience") << "/r/3456/2019-05-06-14-03-59-3456-exp.mp4" << 100
                                       << "/r/3456/.2019-05-06-14-03-59-3456-exp.mp4.100.part";
    // Non-ASCII folder names pass through unchanged, because only the last path component is
    // rewritten.
    QTest::newRow("non-ASCII folder") << QString::fromUtf8("/Schüle 录像/1/2020-01-02-00-00-05-1.mp4") << 3
                                      << QString::fromUtf8("/Schüle 录像/1/.2020-01-02-00-00-05-1.mp4.3.part");
}

void tst_KLRecordingFile::partFileRoundTrip()
{
    QFETCH(QString, final);
    QFETCH(int, n);
    QFETCH(QString, part);
    QCOMPARE(KLRecordingFile::partFile(final, n), part);
    QCOMPARE(KLRecordingFile::finalFileOf(part), final);
}

// laterFile adds seconds to the time stamp in the name and carries into minutes, hours, days,
// months and years. The lesson number and "-exp" stay as they are.
void tst_KLRecordingFile::laterFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("later"); // empty: the name has no time stamp

    QTest::newRow("next second") << "2019-05-06-14-03-58-3456.mp4" << 1 << "2019-05-06-14-03-59-3456.mp4";
    // 14:03:59 plus 1 second carries into the minute: 14:04:00.
    QTest::newRow("into the next minute") << "2019-05-06-14-03-59-3456.mp4" << 1 << "2019-05-06-14-04-00-3456.mp4";
    // 23:59:59 on 31 December 2026 plus 2 seconds is 00:00:01 on 1 January 2027.
    QTest::newRow("into the next year") << "2026-12-31-23-59-59-1.mp4" << 2 << "2027-01-01-00-00-01-1.mp4";
    // 2028 is a leap year, so the day after 28 February is 29 February, not 1 March.
    QTest::newRow("leap day") << "2028-02-28-23-59-59-7-exp.mp4" << 1 << "2028-02-29-00-00-00-7-exp.mp4";
    // 3600 seconds moves only the hour, from 14 to 15.
    QTest::newRow("an hour on") << "2019-05-06-14-03-59-3456.mp4" << 3600 << "2019-05-06-15-03-59-3456.mp4";
    QTest::newRow("no time stamp") << "lesson.mp4" << 1 << "";
    // Month 13 is not a date, so the name counts as having no time stamp and the result is empty.
    QTest::newRow("time stamp that is no time") << "2019-13-06-14-03-59-3456.mp4" << 1 << "";
}

void tst_KLRecordingFile::laterFile()
{
    QFETCH(QString, name);
    QFETCH(int, seconds);
    QFETCH(QString, later);
    QCOMPARE(KLRecordingFile::laterFile("/r/3456/" + name, seconds), later.isEmpty() ? QString() : "/r/3456/" + later);
}

// What the test puts at a name before the move. DanglingLink points at a target that is never
// created; LinkToAFile points at a real file elsewhere; Folder holds an entry of its own.
enum class Occupant
{
    None,
    File,
    DanglingLink,
    LinkToAFile,
    Folder,
};
// Lets QList<Occupant> be used as a QTest column type.
Q_DECLARE_METATYPE(Occupant)

// What already has the final name, and the seconds after it: each stays as it is.
void tst_KLRecordingFile::moveIntoPlace_data()
{
    QTest::addColumn<QString>("finalName");
    // Entry i of taken sits at the final name shifted by i seconds through laterFile.
    QTest::addColumn<QList<Occupant>>("taken"); // the final name, then each later second
    QTest::addColumn<QString>("placedName");    // empty: not moved

    const QString name = "2019-05-06-14-03-59-3456.mp4";
    QTest::newRow("name free") << name << QList<Occupant>{} << name;
    // With the final name taken by any kind of entry, the move goes to one second later: 14:03:59
    // becomes 14:04:00.
    QTest::newRow("name taken by a file") << name << QList<Occupant>{Occupant::File} << "2019-05-06-14-04-00-3456.mp4";
    QTest::newRow("name taken by a dangling link")
        << name << QList<Occupant>{Occupant::DanglingLink} << "2019-05-06-14-04-00-3456.mp4";
    QTest::newRow("name taken by a link to a file")
        << name << QList<Occupant>{Occupant::LinkToAFile} << "2019-05-06-14-04-00-3456.mp4";
    QTest::newRow("name taken by a folder")
        << name << QList<Occupant>{Occupant::Folder} << "2019-05-06-14-04-00-3456.mp4";
    // Three taken seconds, 14:03:59 to 14:04:01, put the recording at 14:04:02.
    QTest::newRow("three seconds taken") << name
                                         << QList<Occupant>{Occupant::File, Occupant::DanglingLink, Occupant::File}
                                         << "2019-05-06-14-04-02-3456.mp4";
    // A free final name is used at once, whatever the later seconds hold.
    QTest::newRow("a taken second after a free one") << name << QList<Occupant>{Occupant::None, Occupant::File} << name;
    // Builds a list of count File occupants, one per consecutive second.
    auto files = [](int count) {
        QList<Occupant> occupants;
        for (int i = 0; i < count; ++i)
            occupants << Occupant::File;
        return occupants;
    };
    // With kNamesTried - 1 names taken, only the last name tried is free. Its expected name is
    // computed through laterFile, so the row follows the constant.
    QTest::newRow("every name but the last taken")
        << name << files(KLRecordingFile::kNamesTried - 1)
        << QFileInfo(KLRecordingFile::laterFile(name, KLRecordingFile::kNamesTried - 1)).fileName();
    // When all kNamesTried names are taken, the move gives up and returns nothing.
    QTest::newRow("every name taken") << name << files(KLRecordingFile::kNamesTried) << "";
    QTest::newRow("name without time stamp, free") << "lesson.mp4" << QList<Occupant>{} << "lesson.mp4";
    // A name without a time stamp has no later names, so it is tried once only.
    QTest::newRow("name without time stamp, taken") << "lesson.mp4" << QList<Occupant>{Occupant::File} << "";
}

void tst_KLRecordingFile::moveIntoPlace()
{
    QFETCH(QString, finalName);
    QFETCH(QList<Occupant>, taken);
    QFETCH(QString, placedName);

    // The "lesson" folder holds the recording and its rivals. The "outside" folder holds every
    // link target, so a write through a link shows up there.
    QTemporaryDir dir;
    const QString folder = dir.filePath("lesson");
    const QString outside = dir.filePath("outside");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(outside));
    const QString final = folder + "/" + finalName;
    const QString part = KLRecordingFile::partFile(final);
    QVERIFY(writeFile(part, "the recording"));

    QStringList occupied;
    for (int i = 0; i < taken.size(); ++i) {
        // The same sequence of names that moveIntoPlace tries: the final name, then each later
        // second.
        const QString path = i == 0 ? final : KLRecordingFile::laterFile(final, i);
        // Each link gets its own target, target-i, so the check afterwards can tell which link is
        // which.
        const QString target = outside + QString("/target-%1").arg(i);
        switch (taken.at(i)) {
        // A free second is left empty and is not recorded as occupied.
        case Occupant::None: continue;
        case Occupant::File: QVERIFY(writeFile(path, "another recording")); break;
        case Occupant::DanglingLink: QVERIFY(QFile::link(target, path)); break;
        case Occupant::LinkToAFile:
            QVERIFY(writeFile(target, "a file elsewhere"));
            QVERIFY(QFile::link(target, path));
            break;
        case Occupant::Folder: QVERIFY(QDir().mkpath(path + "/inside")); break;
        }
        occupied << path;
    }
    // Name and content of every file in outside, to compare after the move.
    QMap<QString, QByteArray> before;
    for (const QString& path : QDir(outside).entryList(QDir::Files))
        before.insert(path, contentOf(outside + "/" + path));

    // The expected warning has to be registered before the call that logs it. QTest then fails the
    // row if that warning never arrives.
    if (placedName.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^recording not moved into place"));
    const QString placed = KLRecordingFile::moveIntoPlace(part, final);
    if (placedName.isEmpty()) {
        QCOMPARE(placed, QString());
        // A failed move must leave the recording under its hidden name, so nothing is lost.
        QCOMPARE(contentOf(part), QByteArray("the recording"));
    } else {
        QCOMPARE(placed, folder + "/" + placedName);
        QCOMPARE(contentOf(placed), QByteArray("the recording"));
        // After a successful move the hidden name no longer exists.
        QVERIFY(!QFileInfo::exists(part));
    }
    // Whatever had a name before has it still, as it was; nothing was written through a link.
    for (int i = 0; i < taken.size(); ++i) {
        const QString path = i == 0 ? final : KLRecordingFile::laterFile(final, i);
        const QFileInfo info(path);
        switch (taken.at(i)) {
        case Occupant::None: break;
        case Occupant::File: QCOMPARE(contentOf(path), QByteArray("another recording")); break;
        case Occupant::DanglingLink:
        case Occupant::LinkToAFile:
            // A link must still be a link with its own target. A move that replaced the link, or
            // wrote through it, fails here.
            QVERIFY(info.isSymLink());
            QCOMPARE(info.symLinkTarget(), outside + QString("/target-%1").arg(i));
            break;
        case Occupant::Folder: QVERIFY(QFileInfo(path + "/inside").isDir()); break;
        }
    }
    QMap<QString, QByteArray> after;
    for (const QString& path : QDir(outside).entryList(QDir::Files))
        after.insert(path, contentOf(outside + "/" + path));
    // A file created or changed through any link, including a dangling link's target coming into
    // being, makes the two snapshots differ.
    QCOMPARE(after, before);
}

// When the hidden file does not exist, moveIntoPlace returns nothing with the warning and leaves
// the folder empty.
void tst_KLRecordingFile::moveWithoutTheFile()
{
    QTemporaryDir dir;
    const QString final = dir.filePath("2019-05-06-14-03-59-3456.mp4");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^recording not moved into place : "));
    QCOMPARE(KLRecordingFile::moveIntoPlace(KLRecordingFile::partFile(final), final), QString());
    // Hidden entries are listed too, so a leftover hidden file would also be caught.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

QTEST_GUILESS_MAIN(tst_KLRecordingFile)
#include "tst_klrecordingfile.moc"
