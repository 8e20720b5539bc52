/*
 * Checks how SchoolStore keeps the school's data on disk: a state file for most of it and an
 * append-only journal of reports beside it, both in a temporary folder made fresh for each test.
 * Each test builds a store on the two paths, calls load before any read or write, changes data
 * through write and reads it back through read, often in a second store on the same files to prove
 * what survives a restart. Hand-made or damaged files check which parts are dropped, and which
 * warnings say so. The stateDamages table names every way the stored week is damaged, and one data
 * row is run per name.
 */
#include "SchoolStore.h"

#include "FileSizeLimit.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <limits>
#include <memory>

namespace {

// A report of kind "log", the only kind these tests add; logUrls reads the url back, so each
// report can be told apart by it.
QJsonObject logReport(const QString& logUrl)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("log")}, {QStringLiteral("logUrl"), logUrl}};
}

// True only if the file opened and every byte went out; a short write counts as a failure.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, the same as an empty file, so callers that need
// content check for emptiness first.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The logUrl of each report in the store's order; a report without one gives an empty string.
QStringList logUrls(const SchoolStore& store)
{
    return store.read([](const SchoolData& data) {
        QStringList urls;
        for (const QJsonObject& report : data.reports)
            urls.append(report.value(QStringLiteral("logUrl")).toString());
        return urls;
    });
}

// Ways a state file's week (or the numbers beside it) can be damaged: cut short, or edited by hand.
using StateDamage = std::function<void(QJsonObject& state)>;

// Runs edit on a copy of the lessons array and puts the copy back, because a QJsonArray taken out
// of the object is not a live view of it.
StateDamage onLessons(const std::function<void(QJsonArray&)>& edit)
{
    return [edit](QJsonObject& state) {
        QJsonArray lessons = state.value(QStringLiteral("lessons")).toArray();
        edit(lessons);
        state.insert(QStringLiteral("lessons"), lessons);
    };
}

// Same copy, edit and replace pattern one level down, for the lesson at index; the seeded week
// must hold more lessons than the largest index used in the table.
StateDamage onLesson(int index, const std::function<void(QJsonObject&)>& edit)
{
    return onLessons([index, edit](QJsonArray& lessons) {
        QJsonObject lesson = lessons.at(index).toObject();
        edit(lesson);
        lessons.replace(index, lesson);
    });
}

// The commonest damage: one field of one lesson set to a given value.
StateDamage setInLesson(int index, const QString& key, const QJsonValue& value)
{
    return onLesson(index, [key, value](QJsonObject& lesson) { lesson.insert(key, value); });
}

// Built once on first call; the test data function sorts its keys, because QHash order is
// unspecified and rows must have stable names and order.
const QHash<QString, StateDamage>& stateDamages()
{
    static const QHash<QString, StateDamage> damages = {
        {QStringLiteral("lessons not a list"),
         [](QJsonObject& state) { state.insert(QStringLiteral("lessons"), QStringLiteral("soon")); }},
        {QStringLiteral("no lessons left"), onLessons([](QJsonArray& lessons) { lessons = QJsonArray(); })},
        {QStringLiteral("a lesson missing"), onLessons([](QJsonArray& lessons) { lessons.removeAt(3); })},
        {QStringLiteral("a lesson twice"), onLessons([](QJsonArray& lessons) { lessons.replace(3, lessons.at(2)); })},
        {QStringLiteral("thirteen lessons"), onLessons([](QJsonArray& lessons) {
             // A copy of lesson 0 under an id of its own, so the week holds one lesson too many
             // instead of a duplicate.
             QJsonObject extra = lessons.at(0).toObject();
             extra.insert(QStringLiteral("tchLessonId"), 99999);
             lessons.append(extra);
         })},
        {QStringLiteral("a lesson not an object"), onLessons([](QJsonArray& lessons) { lessons.replace(0, 5); })},
        {QStringLiteral("a lesson of text fields only"), onLessons([](QJsonArray& lessons) {
             // The id is text, not a number, and every other field of the lesson is gone.
             lessons.replace(0, QJsonObject{{QStringLiteral("tchLessonId"), QStringLiteral("10101")}});
         })},
        {QStringLiteral("a lesson of another week"),
         onLesson(0,
                  [](QJsonObject& lesson) {
                      // Shifts the id by 100, so it no longer matches the lessons the week was
                      // scheduled with.
                      lesson.insert(QStringLiteral("tchLessonId"),
                                    lesson.value(QStringLiteral("tchLessonId")).toInt() + 100);
                  })},
        {QStringLiteral("a stranger among the students"),
         onLesson(0,
                  [](QJsonObject& lesson) {
                      // Adds an id that no seeded user is given.
                      QJsonArray students = lesson.value(QStringLiteral("studentIds")).toArray();
                      students.append(9999);
                      lesson.insert(QStringLiteral("studentIds"), students);
                  })},
        {QStringLiteral("a student as the teacher"), setInLesson(0, QStringLiteral("teacherId"), 2001)},
        {QStringLiteral("end before the start"),
         onLesson(0,
                  [](QJsonObject& lesson) {
                      // End one millisecond before the start.
                      lesson.insert(QStringLiteral("endTime"),
                                    lesson.value(QStringLiteral("startTime")).toDouble() - 1);
                  })},
        {QStringLiteral("a time beyond any clock"), setInLesson(0, QStringLiteral("startTime"), 1e300)},
        {QStringLiteral("a time beyond any clock in a later lesson"),
         setInLesson(5, QStringLiteral("endTime"), -1e300)},
        {QStringLiteral("a time that is text"), setInLesson(0, QStringLiteral("startTime"), QStringLiteral("soon"))},
        {QStringLiteral("a package that does not exist"), setInLesson(0, QStringLiteral("materialId"), 999)},
        {QStringLiteral("a poster elsewhere"),
         setInLesson(0, QStringLiteral("poster"), QStringLiteral("https://elsewhere.invalid/poster.png"))},
        {QStringLiteral("another name"), setInLesson(4, QStringLiteral("name"), QStringLiteral("Renamed"))},
        {QStringLiteral("attendance of a stranger"),
         onLesson(0,
                  [](QJsonObject& lesson) {
                      QJsonObject statuses = lesson.value(QStringLiteral("studentStatus")).toObject();
                      statuses.insert(QStringLiteral("9999"), QStringLiteral("inclass"));
                      lesson.insert(QStringLiteral("studentStatus"), statuses);
                  })},
        {QStringLiteral("attendance without text"), setInLesson(0, QStringLiteral("teacherStatus"), QString())},
        {QStringLiteral("recordings without end"),
         onLesson(3,
                  [](QJsonObject& lesson) {
                      // A thousand recording urls on one lesson.
                      QJsonArray files;
                      for (int i = 0; i < 1000; ++i)
                          files.append(QStringLiteral("https://127.0.0.1/recording-%1.mp4").arg(i));
                      lesson.insert(QStringLiteral("videoFiles"), files);
                  })},
        {QStringLiteral("week number at the end of int"),
         [](QJsonObject& state) { state.insert(QStringLiteral("generation"), std::numeric_limits<int>::max()); }},
        {QStringLiteral("negative week number"),
         [](QJsonObject& state) { state.insert(QStringLiteral("generation"), -5); }},
        {QStringLiteral("week number of the next week"),
         [](QJsonObject& state) { state.insert(QStringLiteral("generation"), 2); }},
        {QStringLiteral("evaluation id at the end of int, no lessons left"),
         [](QJsonObject& state) {
             // The next id sits at the int maximum and the week is emptied as well, so scheduling
             // a new week has to hand out ids from a counter that cannot go up.
             state.insert(QStringLiteral("nextId"), std::numeric_limits<int>::max());
             state.insert(QStringLiteral("lessons"), QJsonArray());
         }},
    };
    return damages;
}

} // namespace

// Every test function runs against its own temporary folder, set up in init.
class tst_SchoolStore : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void reportIsAppendedWithoutRewritingTheState();
    void reportsAndIdsSurviveALoad();
    void journalStaysBounded();
    void craftedJournalLines_data();
    void craftedJournalLines();
    void aReportSavedOnAFullDiskIsKept();
    void reportsOfAnOlderStateFileMoveToTheJournal();
    void reportIdAtTheEndOfIntInAnOlderStateFile();
    void storedWeekNotMadeByDevcloudIsReplaced_data();
    void storedWeekNotMadeByDevcloudIsReplaced();

private:
    QString statePath() const { return m_dir->filePath(QStringLiteral("school-state.json")); }
    QString journalPath() const { return m_dir->filePath(QStringLiteral("school-reports.jsonl")); }

    // Replaced in init before each test and each data row, which deletes the previous folder and
    // its files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SchoolStore::init()
{
    // QTemporaryDir removes its folder when destroyed, so no file of one run is seen by the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_SchoolStore::reportIsAppendedWithoutRewritingTheState()
{
    // load must succeed on a folder with no files yet.
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    // A change that is not a report writes the state file, giving a snapshot to compare against.
    store.write([](SchoolData& data) { data.users.append(SchoolUser()); });
    const QByteArray state = readFile(statePath());
    QVERIFY(!state.isEmpty());
    // A marker the save would have to put back if it rewrote the file.
    QVERIFY(writeFile(statePath(), state + "\n"));

    // If either report save rewrote the state file, the trailing newline added above would be lost
    // and the comparison below would fail.
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("https://logs.test/1.zip"))); });
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("https://logs.test/2.zip"))); });
    QCOMPARE(readFile(statePath()), state + "\n");
    const QList<QByteArray> lines = readFile(journalPath()).split('\n');
    QCOMPARE(lines.size(), 3); // two lines and what follows the last newline
    QVERIFY(lines.at(0).contains("1.zip"));
    QVERIFY(lines.at(1).contains("2.zip"));
    QVERIFY(lines.at(2).isEmpty());
    // The mask keeps only the group and other read bits, which must both be clear.
    QCOMPARE(QFile::permissions(journalPath()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void tst_SchoolStore::reportsAndIdsSurviveALoad()
{
    // write returns what the lambda returns, here the id addReport gives the new report; after the
    // loop it holds the third id.
    int lastId = 0;
    {
        SchoolStore store(statePath(), journalPath());
        QString error;
        QVERIFY(store.load(&error));
        for (int i = 0; i < 3; ++i)
            lastId = store.write([&](SchoolData& data) {
                return data.addReport(logReport(QStringLiteral("https://logs.test/%1.zip").arg(i)));
            });
    }
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store),
             (QStringList{QStringLiteral("https://logs.test/0.zip"), QStringLiteral("https://logs.test/1.zip"),
                          QStringLiteral("https://logs.test/2.zip")}));
    // The new store did not hand out this id before, so it has to derive the next one from what
    // load read: the third id plus one.
    const int nextId = store.write([](SchoolData& data) { return data.addReport(logReport(QStringLiteral("x"))); });
    QCOMPARE(nextId, lastId + 1);
}

void tst_SchoolStore::journalStaysBounded()
{
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY(store.load(&error));
    // Three times the cap plus seven, so the trimming must have happened more than once.
    const int total = 3 * SchoolData::maxReports + 7;
    for (int i = 0; i < total; ++i)
        store.write([&](SchoolData& data) { data.addReport(logReport(QString::number(i))); });
    // Each report ends in a newline, so newlines count lines; the journal is kept at no more than
    // twice the cap however many reports go in.
    QVERIFY(readFile(journalPath()).count('\n') <= 2 * SchoolData::maxReports);

    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY(reloaded.load(&error));
    const QStringList urls = logUrls(reloaded);
    // Only the newest maxReports are kept, in order: with a cap of 100, total is 307 and the urls
    // run from "207" to "306".
    QCOMPARE(urls.size(), SchoolData::maxReports);
    QCOMPARE(urls.first(), QString::number(total - SchoolData::maxReports));
    QCOMPARE(urls.last(), QString::number(total - 1));
}

void tst_SchoolStore::craftedJournalLines_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QList<int>>("dropped"); // the lines a warning names
    // Three valid reports with ids 1 to 3; the rows build journals from them, with line numbers
    // counted from 1 for the dropped lines.
    const QByteArray a = R"({"id":1,"kind":"log","logUrl":"a"})";
    const QByteArray b = R"({"id":2,"kind":"log","logUrl":"b"})";
    const QByteArray c = R"({"id":3,"kind":"log","logUrl":"c"})";
    QTest::newRow("last line cut short") << a + "\n" + b.left(10) << QStringList{"a"} << QList<int>{2};
    QTest::newRow("line without newline at the end") << a + "\n" + b << QStringList{"a", "b"} << QList<int>();
    QTest::newRow("garbage between reports")
        << a + "\n\x01\xff garbage\n" + b + "\n" << QStringList{"a", "b"} << QList<int>{2};
    QTest::newRow("array instead of object") << QByteArray("[1,2]\n") + b + "\n" << QStringList{"b"} << QList<int>{1};
    QTest::newRow("report without an id") << QByteArray(R"({"kind":"log","logUrl":"z"})") + "\n" + b + "\n"
                                          << QStringList{"b"} << QList<int>{1};
    QTest::newRow("empty lines") << "\n\n" + a + "\n\n" << QStringList{"a"} << QList<int>();
    // The next id would not fit.
    QTest::newRow("id at the end of int")
        << QByteArray(R"({"id":2147483647,"kind":"log","logUrl":"z"})") + "\n" + b + "\n"
        << QStringList{"b"} << QList<int>{1};
    // What a full disk left before the next save appended its reports again: only the last line used
    // to be looked at, and the report glued to the torn line went without a word.
    QTest::newRow("torn line glued to the next report")
        << a + "\n" + b.left(10) + b + "\n" + c + "\n" << QStringList{"a", "c"} << QList<int>{2};
}

void tst_SchoolStore::craftedJournalLines()
{
    QFETCH(QByteArray, journal);
    QFETCH(QStringList, kept);
    QFETCH(QList<int>, dropped);
    // No state file exists, so load reads the journal alone.
    QVERIFY(writeFile(journalPath(), journal));
    // Each dropped line must produce exactly this warning; QTest fails the test if an expected
    // message does not arrive. The path is escaped because it may hold regular-expression
    // characters.
    for (int line : dropped)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^line %1 of %2 is no report \\(.*\\): it is dropped$")
                                                    .arg(line)
                                                    .arg(QRegularExpression::escape(journalPath()))));
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store), kept);

    // What is appended next stands on a line of its own and reads back.
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("next"))); });
    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY2(reloaded.load(&error), qPrintable(error));
    // The report written after a damaged or unterminated last line must not glue onto it, or it
    // would be lost on the next load.
    QCOMPARE(logUrls(reloaded), kept + QStringList{QStringLiteral("next")});
}

// The disk full while a report is appended: the save fails and the journal stays as it was, so the next
// save appends the report again on a line of its own and every report reads back.
void tst_SchoolStore::aReportSavedOnAFullDiskIsKept()
{
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("before"))); });
    const QByteArray journal = readFile(journalPath());
    QVERIFY(!journal.isEmpty());
    // A url of some 24000 bytes, far more than the 4096 bytes of room allowed below, so the append
    // cannot fit.
    const QString large = QStringLiteral("https://logs.test/") + QString(24000, QLatin1Char('l'));
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is not written: it cannot be written")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot write ")));
        // The limit holds while full is alive, up to the closing brace: the journal's current size
        // plus 4096 bytes.
        const FileSizeLimit full(rlim_t(journal.size() + 4096));
        QVERIFY(full.isSet());
        store.write([&](SchoolData& data) { data.addReport(logReport(large)); });
    }
    // The failed append left the journal byte for byte as before, with no partial line.
    QCOMPARE(readFile(journalPath()), journal);
    // The limit is gone, so this save appends both the large report, still held in memory, and
    // this one.
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("after"))); });
    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY2(reloaded.load(&error), qPrintable(error));
    QCOMPARE(logUrls(reloaded), (QStringList{QStringLiteral("before"), large, QStringLiteral("after")}));
}

void tst_SchoolStore::reportsOfAnOlderStateFileMoveToTheJournal()
{
    // An older layout: version 1, reports inside the state file, and a stored nextId of 40.
    const QJsonObject state{{QStringLiteral("version"), 1},
                            {QStringLiteral("nextId"), 40},
                            {QStringLiteral("reports"),
                             QJsonArray{QJsonObject{{QStringLiteral("id"), 38}, {QStringLiteral("logUrl"), "old"}}}}};
    QVERIFY(writeFile(statePath(), QJsonDocument(state).toJson()));
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store), QStringList{QStringLiteral("old")});
    // load rewrites the state file without the reports and moves them into the journal.
    QVERIFY(!readFile(statePath()).contains("\"reports\""));
    QVERIFY(readFile(journalPath()).contains("old"));
    const int id = store.write([](SchoolData& data) { return data.addReport(logReport(QStringLiteral("new"))); });
    // 39 is one past report 38, not the stored 40, so the next id comes from the reports
    // themselves.
    QCOMPARE(id, 39);
}

// A report id at the end of int in an older state file (edited by hand) does not make the next id
// overflow: the next one follows the reports below the bound.
void tst_SchoolStore::reportIdAtTheEndOfIntInAnOlderStateFile()
{
    // Reports 5 and the int maximum; the next id is 6, one past the highest id below the bound.
    const QJsonObject state{{QStringLiteral("version"), 1},
                            {QStringLiteral("reports"),
                             QJsonArray{QJsonObject{{QStringLiteral("id"), 5}, {QStringLiteral("logUrl"), "old"}},
                                        QJsonObject{{QStringLiteral("id"), std::numeric_limits<int>::max()},
                                                    {QStringLiteral("logUrl"), "z"}}}}};
    QVERIFY(writeFile(statePath(), QJsonDocument(state).toJson()));
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    const int id = store.write([](SchoolData& data) { return data.addReport(logReport(QStringLiteral("new"))); });
    QCOMPARE(id, 6);
}

void tst_SchoolStore::storedWeekNotMadeByDevcloudIsReplaced_data()
{
    QTest::addColumn<QString>("damage"); // a key of stateDamages()

    // Sorted so the rows keep one order from run to run.
    QStringList names = stateDamages().keys();
    names.sort();
    for (const QString& name : qAsConst(names))
        QTest::newRow(qPrintable(name)) << name;
}

// A state file whose week devcloud did not make as it is (cut short, or edited by hand: every part of a
// lesson, the week's number) is refused at the next start with a log line, and a new week is
// scheduled, as the start does, with ids of its own. Numbers at the end of int do not overflow.
void tst_SchoolStore::storedWeekNotMadeByDevcloudIsReplaced()
{
    QFETCH(QString, damage);

    // One clock reading for the whole test, so the times below differ only by the offsets added to
    // it.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        SchoolStore first(statePath(), journalPath());
        QString error;
        QVERIFY2(first.load(&error), qPrintable(error));
        // On a store just seeded there is no week to keep, so keepOrScheduleWeek schedules one and
        // returns false.
        QVERIFY(!first.write([now](SchoolData& data) {
            SchoolSeed::seedSchool(&data, SchoolSecrets());
            return SchoolSeed::keepOrScheduleWeek(&data, now);
        }));
    }
    QJsonObject state = QJsonDocument::fromJson(readFile(statePath())).object();
    // Confirms the stored week is complete before it is damaged, so each damage edits lessons that
    // exist.
    QCOMPARE(state.value(QStringLiteral("lessons")).toArray().size(), SchoolSeed::lessonsPerGeneration);
    // The next week's number is above the first one's, whatever the edit made of the stored number: the
    // ids of the week dropped are not given again.
    const int first = state.value(QStringLiteral("generation")).toInt();
    // The damage is applied to the parsed file and written back in place of the one the store
    // wrote.
    stateDamages().value(damage)(state);
    QVERIFY(writeFile(statePath(), QJsonDocument(state).toJson()));

    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^the stored week is not one devcloud made \\(.+\\): it is dropped")));
    // The damaged week is refused: the expected warning is logged and a new week is scheduled, so
    // the call returns false again.
    QVERIFY(!store.write([now](SchoolData& data) { return SchoolSeed::keepOrScheduleWeek(&data, now + 1000); }));
    // Returning the whole SchoolData from read copies it out for the checks below.
    const SchoolData data = store.read([](const SchoolData& stored) { return stored; });
    QVERIFY2(data.generation > first, qPrintable(QString::number(data.generation)));
    const int generation = data.generation;
    // An empty fault means the new week passes the same check that refused the damaged one.
    QCOMPARE(SchoolSeed::weekFault(data), QString());
    // Holds even when the damage left nextId at the int maximum.
    QVERIFY(data.nextId > 0 && data.nextId < SchoolData::maxId);

    // The new week is the one the start after that keeps.
    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY2(reloaded.load(&error), qPrintable(error));
    // true here: this time the stored week is kept rather than scheduled again.
    QVERIFY(reloaded.write([now](SchoolData& data) { return SchoolSeed::keepOrScheduleWeek(&data, now + 2000); }));
    // Same generation as the week scheduled above, so the replacement week was saved, not just
    // held in memory.
    QCOMPARE(reloaded.read([](const SchoolData& stored) { return stored.generation; }), generation);
}

QTEST_GUILESS_MAIN(tst_SchoolStore)
#include "tst_schoolstore.moc"
