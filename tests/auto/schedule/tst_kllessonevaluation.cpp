// The two evaluation forms against devcloud's lesson-comment service: the trial form's new and stored
// (read-only) evaluations and its refused second save, the regular form's add and update by "id", plain
// text kept as typed, a teacher who did not give the lesson, and a service address that is not https.
#include "KLLessonEnvalueDemo.h"
#include "KLLessonEnvalueNormal.h"
#include "ScheduleDevcloud.h"
#include "ScheduleTestMain.h"
#include "ui_KLLessonEnvalueDemo.h"
#include "ui_KLLessonEnvalueNormal.h"

#include "KLMessageBox.h"
#include "SchoolData.h"
#include "SchoolServer.h"

#include <QtTest>

class tst_KLLessonEvaluation : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void trialTotals_data();
    void trialTotals();
    void trialNewThenStored();
    void regularAddThenUpdate();
    void otherTeachersLessonIsRefused();
    void refusedRegularSaveKeepsTheForm_data();
    void refusedRegularSaveKeepsTheForm();
    void plainHttpServiceIsNotUsed();
    void namesArePlainText();

private:
    const SchoolLesson* lessonOf(int teacherId, const QString& type);
    template <typename Form> bool waitReady(Form& form);

    // The devcloud service for these tests, started once in initTestCase and shared by every test.
    DevcloudSchool school;
    // A snapshot of the service's data, taken once at start. lessonOf hands out pointers into it,
    // and the trial test counts new comments against it.
    SchoolData data;
    // Every text the forms show through KLMessageBox, in order, as recorded by the hook that init
    // sets.
    QStringList messages;
};

void tst_KLLessonEvaluation::initTestCase()
{
    QString error;
    QVERIFY2(school.start(&error), qPrintable(error));
    data = school.server().snapshot();
}

void tst_KLLessonEvaluation::init()
{
    messages.clear();
    // Each message is recorded and answered yes.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        messages << text;
        return true;
    });
    QString error;
    // Logs in as the first teacher before each test. otherTeachersLessonIsRefused logs in again as
    // the second teacher, and the next init logs back in as the first.
    QVERIFY2(loginAs(school, QStringLiteral("teacher@tolvane.test"), &error), qPrintable(error));
}

void tst_KLLessonEvaluation::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
}

// Returns the first lesson of the given teacher and type that has at least one student, so
// studentIds.first() can be used on it. It returns null when there is none. The pointer stays
// valid only while data is not reassigned.
const SchoolLesson* tst_KLLessonEvaluation::lessonOf(int teacherId, const QString& type)
{
    for (const SchoolLesson& lesson : qAsConst(data.lessons)) {
        if (lesson.teacherId == teacherId && lesson.type == type && !lesson.studentIds.isEmpty())
            return &lesson;
    }
    return nullptr;
}

template <typename Form> bool tst_KLLessonEvaluation::waitReady(Form& form)
{
    // Waits up to 20 s for whichever the form reaches first: the submit button enabled for a new
    // evaluation, a message for a refusal, or a nonzero id for a stored evaluation. Returns false
    // on timeout.
    return QTest::qWaitFor(
        [&] { return form.form()->btnSubmit->isEnabled() || !messages.isEmpty() || form.evaluationId() != 0; }, 20000);
}

void tst_KLLessonEvaluation::trialTotals_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("usage");
    QTest::addColumn<QString>("speak");
    QTest::addColumn<QString>("total");
    // A fresh form scores usage 3 and speaking 4, total 7. Vocabulary index 4 adds 4 to usage (7,
    // total 11). Interaction index 2 adds 2 to speaking (6, total 9). No vocabulary item (index
    // -1) takes 1 from usage (2, total 6).
    QTest::newRow("as opened") << "" << 0 << "3"
                               << "4"
                               << "7";
    QTest::newRow("vocabulary 5") << "comVocab" << 4 << "7"
                                  << "4"
                                  << "11";
    QTest::newRow("interaction 3") << "comInteraction" << 2 << "3"
                                   << "6"
                                   << "9";
    QTest::newRow("vocabulary without item") << "comVocab" << -1 << "2"
                                             << "4"
                                             << "6";
}

void tst_KLLessonEvaluation::trialTotals()
{
    QFETCH(QString, key);
    QFETCH(int, index);
    QFETCH(QString, usage);
    QFETCH(QString, speak);
    QFETCH(QString, total);
    KLLessonEnvalueDemo form(nullptr);
    if (!key.isEmpty())
        form.findChild<QComboBox*>(key)->setCurrentIndex(index);
    QCOMPARE(form.form()->labelUsageTotal->text(), usage);
    QCOMPARE(form.form()->labelSpeakTotal->text(), speak);
    QCOMPARE(form.form()->labelTotal->text(), total);
}

void tst_KLLessonEvaluation::trialNewThenStored()
{
    const SchoolLesson* lesson = lessonOf(1001, QStringLiteral("experience"));
    QVERIFY(lesson);
    const int student = lesson->studentIds.first();
    {
        KLLessonEnvalueDemo form(nullptr);
        form.setTchLessonId(lesson->tchLessonId);
        form.setUserId(student);
        form.setTeacherUserId(1001);
        form.setUserName(QStringLiteral("Tom"));
        form.query();
        form.show();
        // A new evaluation: no message, no id, and submit is enabled.
        QVERIFY(waitReady(form));
        QVERIFY(messages.isEmpty());
        QCOMPARE(form.evaluationId(), 0);
        QVERIFY(form.form()->btnSubmit->isEnabled());
        form.form()->comVocab->setCurrentIndex(4);
        // Markup and spaces are kept as typed. "<b>" stays in the description, and the spaces
        // around the ending words are not trimmed, as the stored record shows below.
        form.form()->textDesc_1->setText(QStringLiteral("Tom <b>"));
        form.form()->textEndWords->setText(QStringLiteral(" Tom "));
        // Two quick presses send one request.
        form.form()->btnSubmit->click();
        form.form()->btnSubmit->click();
        // On success the form hides itself.
        QTRY_COMPARE(messages, QStringList{"update evaluation success!"});
        QVERIFY(!form.isVisible());
    }
    const SchoolData after = school.server().snapshot();
    // Exactly one more trial comment than at start shows that the two presses made one record.
    // Vocabulary index 4 is stored as the score 5.
    QCOMPARE(after.trialComments.size(), data.trialComments.size() + 1);
    const QJsonObject stored = after.trialComments.last();
    QCOMPARE(stored.value("vocabulary").toInt(), 5);
    QCOMPARE(stored.value("commentDto").toObject().value("ending_words").toString(), QStringLiteral(" Tom "));

    // Opened again: shown for reading, every blank as stored.
    messages.clear();
    KLLessonEnvalueDemo again(nullptr);
    again.setTchLessonId(lesson->tchLessonId);
    again.setUserId(student);
    again.setTeacherUserId(1001);
    again.query();
    again.show();
    // The stored evaluation is recognised by its nonzero id once the query answers.
    QTRY_VERIFY(again.evaluationId() != 0);
    QCOMPARE(again.form()->comVocab->currentText(), QStringLiteral("5"));
    QCOMPARE(again.form()->textDesc_1->text(), QStringLiteral("Tom <b>"));
    // The total, 11, is computed again from the stored scores, the same as when they were saved.
    QCOMPARE(again.form()->labelTotal->text(), QStringLiteral("11"));
    // Submit stays disabled while the stored evaluation is shown for reading.
    QVERIFY(!again.form()->btnSubmit->isEnabled());
    // Forced anyway, the service refuses a second one: the form stays open with what it shows, and says
    // so in its own words, not the service's.
    again.onSubmit();
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages.first(), QStringLiteral("update evaluation failed,pls re-try!"));
    QVERIFY(again.isVisible());
    QCOMPARE(again.form()->textDesc_1->text(), QStringLiteral("Tom <b>"));
    // Still only one more than at start: the refused save added nothing.
    QCOMPARE(school.server().snapshot().trialComments.size(), data.trialComments.size() + 1);
}

void tst_KLLessonEvaluation::regularAddThenUpdate()
{
    const SchoolLesson* lesson = lessonOf(1001, QStringLiteral("regular"));
    QVERIFY(lesson);
    const int student = lesson->studentIds.first();
    // A tag, an ampersand and a line break, to check that the comment comes back unchanged.
    const QString markup = QStringLiteral("<b>Colours</b> & shapes\nsecond line");
    int id = 0;
    {
        KLLessonEnvalueNormal form(nullptr);
        form.setTchLessonId(lesson->tchLessonId);
        form.setUserId(student);
        form.setTeacherUserID(1001);
        form.queryData();
        form.show();
        QVERIFY(waitReady(form));
        QCOMPARE(form.evaluationId(), 0);
        form.form()->learnComment->setPlainText(markup);
        form.form()->btnSubmit->click();
        QTRY_COMPARE(messages, QStringList{"update evaluation success!"});
    }
    // Looks the record up in a fresh snapshot on every call, by lesson and student. An empty
    // object when the record is absent makes value() give 0 or an empty string.
    const auto storedComment = [&] {
        for (const QJsonObject& record : school.server().snapshot().regularComments) {
            if (record.value("teacherLessonId").toInt() == lesson->tchLessonId &&
                record.value("stdId").toInt() == student)
                return record;
        }
        return QJsonObject();
    };
    QCOMPARE(storedComment().value("learnComment").toString(), markup);
    // The field left blank is stored as an empty string.
    QCOMPARE(storedComment().value("goodComment").toString(), QString());
    id = storedComment().value("id").toInt();
    QVERIFY(id != 0);

    messages.clear();
    KLLessonEnvalueNormal again(nullptr);
    again.setTchLessonId(lesson->tchLessonId);
    again.setUserId(student);
    again.setTeacherUserID(1001);
    again.queryData();
    again.show();
    // The reopened form knows the record's id, so the next save updates that record instead of
    // adding one.
    QTRY_COMPARE(again.evaluationId(), id);
    // Shown as typed, markup and line break included, not rendered.
    QCOMPARE(again.form()->learnComment->toPlainText(), markup);
    QVERIFY(again.form()->btnSubmit->isEnabled());
    again.form()->goodComment->setPlainText(QStringLiteral("listening"));
    again.form()->btnSubmit->click();
    QTRY_COMPARE(messages, QStringList{"update evaluation success!"});
    // Same id, the new goodComment and the unchanged learnComment: the one record was updated.
    QCOMPARE(storedComment().value("id").toInt(), id);
    QCOMPARE(storedComment().value("goodComment").toString(), QStringLiteral("listening"));
    QCOMPARE(storedComment().value("learnComment").toString(), markup);
}

void tst_KLLessonEvaluation::otherTeachersLessonIsRefused()
{
    QString error;
    QVERIFY2(loginAs(school, QStringLiteral("teacher2@tolvane.test"), &error), qPrintable(error));
    const SchoolLesson* lesson = lessonOf(1001, QStringLiteral("regular"));
    KLLessonEnvalueNormal form(nullptr);
    form.setTchLessonId(lesson->tchLessonId);
    form.setUserId(lesson->studentIds.first());
    // The form names teacher 1002 for a lesson given by 1001.
    form.setTeacherUserID(1002);
    form.queryData();
    form.show();
    QVERIFY(waitReady(form));
    // The service does not even show another teacher's comment: refused at the query, the form closes.
    QCOMPARE(messages, QStringList{"query evaluation failed,pls re-try!"});
    QVERIFY(!form.isVisible());
    // The form closes with submit disabled, so nothing can be sent.
    QVERIFY(!form.form()->btnSubmit->isEnabled());
}

void tst_KLLessonEvaluation::refusedRegularSaveKeepsTheForm_data()
{
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("teacherId");
    // Two ways the service refuses the save while the query succeeds. One is a 20001-character
    // comment. The other is the form naming teacher 1002 for 1001's lesson while the session stays
    // the first teacher's.
    QTest::newRow("comment over the service's length limit") << QString(20001, QLatin1Char('x')) << 1001;
    QTest::newRow("teacher id of another teacher") << "not my lesson" << 1002;
}

void tst_KLLessonEvaluation::refusedRegularSaveKeepsTheForm()
{
    QFETCH(QString, comment);
    QFETCH(int, teacherId);
    const SchoolLesson* lesson = lessonOf(1001, QStringLiteral("regular"));
    QVERIFY(lesson);
    const int before = school.server().snapshot().regularComments.size();
    KLLessonEnvalueNormal form(nullptr);
    form.setTchLessonId(lesson->tchLessonId);
    form.setUserId(lesson->studentIds.first());
    form.setTeacherUserID(teacherId);
    form.queryData();
    form.show();
    QVERIFY(waitReady(form));
    QVERIFY(messages.isEmpty()); // the lesson's own teacher reads the comment
    form.form()->learnComment->setPlainText(comment);
    form.form()->btnSubmit->click();
    QTRY_COMPARE(messages.size(), 1);
    // Told in the form's words; the form keeps the text and can send again.
    QCOMPARE(messages.first(), QStringLiteral("update evaluation failed,pls re-try!"));
    QVERIFY(form.isVisible());
    // The typed text is kept and submit is enabled again for another try.
    QCOMPARE(form.form()->learnComment->toPlainText(), comment);
    QVERIFY(form.form()->btnSubmit->isEnabled());
    // The refused save left the count of regular comments unchanged.
    QCOMPARE(school.server().snapshot().regularComments.size(), before);
}

void tst_KLLessonEvaluation::plainHttpServiceIsNotUsed()
{
    QJsonObject deploy = school.server().clientDeploy();
    const QString secure = deploy.value("lessonCommentBase").toString();
    // The same address with its scheme turned to http.
    deploy.insert("lessonCommentBase", QString(secure).replace("https://", "http://"));
    KLDeployConfig::loadFromJson(deploy);
    // Requests are cleared so the check below sees only what this form sends.
    school.clearRequests();
    KLLessonEnvalueNormal form(nullptr);
    // These ids need no real lesson, since no request should go out.
    form.setTchLessonId(1);
    form.setUserId(2);
    form.queryData();
    form.show();
    QTRY_COMPARE(messages, QStringList{"query evaluation failed,pls re-try!"});
    QVERIFY(!form.isVisible());
    // Nothing reached the service; the form refused before sending.
    QVERIFY(school.requests().isEmpty());
    // The https address is restored so later tests reach the service again.
    deploy.insert("lessonCommentBase", secure);
    KLDeployConfig::loadFromJson(deploy);
}

void tst_KLLessonEvaluation::namesArePlainText()
{
    // The lesson's and the student's names come from the server, the student's edited by the student.
    const QString lessonName = QStringLiteral("<b>Greetings</b>");
    const QString studentName = QStringLiteral("<img src=\"file:///etc/passwd\">");
    KLLessonEnvalueDemo trial(nullptr);
    trial.setLessonName(lessonName);
    trial.setUserName(studentName);
    KLLessonEnvalueNormal regular(nullptr);
    regular.setLessonName(lessonName);
    regular.setUserName(studentName);
    // Each label holds the text unchanged, with the plain-text format, so the markup shows as
    // characters and is not rendered.
    for (QLabel* label : {trial.form()->labelLessonName, regular.form()->labelLessonName}) {
        QCOMPARE(label->text(), lessonName);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    for (QLabel* label : {trial.form()->labelUserName, regular.form()->labelUserName}) {
        QCOMPARE(label->text(), studentName);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLLessonEvaluation)
#include "tst_kllessonevaluation.moc"
