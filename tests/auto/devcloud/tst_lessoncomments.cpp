/*
 * Exercises a lesson-comment service run by SchoolFixture. It covers trial evaluations, which are
 * written once through addExpire and read through queryExpireComment, and regular comments, which
 * are written through addOrUpdateRegular and read through queryRegularComment. Each test logs in
 * through tokenOf, posts bodies built by trialBody or regularBody (optionally altered by
 * withValue), and checks the reply's status string and the server snapshot. All tests share one
 * server started in initTestCase, so data written by one slot is still there for the slots after
 * it. Qt Test runs the slots in declaration order, and the seeded checks must run before anything
 * is written.
 */
#include "SchoolFixture.h"

#include "SchoolData.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// A trial evaluation as the form submits it.
QJsonObject trialBody(int tchLessonId, int teacherId, int studentId)
{
    // Builds keys prefix1 to prefixcount, each mapped to its own text: texts("suggestion_", 5)
    // gives suggestion_1 to suggestion_5 holding "text 1" to "text 5".
    const auto texts = [](const char* prefix, int count) {
        QJsonObject object;
        for (int i = 1; i <= count; ++i)
            object.insert(QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i), QStringLiteral("text %1").arg(i));
        return object;
    };
    // Every score here lies within 1 to 5 and every field is present, so a refusal row that alters
    // one field is refused for that field alone.
    return QJsonObject{{QStringLiteral("vocabulary"), 5},
                       {QStringLiteral("expression"), 4},
                       {QStringLiteral("grammar"), 3},
                       {QStringLiteral("listening"), 2},
                       {QStringLiteral("speech"), 1},
                       {QStringLiteral("pronunciation"), 2},
                       {QStringLiteral("interaction"), 3},
                       {QStringLiteral("stdId"), studentId},
                       {QStringLiteral("tchId"), teacherId},
                       {QStringLiteral("teacherLessonId"), tchLessonId},
                       {QStringLiteral("commentDto"),
                        QJsonObject{{QStringLiteral("general_Description"), texts("general_Description_", 4)},
                                    {QStringLiteral("learning_Content"), texts("learning_Content_", 5)},
                                    {QStringLiteral("suggestion"), texts("suggestion_", 5)},
                                    {QStringLiteral("unit"), QStringLiteral("Unit 3")},
                                    {QStringLiteral("suitable_level"), QStringLiteral("Level 1 is")},
                                    {QStringLiteral("ending_words"), QStringLiteral("Tom")}}}};
}

// The newline in goodComment and the empty betterComment are checked on read-back, so a stored
// comment must keep both exactly.
QJsonObject regularBody(int tchLessonId, int teacherId, int studentId, const QString& learned)
{
    return QJsonObject{
        {QStringLiteral("learnComment"), learned},    {QStringLiteral("goodComment"), QStringLiteral("reading\naloud")},
        {QStringLiteral("betterComment"), QString()}, {QStringLiteral("stdId"), studentId},
        {QStringLiteral("tchId"), teacherId},         {QStringLiteral("teacherLessonId"), tchLessonId}};
}

// Sets a value at a path of keys inside object ("commentDto/unit"); a null value removes the key.
QJsonObject withValue(QJsonObject object, const QString& path, const QJsonValue& value)
{
    // Splits at the first slash and recurses on the rest: "commentDto/suggestion/suggestion_2"
    // becomes key "commentDto" with rest "suggestion/suggestion_2".
    const int slash = path.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        // A default QJsonValue() is Null, so passing it removes the key; the "score missing" row
        // relies on this.
        if (value.isNull())
            object.remove(path);
        else
            object.insert(path, value);
        return object;
    }
    const QString key = path.left(slash);
    // value(key) yields a copy, so the altered child must be inserted back. A missing or
    // non-object key turns into an empty object, which creates the intermediate levels.
    object.insert(key, withValue(object.value(key).toObject(), path.mid(slash + 1), value));
    return object;
}

} // namespace

// Slots share m_school and m_tokens, so their order decides which comments already exist when each
// one runs.
class tst_LessonComments : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    // Before anything is written: what a new school holds.
    void seededEvaluations_data();
    void seededEvaluations();
    void seededEvaluationsAreKept();
    void trialEvaluationIsWrittenOnce();
    void trialRefusals_data();
    void trialRefusals();
    void trialKeepsOnlyTheFormsFields();
    void readers_data();
    void readers();
    void regularCommentIsAddedThenUpdated();
    void regularRefusals_data();
    void regularRefusals();

private:
    QString tokenOf(const QString& account, int role);
    QString trialQuery(int studentId) const;

    SchoolFixture m_school;
    // Keyed by account alone: the role given on an account's first login is the one whose token is
    // reused.
    QHash<QString, QString> m_tokens;
};

void tst_LessonComments::initTestCase()
{
    QVERIFY(m_school.start());
}

void tst_LessonComments::cleanupTestCase()
{
    m_school.stop();
}

// Logs an account in only once per run; a later call with another role still returns the first
// token.
QString tst_LessonComments::tokenOf(const QString& account, int role)
{
    if (!m_tokens.contains(account))
        m_tokens.insert(account, m_school.login(account, role));
    return m_tokens.value(account);
}

QString tst_LessonComments::trialQuery(int studentId) const
{
    // Always lesson 2, the trial lesson that trialEvaluationIsWrittenOnce writes for student 2001.
    return QStringLiteral("comment-api/comment/queryExpireComment/%1/%2").arg(m_school.lessonId(2)).arg(studentId);
}

void tst_LessonComments::seededEvaluations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("lesson");
    QTest::addColumn<int>("studentId");
    QTest::addColumn<QString>("field"); // a field of the stored evaluation; empty: none stored
    // Lesson numbers are turned into ids by m_school.lessonId at run time.
    QTest::newRow("trial lesson with its evaluation") << "queryExpireComment" << 7 << 2002 << "commentDto";
    QTest::newRow("trial lesson without") << "queryExpireComment" << 2 << 2001 << "";
    QTest::newRow("regular lesson with its evaluation") << "queryRegularComment" << 8 << 2001 << "learnComment";
    QTest::newRow("regular lesson without") << "queryRegularComment" << 4 << 2002 << "";
}

void tst_LessonComments::seededEvaluations()
{
    QFETCH(QString, kind);
    QFETCH(int, lesson);
    QFETCH(int, studentId);
    QFETCH(QString, field);
    const QString path =
        QStringLiteral("comment-api/comment/%1/%2/%3").arg(kind).arg(m_school.lessonId(lesson)).arg(studentId);
    const SchoolFixture::Reply reply = m_school.get(path, tokenOf(SchoolFixture::teacher, 0));
    // A lesson and student with nothing stored still answer status "1"; the absence shows as empty
    // data.
    QCOMPARE(reply.status(), QStringLiteral("1"));
    if (field.isEmpty()) {
        QVERIFY(reply.data().isEmpty());
        return;
    }
    QVERIFY(reply.data().value(QStringLiteral("id")).toInt() > 0);
    QCOMPARE(reply.data().value(QStringLiteral("teacherLessonId")).toInt(), m_school.lessonId(lesson));
    QCOMPARE(reply.data().value(QStringLiteral("stdId")).toInt(), studentId);
    // Only the field's presence is required, not its content.
    QVERIFY(!reply.data().value(field).isUndefined());
}

void tst_LessonComments::seededEvaluationsAreKept()
{
    const QString trialPath =
        QStringLiteral("comment-api/comment/queryExpireComment/%1/2002").arg(m_school.lessonId(7));
    const QString regularPath =
        QStringLiteral("comment-api/comment/queryRegularComment/%1/2001").arg(m_school.lessonId(8));
    // Re-submitting a stored trial evaluation answers "0", the same status
    // trialEvaluationIsWrittenOnce expects for a second submission.
    const QString teacher = tokenOf(SchoolFixture::teacher, 0);
    const QJsonObject trial = m_school.get(trialPath, teacher).data();
    const QJsonObject regular = m_school.get(regularPath, teacher).data();
    QVERIFY(!trial.isEmpty());
    QVERIFY(!regular.isEmpty());

    // The lesson's own teacher cannot submit the stored trial evaluation again.
    QCOMPARE(m_school.postJson(QStringLiteral("comment-api/comment/addExpire"),
                               trialBody(m_school.lessonId(7), 1001, 2002), teacher)
                 .status(),
             QStringLiteral("0"));
    // Another teacher, writing as themselves or as the lesson's teacher, changes nothing.
    const QString other = tokenOf(SchoolFixture::teacher2, 0);
    // 1002 writes as itself and 1001 impersonates the lesson's teacher. Any status other than "1"
    // is accepted, since the check that matters is the unchanged data below.
    for (int teacherId : {1002, 1001}) {
        QVERIFY(m_school.postJson(QStringLiteral("comment-api/comment/addOrUpdateRegular"),
                                  regularBody(m_school.lessonId(8), teacherId, 2001, QStringLiteral("forged")), other)
                    .status() != QStringLiteral("1"));
        QVERIFY(m_school.postJson(QStringLiteral("comment-api/comment/addExpire"),
                                  trialBody(m_school.lessonId(7), teacherId, 2002), other)
                    .status() != QStringLiteral("1"));
    }
    // Whole objects are compared, so no field of either stored evaluation may have changed.
    QCOMPARE(m_school.get(trialPath, teacher).data(), trial);
    QCOMPARE(m_school.get(regularPath, teacher).data(), regular);
}

void tst_LessonComments::trialEvaluationIsWrittenOnce()
{
    const QString teacher = tokenOf(SchoolFixture::teacher, 0);
    const SchoolFixture::Reply empty = m_school.get(trialQuery(2001), teacher);
    QCOMPARE(empty.status(), QStringLiteral("1"));
    QVERIFY(empty.data().isEmpty());

    // Lesson 2 with teacher 1001 and student 2001 has no evaluation yet, as the query just above
    // confirmed.
    const QJsonObject body = trialBody(m_school.lessonId(2), 1001, 2001);
    const SchoolFixture::Reply added =
        m_school.postJson(QStringLiteral("comment-api/comment/addExpire"), body, teacher);
    QCOMPARE(added.status(), QStringLiteral("1"));
    const int id = added.data().value(QStringLiteral("id")).toInt();
    QVERIFY(id > 0);

    const QJsonObject stored = m_school.get(trialQuery(2001), teacher).data();
    QCOMPARE(stored.value(QStringLiteral("id")).toInt(), id);
    for (const char* key :
         {"vocabulary", "expression", "grammar", "listening", "speech", "pronunciation", "interaction"})
        QCOMPARE(stored.value(QLatin1String(key)).toInt(), body.value(QLatin1String(key)).toInt());
    // The nested commentDto is compared whole, so every text under it must round-trip exactly.
    QCOMPARE(stored.value(QStringLiteral("commentDto")), body.value(QStringLiteral("commentDto")));

    // A trial evaluation is never changed once submitted.
    QJsonObject changed = body;
    // Vocabulary goes from 5 to 1; the refusal must leave the stored 5 in place, as checked below.
    changed.insert(QStringLiteral("vocabulary"), 1);
    const SchoolFixture::Reply again =
        m_school.postJson(QStringLiteral("comment-api/comment/addExpire"), changed, teacher);
    QCOMPARE(again.status(), QStringLiteral("0"));
    QVERIFY(!again.msg().isEmpty());
    QCOMPARE(m_school.get(trialQuery(2001), teacher).data().value(QStringLiteral("vocabulary")).toInt(), 5);
}

void tst_LessonComments::trialRefusals_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("teacherId");
    QTest::addColumn<int>("lessonNumber"); // 0: a lesson that does not exist
    QTest::addColumn<int>("studentId");
    QTest::addColumn<QString>("path"); // a value changed in the body; empty: none
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("status");
    const QString t = SchoolFixture::teacher;
    // Status "-3" marks a malformed body, "-2" a writer without the right, and "-4" an unknown
    // lesson or a student outside it.
    QTest::newRow("score 0") << t << 0 << 1001 << 2 << 2002 << "grammar" << QJsonValue(0) << "-3";
    QTest::newRow("score 6") << t << 0 << 1001 << 2 << 2002 << "speech" << QJsonValue(6) << "-3";
    QTest::newRow("score as text") << t << 0 << 1001 << 2 << 2002 << "speech" << QJsonValue("3") << "-3";
    QTest::newRow("score missing") << t << 0 << 1001 << 2 << 2002 << "interaction" << QJsonValue() << "-3";
    QTest::newRow("comment not an object") << t << 0 << 1001 << 2 << 2002 << "commentDto" << QJsonValue("x") << "-3";
    // A text field sent as the number 2 is refused like a malformed score.
    QTest::newRow("blank a number") << t << 0 << 1001 << 2 << 2002 << "commentDto/suggestion/suggestion_2"
                                    << QJsonValue(2) << "-3";
    QTest::newRow("teacher writing as another teacher") << t << 0 << 1002 << 2 << 2001 << "" << QJsonValue() << "-2";
    QTest::newRow("another teacher's lesson")
        << SchoolFixture::teacher2 << 0 << 1002 << 2 << 2001 << "" << QJsonValue() << "-2";
    QTest::newRow("student of another lesson") << t << 0 << 1001 << 2 << 2003 << "" << QJsonValue() << "-4";
    // Lesson number 0 becomes id 99 in trialRefusals.
    QTest::newRow("unknown lesson") << t << 0 << 1001 << 0 << 2001 << "" << QJsonValue() << "-4";
    QTest::newRow("a student writes") << SchoolFixture::student1 << 1 << 1001 << 2 << 2001 << "" << QJsonValue()
                                      << "-2";
}

void tst_LessonComments::trialRefusals()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, teacherId);
    QFETCH(int, lessonNumber);
    QFETCH(int, studentId);
    QFETCH(QString, path);
    QFETCH(QJsonValue, value);
    QFETCH(QString, status);
    // Maps lesson number 0 to the id 99, which the row comment says does not exist.
    const int lesson = lessonNumber == 0 ? 99 : m_school.lessonId(lessonNumber);
    QJsonObject body = trialBody(lesson, teacherId, studentId);
    if (!path.isEmpty())
        body = withValue(body, path, value);
    // Counting stored trial evaluations before and after proves that a refusal wrote nothing.
    const int before = m_school.server().snapshot().trialComments.size();
    QCOMPARE(m_school.postJson(QStringLiteral("comment-api/comment/addExpire"), body, tokenOf(account, role)).status(),
             status);
    QCOMPARE(m_school.server().snapshot().trialComments.size(), before);
}

// Extra keys inside commentDto are dropped and removed ones are stored as empty strings. This uses
// lesson 5 so the evaluations of lesson 2 are left alone.
void tst_LessonComments::trialKeepsOnlyTheFormsFields()
{
    // The trial lesson of the second teacher, whose student is 2003.
    QJsonObject body = trialBody(m_school.lessonId(5), 1002, 2003);
    // Adds an unknown key to commentDto, adds a sixth learning text, and removes unit and one
    // general description.
    body = withValue(body, QStringLiteral("commentDto/script"), QStringLiteral("<b>extra</b>"));
    body = withValue(body, QStringLiteral("commentDto/learning_Content/learning_Content_9"), QStringLiteral("extra"));
    body = withValue(body, QStringLiteral("commentDto/unit"), QJsonValue());
    body = withValue(body, QStringLiteral("commentDto/general_Description/general_Description_2"), QJsonValue());
    const QString teacher = tokenOf(SchoolFixture::teacher2, 0);
    QCOMPARE(m_school.postJson(QStringLiteral("comment-api/comment/addExpire"), body, teacher).status(),
             QStringLiteral("1"));

    const QJsonObject comment =
        m_school
            .get(QStringLiteral("comment-api/comment/queryExpireComment/%1/2003").arg(m_school.lessonId(5)), teacher)
            .data()
            .value(QStringLiteral("commentDto"))
            .toObject();
    // QJsonObject::keys() is sorted, so this exact list proves "script" was dropped and "unit" is
    // present again.
    QCOMPARE(comment.keys(), (QStringList{QStringLiteral("ending_words"), QStringLiteral("general_Description"),
                                          QStringLiteral("learning_Content"), QStringLiteral("suggestion"),
                                          QStringLiteral("suitable_level"), QStringLiteral("unit")}));
    // The removed unit reads back as an empty string.
    QCOMPARE(comment.value(QStringLiteral("unit")).toString(), QString());
    // Five, not six: learning_Content_9 was not kept.
    QCOMPARE(comment.value(QStringLiteral("learning_Content")).toObject().size(), 5);
    QCOMPARE(comment.value(QStringLiteral("general_Description"))
                 .toObject()
                 .value(QStringLiteral("general_Description_2"))
                 .toString(),
             QString());
}

void tst_LessonComments::readers_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("studentId");
    QTest::addColumn<QString>("status");
    // Each row gives the role number that tokenOf passes to the fixture's login.
    QTest::newRow("the lesson's teacher") << SchoolFixture::teacher << 0 << 2001 << "1";
    QTest::newRow("the student concerned") << SchoolFixture::student1 << 1 << 2001 << "1";
    QTest::newRow("staff") << SchoolFixture::staff << 3 << 2001 << "1";
    QTest::newRow("another student") << SchoolFixture::student2 << 1 << 2001 << "-2";
    QTest::newRow("another teacher") << SchoolFixture::teacher2 << 0 << 2001 << "-2";
    // Student 2003 is not in lesson 2, so even the lesson's own teacher gets "-4".
    QTest::newRow("a student not in the lesson") << SchoolFixture::teacher << 0 << 2003 << "-4";
}

void tst_LessonComments::readers()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, studentId);
    QFETCH(QString, status);
    // Both kinds of comment follow the same reading rules, so each row checks both queries.
    for (const QString& kind : {QStringLiteral("queryExpireComment"), QStringLiteral("queryRegularComment")}) {
        const QString path =
            QStringLiteral("comment-api/comment/%1/%2/%3").arg(kind).arg(m_school.lessonId(2)).arg(studentId);
        QCOMPARE(m_school.get(path, tokenOf(account, role)).status(), status);
    }
}

// Lesson 1 with student 2002 starts without a regular comment, as checked below.
void tst_LessonComments::regularCommentIsAddedThenUpdated()
{
    const QString teacher = tokenOf(SchoolFixture::teacher, 0);
    const int lesson = m_school.lessonId(1);
    const QString query = QStringLiteral("comment-api/comment/queryRegularComment/%1/2002").arg(lesson);
    QVERIFY(m_school.get(query, teacher).data().isEmpty());

    const QString path = QStringLiteral("comment-api/comment/addOrUpdateRegular");
    const SchoolFixture::Reply added =
        m_school.postJson(path, regularBody(lesson, 1001, 2002, QStringLiteral("colours")), teacher);
    QCOMPARE(added.status(), QStringLiteral("1"));
    const int id = added.data().value(QStringLiteral("id")).toInt();
    QVERIFY(id > 0);
    QJsonObject stored = m_school.get(query, teacher).data();
    QCOMPARE(stored.value(QStringLiteral("id")).toInt(), id);
    QCOMPARE(stored.value(QStringLiteral("learnComment")).toString(), QStringLiteral("colours"));
    QCOMPARE(stored.value(QStringLiteral("goodComment")).toString(), QStringLiteral("reading\naloud"));
    QCOMPARE(stored.value(QStringLiteral("betterComment")).toString(), QString());

    // With the stored id: that comment is updated.
    QJsonObject update = regularBody(lesson, 1001, 2002, QStringLiteral("animals"));
    update.insert(QStringLiteral("id"), id);
    // Sending the stored id updates that comment, and the reply carries the same id.
    QCOMPARE(m_school.postJson(path, update, teacher).data().value(QStringLiteral("id")).toInt(), id);
    QCOMPARE(m_school.get(query, teacher).data().value(QStringLiteral("learnComment")).toString(),
             QStringLiteral("animals"));

    // Without an id the stored one is updated too: one comment per lesson and student.
    QCOMPARE(m_school.postJson(path, regularBody(lesson, 1001, 2002, QStringLiteral("numbers")), teacher)
                 .data()
                 .value(QStringLiteral("id"))
                 .toInt(),
             id);
    // The post without an id returned the old id, so the existing comment was overwritten rather
    // than a second one added.
    stored = m_school.get(query, teacher).data();
    QCOMPARE(stored.value(QStringLiteral("learnComment")).toString(), QStringLiteral("numbers"));
    // Each matching record adds one through the bool-to-int conversion, so a duplicate would make
    // the count 2.
    int count = 0;
    for (const QJsonObject& record : m_school.server().snapshot().regularComments)
        count += record.value(QStringLiteral("teacherLessonId")).toInt() == lesson &&
                 record.value(QStringLiteral("stdId")).toInt() == 2002;
    QCOMPARE(count, 1);
}

void tst_LessonComments::regularRefusals_data()
{
    QTest::addColumn<QString>("account");
    // Raw bytes are used rather than JSON objects so that the rows can carry broken or oddly typed
    // bodies.
    QTest::addColumn<QByteArray>("bodyPattern"); // %1 the lesson id
    QTest::addColumn<QString>("status");
    const QString t = SchoolFixture::teacher;
    // An id that no stored comment has is refused with "-4" rather than creating a new comment.
    QTest::newRow("an id that names nothing")
        << t
        << QByteArray(
               R"({"id":987654,"learnComment":"a","goodComment":"b","betterComment":"c","stdId":2001,"tchId":1001,"teacherLessonId":%1})")
        << "-4";
    // betterComment is left out, while the other two texts are present.
    QTest::newRow("a text missing")
        << t << QByteArray(R"({"learnComment":"a","goodComment":"b","stdId":2001,"tchId":1001,"teacherLessonId":%1})")
        << "-3";
    QTest::newRow("a text a number")
        << t
        << QByteArray(
               R"({"learnComment":1,"goodComment":"b","betterComment":"c","stdId":2001,"tchId":1001,"teacherLessonId":%1})")
        << "-3";
    // stdId is sent as a string, which is refused even though its digits name a real student.
    QTest::newRow("ids as text")
        << t
        << QByteArray(
               R"({"learnComment":"a","goodComment":"b","betterComment":"c","stdId":"2001","tchId":1001,"teacherLessonId":%1})")
        << "-3";
    QTest::newRow("another teacher")
        << SchoolFixture::teacher2
        << QByteArray(
               R"({"learnComment":"a","goodComment":"b","betterComment":"c","stdId":2001,"tchId":1002,"teacherLessonId":%1})")
        << "-2";
    // A truncated body that cannot be parsed as JSON.
    QTest::newRow("not JSON") << t << QByteArray(R"({"learnComment":)") << "-3";
}

void tst_LessonComments::regularRefusals()
{
    QFETCH(QString, account);
    QFETCH(QByteArray, bodyPattern);
    QFETCH(QString, status);
    QByteArray body = bodyPattern;
    // Substitutes the id of lesson 1 at byte level, then sends the bytes with post, because
    // postJson would need valid JSON.
    body.replace("%1", QByteArray::number(m_school.lessonId(1)));
    const int before = m_school.server().snapshot().regularComments.size();
    // Every row's account is a teacher, so role 0 is passed for all of them.
    QCOMPARE(
        m_school.post(QStringLiteral("comment-api/comment/addOrUpdateRegular"), body, tokenOf(account, 0)).status(),
        status);
    // The store's size must be unchanged, so no refused body added a comment.
    QCOMPARE(m_school.server().snapshot().regularComments.size(), before);
}

// Runs without a GUI event loop. The .moc include below is needed because the Q_OBJECT class is
// defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_LessonComments)
#include "tst_lessoncomments.moc"
