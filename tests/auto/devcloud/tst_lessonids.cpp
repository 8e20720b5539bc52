// Lesson ids never repeat on one machine: the teacher's program keeps a lesson's recordings in a folder
// named after its teacher-lesson id, so a fresh week (its data folder removed and made again) must not
// hand out an id of a week before. The ids fit what the client parses them into.
#include "DevcloudFilesSeed.h"
#include "LiveTokens.h"
#include "PrivateMounts.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"
#include "SchoolServer.h"
#include "WeekRecord.h"

#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kPrivateMounts[] = "TST_LESSONIDS_PRIVATE";

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;
// A Tuesday morning of 2026, on a whole minute.
const qint64 kMondayMs = QDateTime(QDate(2026, 12, 15), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch();

// Every id a week hands out: teacher-lesson, course-lesson and course ids.
QSet<qint64> idsOf(const SchoolData& data)
{
    QSet<qint64> ids;
    for (const SchoolLesson& lesson : data.lessons)
        ids << lesson.tchLessonId << lesson.lessonId << lesson.tchCourseId;
    return ids;
}

SchoolData freshWeek(qint64 nowMs, int lowestGeneration = 0)
{
    SchoolData data;
    SchoolSeed::seedSchool(&data, SchoolSecrets());
    SchoolSeed::keepOrScheduleWeek(&data, nowMs, lowestGeneration);
    return data;
}

} // namespace

class tst_LessonIds : public QObject
{
    Q_OBJECT
private slots:
    void freshFoldersNeverShareIds_data();
    void freshFoldersNeverShareIds();
    void aWeekAfterTheLastOneIsOverHasNewIds();
    void idsFitTheClient_data();
    void idsFitTheClient();
    void aFolderMadeAgainWithinTheMinuteGetsNewIds();
    void aRecordAtTheHighestWeekStopsANewWeekOnly();
    void aWeekThatCannotBeRecordedStopsTheStart_data();
    void aWeekThatCannotBeRecordedStopsTheStart();
    void aRecordFolderNotTheUsersOwnIsRefused_data();
    void aRecordFolderNotTheUsersOwnIsRefused();
    void theRecordLivesInTheUsersStateFolder_data();
    void theRecordLivesInTheUsersStateFolder();
};

void tst_LessonIds::freshFoldersNeverShareIds_data()
{
    QTest::addColumn<qint64>("laterMs");
    QTest::addColumn<bool>("afterTheRecord"); // the machine's record of the first week is given
    QTest::newRow("a minute later") << kMinuteMs << false;
    QTest::newRow("an hour later") << 60 * kMinuteMs << false;
    QTest::newRow("a day later") << kDayMs << false;
    QTest::newRow("a week later") << 7 * kDayMs << false;
    QTest::newRow("a year later") << 365 * kDayMs << false;
    QTest::newRow("within the same minute, after the machine's record") << qint64(20000) << true;
    QTest::newRow("a minute earlier (clock set back), after the machine's record") << -kMinuteMs << true;
}

// Two data folders, each made fresh: the second's ids are none of the first's.
void tst_LessonIds::freshFoldersNeverShareIds()
{
    QFETCH(qint64, laterMs);
    QFETCH(bool, afterTheRecord);
    const SchoolData first = freshWeek(kMondayMs);
    const SchoolData second = freshWeek(kMondayMs + laterMs, afterTheRecord ? first.generation + 1 : 0);
    QCOMPARE(idsOf(first).size(), 2 * SchoolSeed::lessonsPerGeneration + 4);
    QCOMPARE(idsOf(second).size(), idsOf(first).size());
    QVERIFY(!idsOf(first).intersects(idsOf(second)));
    QVERIFY(second.generation > first.generation);
}

// The same folder when every lesson of its week is over schedules the next week with ids of its own, also
// when the week number stored was edited down.
void tst_LessonIds::aWeekAfterTheLastOneIsOverHasNewIds()
{
    SchoolData data = freshWeek(kMondayMs);
    const QSet<qint64> before = idsOf(data);
    QVERIFY(!SchoolSeed::keepOrScheduleWeek(&data, kMondayMs + 4 * kDayMs));
    QVERIFY(!idsOf(data).intersects(before));
    const QSet<qint64> second = idsOf(data);
    data.generation = 1;
    SchoolSeed::scheduleWeek(&data, kMondayMs + 4 * kDayMs);
    QVERIFY(!idsOf(data).intersects(second));
    QVERIFY(!idsOf(data).intersects(before));
}

void tst_LessonIds::idsFitTheClient_data()
{
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<int>("lowestGeneration");
    const qint64 epoch = SchoolSeed::kIdEpochMs;
    const qint64 lastNumbered = epoch + qint64(SchoolSeed::maxGeneration) * kMinuteMs;
    QTest::newRow("2026") << kMondayMs << 0;
    QTest::newRow("the numbering's first minute") << epoch << 0;
    QTest::newRow("before the numbering") << epoch - kDayMs << 0;
    QTest::newRow("its last minute") << lastNumbered << 0;
    QTest::newRow("after its last minute") << lastNumbered + kMinuteMs << 0;
    QTest::newRow("a record at the end of the range") << kMondayMs << SchoolSeed::maxGeneration;
    QTest::newRow("a record beyond it") << kMondayMs << INT_MAX;
}

// Ids are positive ints, parsed back from their text as the client parses them (the channel name is the
// teacher-lesson id's text), and the week is one devcloud keeps at its next start.
void tst_LessonIds::idsFitTheClient()
{
    QFETCH(qint64, nowMs);
    QFETCH(int, lowestGeneration);
    const SchoolData data = freshWeek(nowMs, lowestGeneration);
    QVERIFY(data.generation >= 1 && data.generation <= SchoolSeed::maxGeneration);
    for (qint64 id : idsOf(data)) {
        QVERIFY2(id > 0 && id <= INT_MAX, qPrintable(QString::number(id)));
        bool ok = false;
        QCOMPARE(QString::number(id).toInt(&ok), int(id));
        QVERIFY(ok);
    }
    QCOMPARE(SchoolSeed::weekFault(data), QString());
}

// The README's way to a fresh week, twice within one minute: the folder is removed and made again. The
// record beside it keeps the last week's number, so the new week's ids are new as well.
void tst_LessonIds::aFolderMadeAgainWithinTheMinuteGetsNewIds()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString folder = parent.filePath(QStringLiteral("devcloud-data"));
    const QString record = parent.filePath(QStringLiteral("devcloud-last-week.json"));
    const LiveTokens tokens(QByteArrayLiteral("secret of the lesson id suite"));
    QList<QSet<qint64>> weeks;
    for (int start = 0; start < 3; ++start) {
        QVERIFY(!QDir(folder).exists());
        QVERIFY(QDir().mkpath(folder));
        DevcloudFilesSeed::copyInto(folder);
        SchoolServer school(folder, tokens);
        school.setWeekRecord(record);
        QString error;
        QVERIFY2(school.start(0, &error), qPrintable(error));
        const QSet<qint64> ids = idsOf(school.snapshot());
        QCOMPARE(ids.size(), 2 * SchoolSeed::lessonsPerGeneration + 4);
        for (const QSet<qint64>& earlier : qAsConst(weeks))
            QVERIFY2(!earlier.intersects(ids), qPrintable(QString::number(start)));
        weeks << ids;
        school.stop();
        QVERIFY(QDir(folder).removeRecursively());
    }
}

// Past the highest week no number lies above every one given out: a start that would schedule a week
// refuses, saying why; a start that keeps its week goes on.
void tst_LessonIds::aRecordAtTheHighestWeekStopsANewWeekOnly()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString record = parent.filePath(QStringLiteral("state/devcloud-last-week.json"));
    const LiveTokens tokens(QByteArrayLiteral("secret of the lesson id suite"));
    const QString kept = parent.filePath(QStringLiteral("kept"));
    DevcloudFilesSeed::copyInto(kept);
    {
        SchoolServer school(kept, tokens);
        school.setWeekRecord(record);
        QString error;
        QVERIFY2(school.start(0, &error), qPrintable(error));
    }
    const auto writeRecord = [&](int week) {
        QFile file(record);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(QByteArrayLiteral("{\"lastWeek\": ") + QByteArray::number(week) + "}\n") > 0;
    };
    QVERIFY(writeRecord(SchoolSeed::maxGeneration));

    const QString fresh = parent.filePath(QStringLiteral("fresh"));
    DevcloudFilesSeed::copyInto(fresh);
    {
        SchoolServer school(fresh, tokens);
        school.setWeekRecord(record);
        QString error;
        QVERIFY(!school.start(0, &error));
        QVERIFY2(error.contains(QStringLiteral("every lesson id has been given out")), qPrintable(error));
    }
    {
        SchoolServer school(kept, tokens);
        school.setWeekRecord(record);
        QString error;
        QVERIFY2(school.start(0, &error), qPrintable(error));
    }
}

void tst_LessonIds::aWeekThatCannotBeRecordedStopsTheStart_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("a full file system") << QStringLiteral("full");
    QTest::newRow("a folder at the record's name") << QStringLiteral("folder");
}

// The record's folder on a full disk: two fresh data folders used to start on the same week (its ids
// 102791801 to 12 in both), with a warning only. A start whose new week cannot be recorded stops and says
// why, and keeps that week out of its data folder, so that once the record can be written again the two
// folders still get weeks of their own.
void tst_LessonIds::aWeekThatCannotBeRecordedStopsTheStart()
{
    QFETCH(QString, fault);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString stateHome = parent.filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(stateHome));
    const QByteArray mountPoint = QFile::encodeName(stateHome);
    std::unique_ptr<const char, void (*)(const char*)> unmount(nullptr, [](const char* target) {
        ::umount2(target, MNT_DETACH);
    });
    if (fault == QLatin1String("full")) {
        if (::mount("tolvane-test", mountPoint.constData(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            QSKIP("no mount can be made here (neither root nor a user namespace)");
        unmount.reset(mountPoint.constData());
    }
    const QString record = QDir(stateHome).filePath(QStringLiteral("tolvane-devcloud/devcloud-last-week.json"));
    const LiveTokens tokens(QByteArrayLiteral("secret of the lesson id suite"));
    const auto startIn = [&](const QString& folder, QString* error) {
        SchoolServer school(folder, tokens);
        school.setWeekRecord(record);
        const bool started = school.start(0, error);
        return started ? idsOf(school.snapshot()) : QSet<qint64>();
    };

    // A week the record holds already, as on the machine where the disk filled up later.
    QString error;
    QSet<qint64> firstIds;
    const QString filler = QDir(stateHome).filePath(QStringLiteral("filler"));
    if (fault == QLatin1String("full")) {
        const QString first = parent.filePath(QStringLiteral("first"));
        DevcloudFilesSeed::copyInto(first);
        firstIds = startIn(first, &error);
        QVERIFY2(!firstIds.isEmpty(), qPrintable(error));
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        for (int i = 0; i < 1024 && fill.write(block) == block.size() && fill.flush(); ++i) {
        }
        fill.close();
        QVERIFY(QFileInfo(filler).size() > 0);
    } else {
        QVERIFY(QDir().mkpath(QDir(record).filePath(QStringLiteral("inside"))));
        QVERIFY(QFile::setPermissions(QFileInfo(record).path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    const QStringList fresh = {parent.filePath(QStringLiteral("fresh-1")), parent.filePath(QStringLiteral("fresh-2"))};
    for (const QString& folder : fresh) {
        DevcloudFilesSeed::copyInto(folder);
        error.clear();
        QVERIFY2(startIn(folder, &error).isEmpty(), qPrintable(folder));
        QVERIFY2(error.contains(QStringLiteral("cannot write the record of lesson ids %1").arg(record)),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("start again")), qPrintable(error));
    }

    // Room again: each folder gets a week of its own, none of them the first one's.
    if (fault == QLatin1String("full"))
        QVERIFY(QFile::remove(filler));
    else
        QVERIFY(QDir(record).removeRecursively());
    QList<QSet<qint64>> weeks;
    for (const QString& folder : fresh) {
        const QSet<qint64> ids = startIn(folder, &error);
        QVERIFY2(!ids.isEmpty(), qPrintable(error));
        QVERIFY(!ids.intersects(firstIds));
        for (const QSet<qint64>& earlier : qAsConst(weeks))
            QVERIFY(!earlier.intersects(ids));
        weeks << ids;
    }
}

void tst_LessonIds::aRecordFolderNotTheUsersOwnIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("link to a folder") << QStringLiteral("link") << QStringLiteral("it is a symbolic link");
    QTest::newRow("writable by others") << QStringLiteral("0777") << QStringLiteral("others may write into it");
    QTest::newRow("writable by its group") << QStringLiteral("0770") << QStringLiteral("others may write into it");
    QTest::newRow("another user's") << QStringLiteral("other user") << QStringLiteral("it belongs to another user");
    QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("it is not a folder");
}

// A record others could replace protects nothing: the start stops and says why.
void tst_LessonIds::aRecordFolderNotTheUsersOwnIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString folder = parent.filePath(QStringLiteral("tolvane-devcloud"));
    const QByteArray name = QFile::encodeName(folder);
    if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(parent.filePath(QStringLiteral("real"))));
        QCOMPARE(::symlink("real", name.constData()), 0);
    } else if (kind == QLatin1String("file")) {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(QDir().mkdir(folder));
        if (kind == QLatin1String("other user")) {
            // Root of a user namespace that maps this user alone has no other user to give it to.
            if (::geteuid() != 0 || ::chown(name.constData(), 65534, 65534) != 0)
                QSKIP("only root can give a folder to another user");
        } else {
            QCOMPARE(::chmod(name.constData(), mode_t(kind.toInt(nullptr, 8))), 0);
        }
    }
    const QString data = parent.filePath(QStringLiteral("devcloud-data"));
    DevcloudFilesSeed::copyInto(data);
    const LiveTokens tokens(QByteArrayLiteral("secret of the lesson id suite"));
    SchoolServer school(data, tokens);
    school.setWeekRecord(QDir(folder).filePath(QStringLiteral("devcloud-last-week.json")));
    QString error;
    QVERIFY(!school.start(0, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(!QFile::exists(parent.filePath(QStringLiteral("real/devcloud-last-week.json"))));
}

void tst_LessonIds::theRecordLivesInTheUsersStateFolder_data()
{
    QTest::addColumn<QByteArray>("stateHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("XDG_STATE_HOME") << QByteArray("/s/state") << QByteArray("/h")
                                    << QStringLiteral("/s/state/tolvane-devcloud/devcloud-last-week.json");
    QTest::newRow("HOME alone") << QByteArray() << QByteArray("/h")
                                << QStringLiteral("/h/.local/state/tolvane-devcloud/devcloud-last-week.json");
    QTest::newRow("a relative XDG_STATE_HOME")
        << QByteArray("state") << QByteArray("/h")
        << QStringLiteral("/h/.local/state/tolvane-devcloud/devcloud-last-week.json");
}

void tst_LessonIds::theRecordLivesInTheUsersStateFolder()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    const QByteArray oldState = qgetenv("XDG_STATE_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateHome);
    qputenv("HOME", home);
    const QString path = WeekRecord::defaultPath();
    if (hadState)
        qputenv("XDG_STATE_HOME", oldState);
    else
        qunsetenv("XDG_STATE_HOME");
    qputenv("HOME", oldHome);
    QCOMPARE(path, expected);
}

// The full file system of a test is a mount of its own, never seen outside the suite.
int main(int argc, char** argv)
{
    runInPrivateMounts(kPrivateMounts, argc, argv);
    QCoreApplication app(argc, argv);
    tst_LessonIds test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_lessonids.moc"
