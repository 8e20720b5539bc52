// The three lesson lists against devcloud's school services and their seed week: each role's lessons, the
// detail merge, the bus events, the caches, the staff search and entry, and a list rebuild while a row's
// modal question is open.
#include "KLLessonDateDelegate.h"
#include "KLLessonEnvalueDemo.h"
#include "KLLessonEnvalueNormal.h"
#include "KLLessonListItem.h"
#include "KLLessonRows.h"
#include "KLMainWidget.h"
#include "KLMainWidgetManager.h"
#include "KLRowModalScope.h"
#include "KLScheduleServices.h"
#include "KLStudentLessonListDelegate.h"
#include "KLSuperCourseModel.h"
#include "KLSuperLessonListDelegate.h"
#include "KLTeacherLessonListDelegate.h"
#include "KLWeekCalendar.h"
#include "ScheduleDevcloud.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLLessonEnvalueDemo.h"
#include "ui_KLLessonEnvalueNormal.h"
#include "ui_KLLessonListItem.h"
#include "ui_KLMainWidget.h"

#include "KLConfig.h"
#include "KLMessageBox.h"
#include "SchoolData.h"
#include "SchoolServer.h"

#include <QtTest>

#include <algorithm>

class tst_KLLessonLists : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void teacherWeek();
    void studentDay();
    void staffCourses();
    void rebuildWaitsForARowsQuestion();
    void studentsAvatarOpensTheLessonsForm_data();
    void studentsAvatarOpensTheLessonsForm();
    void refusedListIsShownToTheUser_data();
    void refusedListIsShownToTheUser();

private:
    std::unique_ptr<KLMainWidget> build(const QString& account);
    QVector<KLLessonListItem*> rows() const;
    QVector<SchoolLesson> lessonsOf(int userId, qint64 fromMs, qint64 toMs, bool teacher);

    DevcloudSchool school;
    std::unique_ptr<FakeMaterials> materials;
    std::unique_ptr<KLMainWidget> window;
    QStringList questions;
};

void tst_KLLessonLists::initTestCase()
{
    QString error;
    QVERIFY2(school.start(&error), qPrintable(error));
}

void tst_KLLessonLists::init()
{
    questions.clear();
    materials = std::make_unique<FakeMaterials>();
    KLConfig::setIniValue(QStringLiteral("clearCaches"), QStringLiteral("3.4.3"));
    KLScheduleServices::reset();
    KLMessageBox::setAnswerHook([this](const QString& text) {
        questions << text;
        return false;
    });
    KLMainWidget::setLiveStarter([](const QString&, const QString&) {});
}

void tst_KLLessonLists::cleanup()
{
    window.reset();
    KLMessageBox::setAnswerHook(nullptr);
    KLMainWidget::setLiveStarter(nullptr);
    materials.reset();
}

std::unique_ptr<KLMainWidget> tst_KLLessonLists::build(const QString& account)
{
    QString error;
    if (!loginAs(school, account, &error))
        qWarning() << error;
    return std::make_unique<KLMainWidget>(nullptr);
}

QVector<KLLessonListItem*> tst_KLLessonLists::rows() const
{
    QVector<KLLessonListItem*> result;
    QListWidget* list = window->form()->listCourse;
    for (int i = 0; i < list->count(); ++i)
        result << qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
    return result;
}

QVector<SchoolLesson> tst_KLLessonLists::lessonsOf(int userId, qint64 fromMs, qint64 toMs, bool teacher)
{
    QVector<SchoolLesson> result;
    for (const SchoolLesson& lesson : school.server().snapshot().lessons) {
        const bool mine = teacher ? lesson.teacherId == userId : lesson.hasStudent(userId);
        if (mine && lesson.startMs >= fromMs && lesson.startMs < toMs)
            result << lesson;
    }
    std::sort(result.begin(), result.end(),
              [](const SchoolLesson& a, const SchoolLesson& b) { return a.startMs < b.startMs; });
    return result;
}

void tst_KLLessonLists::teacherWeek()
{
    BusRecorder bus({QStringLiteral("EVT_CLASS_TEA_DATE_LIST"), QStringLiteral("EVT_CURLESSON_CHANGE")});
    window = build(QStringLiteral("teacher@tolvane.test"));
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    const QDate today = KLWeekCalendar::localDate(KLAppConfig::instance()->getNowTime());
    list->refreshDate(today);
    QTRY_VERIFY_WITH_TIMEOUT(bus.events.contains("EVT_CURLESSON_CHANGE"), 20000);
    QCOMPARE(bus.events.first(), QStringLiteral("EVT_CLASS_TEA_DATE_LIST"));

    const QDate monday = KLWeekCalendar::mondayOf(today);
    const QVector<SchoolLesson> week = lessonsOf(1001, KLWeekCalendar::startOfLocalDay(monday),
                                                 KLWeekCalendar::startOfLocalDay(monday.addDays(7)), true);
    QVERIFY(!week.isEmpty());
    QSet<int> cached;
    for (const QVector<KLAppLessonInfo>& day : list->cache())
        for (const KLAppLessonInfo& info : day)
            cached << info.tchLessonId;
    QSet<int> expected;
    for (const SchoolLesson& lesson : week)
        expected << lesson.tchLessonId;
    QCOMPARE(cached, expected);
    const auto announced = bus.payloads.last().cast<QVector<QVariantMap>>();
    QCOMPARE(announced.size(), expected.size());

    // Today's rows, earliest first, each completed by its detail once.
    const QVector<SchoolLesson> day = lessonsOf(1001, KLWeekCalendar::startOfLocalDay(today),
                                                KLWeekCalendar::startOfLocalDay(today.addDays(1)), true);
    QCOMPARE(rows().size(), day.size());
    if (!day.isEmpty())
        QCOMPARE(window->form()->stkCourse->currentWidget(), window->form()->stkHasCourse);
    for (int i = 0; i < day.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(rows().at(i)->getInfo().users.size(), 1 + day.at(i).studentIds.size(), 20000);
        const KLAppLessonInfo info = rows().at(i)->getInfo();
        QCOMPARE(info.tchLessonId, day.at(i).tchLessonId);
        QCOMPARE(info.isRegular, day.at(i).isRegular());
        QCOMPARE(info.users.first().role, 0);
        QCOMPARE(info.users.at(1).uid, day.at(i).studentIds.first() * 8 + 1);
    }
    // A loaded week is shown from its cache, every day of it: no week request is made (the list holds none
    // outstanding right after the call, before any request could reach the server).
    school.clearRequests();
    const QDate otherDay = today.addDays(today.dayOfWeek() == 7 ? -1 : 1);
    list->showWeekLessonByDate(otherDay);
    QVERIFY(!list->isWeekRequestPending());
    QCOMPARE(list->shownDate(), otherDay);
    list->showWeekLessonByDate(monday.addDays(6));
    QVERIFY(!list->isWeekRequestPending());
    list->showWeekLessonByDate(today);
    QVERIFY(!list->isWeekRequestPending());
    QCOMPARE(list->shownDate(), today);
    // A day of a week not loaded yet asks for that week, once; the week before stays cached.
    list->showWeekLessonByDate(monday.addDays(7));
    QVERIFY(list->isWeekRequestPending());
    QTRY_VERIFY_WITH_TIMEOUT(!list->isWeekRequestPending(), 20000);
    int weekRequests = 0;
    for (const RecordedRequest& request : school.requests())
        weekRequests += request.path.contains("teacher/lesson/list.json") ? 1 : 0;
    QCOMPARE(weekRequests, 1);
    list->showWeekLessonByDate(monday);
    QVERIFY(!list->isWeekRequestPending());
}

void tst_KLLessonLists::studentDay()
{
    BusRecorder bus({QStringLiteral("EVT_CLASS_DATE_LIST")});
    window = build(QStringLiteral("student1@tolvane.test"));
    auto* list = static_cast<KLStudentLessonListDelegate*>(window->manager()->listDelegate());
    const QDate today = KLWeekCalendar::localDate(KLAppConfig::instance()->getNowTime());
    list->refreshDate(today);
    QTRY_COMPARE_WITH_TIMEOUT(bus.events.size(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(list->cache().contains(today), 20000);
    const QVector<SchoolLesson> day = lessonsOf(2001, KLWeekCalendar::startOfLocalDay(today),
                                                KLWeekCalendar::startOfLocalDay(today.addDays(1)), false);
    QCOMPARE(list->cache().value(today).size(), day.size());
    QCOMPARE(rows().size(), day.size());
    const QMap<QDate, bool> classDays = bus.payloads.first().cast<QMap<QDate, bool>>();
    QCOMPARE(classDays.value(today), !day.isEmpty());
    for (int i = 0; i < day.size(); ++i) {
        const KLAppLessonInfo info = rows().at(i)->getInfo();
        QCOMPARE(info.tchLessonId, day.at(i).tchLessonId);
        QCOMPARE(info.users.size(), 1 + day.at(i).studentIds.size());
        QCOMPARE(info.previewUrl.isEmpty(), day.at(i).previewPage.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(list->getLessonInfoByTchID(info.tchLessonId)->hasDetail, 20000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(list->pendingDetails(), 0, 20000);
    // The materials button is the teacher's.
    QVERIFY(window->form()->btnMaterial->isHidden());
}

void tst_KLLessonLists::staffCourses()
{
    BusRecorder bus({QStringLiteral("EVT_PRE_ENTER_CLASS")});
    window = build(QStringLiteral("staff@tolvane.test"));
    auto* list = static_cast<KLSuperLessonListDelegate*>(window->manager()->listDelegate());
    const QVector<SchoolLesson> lessons = school.server().snapshot().lessons;
    const int all = lessons.size();
    const int jonas = int(std::count_if(lessons.begin(), lessons.end(),
                                        [](const SchoolLesson& lesson) { return lesson.teacherId == 1002; }));
    QVERIFY(jonas > 0);
    QTRY_COMPARE_WITH_TIMEOUT(list->model()->rowCount(), all, 20000);
    QVERIFY(window->form()->loadingWidget->isHidden());
    // Search by teacher; the box then filters each reload without Return.
    window->form()->comboBoxSearch->setCurrentIndex(1);
    window->form()->lineEditSearch->setText(QStringLiteral("jonas"));
    QTest::keyClick(window->form()->lineEditSearch, Qt::Key_Return);
    QCOMPARE(list->model()->rowCount(), jonas);
    window->form()->btnSuperRefresh->click();
    QVERIFY(!window->form()->loadingWidget->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(window->form()->loadingWidget->isHidden(), 20000);
    QCOMPARE(list->model()->rowCount(), jonas);
    const KLSuperCourseInfo course =
        list->model()->data(list->model()->index(0), Qt::UserRole).value<KLSuperCourseInfo>();
    QCOMPARE(course.teacherName, QStringLiteral("Jonas"));
    list->onJoinLessonID(course.lessonId);
    QCOMPARE(bus.events.size(), 1);
    const QVariantMap map = bus.payloads.first().cast<QVariantMap>();
    QCOMPARE(map.value("tchLessonId").toInt(), course.lessonId);
    QCOMPARE(map.value("materialId").toInt(), course.materialId);
    QVERIFY(course.materialId != 0);
}

void tst_KLLessonLists::rebuildWaitsForARowsQuestion()
{
    window = build(QStringLiteral("teacher@tolvane.test"));
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    // A day with lessons: the first one's day.
    const QVector<SchoolLesson> all = lessonsOf(1001, 0, std::numeric_limits<qint64>::max(), true);
    const QDate day = KLWeekCalendar::localDate(all.first().startMs);
    list->refreshDate(day);
    QTRY_VERIFY_WITH_TIMEOUT(!rows().isEmpty(), 20000);
    QPointer<KLLessonListItem> row = rows().first();
    materials->infos[row->getInfo().materialId].state = KLScheduleMaterials::Complete;
    row->setMaterialView();
    // The answer comes while the question is open; the reload's rebuild happens meanwhile.
    bool aliveInQuestion = false;
    KLMessageBox::setAnswerHook([&](const QString& text) {
        questions << text;
        list->refreshDate(day);
        const bool answered = QTest::qWaitFor([&] { return !list->isWeekRequestPending(); }, 20000);
        Q_UNUSED(answered)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        aliveInQuestion = !row.isNull();
        return true;
    });
    row->form()->btnDelete->click();
    QCOMPARE(questions, QStringList{"Do you want to delete this PPT ?"});
    QVERIFY(aliveInQuestion); // the row under the question was kept
    QVERIFY(materials->calls.contains(QStringLiteral("remove(%1)").arg(all.first().materialId)));
    // The rows were rebuilt once the question had closed.
    QTRY_VERIFY_WITH_TIMEOUT(!row, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!rows().isEmpty(), 20000);
}

void tst_KLLessonLists::studentsAvatarOpensTheLessonsForm_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("regular lesson") << "regular";
    QTest::newRow("trial lesson") << "experience";
}

void tst_KLLessonLists::studentsAvatarOpensTheLessonsForm()
{
    QFETCH(QString, type);
    window = build(QStringLiteral("teacher@tolvane.test"));
    auto* list = static_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate());
    // A lesson of this teacher that is over and has no evaluation stored yet.
    const SchoolData data = school.server().snapshot();
    const QVector<QJsonObject>& stored = type == QLatin1String("regular") ? data.regularComments : data.trialComments;
    const SchoolLesson* lesson = nullptr;
    for (const SchoolLesson& each : data.lessons) {
        bool evaluated = false;
        for (const QJsonObject& record : stored)
            evaluated = evaluated || record.value("teacherLessonId").toInt() == each.tchLessonId;
        if (!lesson && each.teacherId == 1001 && each.type == type && !each.studentIds.isEmpty() &&
            each.endMs < KLAppConfig::instance()->getNowTime() - 300000 && !evaluated)
            lesson = &each;
    }
    QVERIFY(lesson);
    list->refreshDate(KLWeekCalendar::localDate(lesson->startMs));
    KLLessonListItem* row = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((row = KLLessonRows::rowOf(window->form()->listCourse, lesson->tchLessonId)) != nullptr &&
                                 row->getInfo().users.size() >= 2,
                             20000);
    row->tick(); // over: the students' avatars can be clicked
    QVERIFY(row->form()->avatar_2->isEnabled());
    // The form runs modally inside the click: it is filled in and saved from its own event loop.
    QStringList forms;
    QTimer filler;
    connect(&filler, &QTimer::timeout, this, [this, &forms] {
        QWidget* modal = QApplication::activeModalWidget();
        // A refused save keeps the form open: closed here, so that the test goes on to say what was refused.
        if (!forms.isEmpty() && !questions.isEmpty() &&
            questions.last() != QLatin1String("update evaluation success!")) {
            if (modal != nullptr && modal->inherits("KLCommonDialog") && !qobject_cast<KLMessageBox*>(modal))
                modal->close();
            return;
        }
        if (auto* form = qobject_cast<KLLessonEnvalueNormal*>(modal)) {
            if (form->form()->btnSubmit->isEnabled() && !forms.contains("regular")) {
                forms << "regular";
                form->form()->learnComment->setPlainText(QStringLiteral("Greetings"));
                form->form()->btnSubmit->click();
            }
        } else if (auto* form = qobject_cast<KLLessonEnvalueDemo*>(modal)) {
            if (form->form()->btnSubmit->isEnabled() && !forms.contains("experience")) {
                forms << "experience";
                form->form()->textUint->setText(QStringLiteral("Unit 1"));
                form->form()->btnSubmit->click();
            }
        }
    });
    filler.start(20);
    QTest::mouseClick(row->form()->avatar_2, Qt::LeftButton);
    filler.stop();
    QCOMPARE(forms, QStringList{type});
    QCOMPARE(questions, QStringList{"update evaluation success!"});
    // Saved as this lesson's teacher about the clicked student: the service takes it from no one else.
    const SchoolData after = school.server().snapshot();
    const QVector<QJsonObject>& records =
        type == QLatin1String("regular") ? after.regularComments : after.trialComments;
    QCOMPARE(records.size(), stored.size() + 1);
    QCOMPARE(records.last().value("teacherLessonId").toInt(), lesson->tchLessonId);
    QCOMPARE(records.last().value("tchId").toInt(), 1001);
    QCOMPARE(records.last().value("stdId").toInt(), lesson->studentIds.first());
}

void tst_KLLessonLists::refusedListIsShownToTheUser_data()
{
    QTest::addColumn<QString>("account");
    QTest::newRow("student") << "student1@tolvane.test";
    QTest::newRow("teacher") << "teacher@tolvane.test";
    QTest::newRow("staff") << "staff@tolvane.test";
}

// A session the service no longer knows (as after a restart that forgot it): the refresh is refused, and
// the user is told, not left with the old rows passing for the new ones.
void tst_KLLessonLists::refusedListIsShownToTheUser()
{
    QFETCH(QString, account);
    BusRecorder bus({QStringLiteral("EVT_SHOW_TOOLTIPS")});
    QString error;
    QVERIFY2(loginAs(school, account, &error), qPrintable(error));
    KLHttpApi::setToken(QString(64, QLatin1Char('0')));
    window = std::make_unique<KLMainWidget>(nullptr);
    const QDate today = KLWeekCalendar::localDate(KLAppConfig::instance()->getNowTime());
    if (auto* student = dynamic_cast<KLStudentLessonListDelegate*>(window->manager()->listDelegate()))
        student->refreshDate(today);
    else if (auto* teacher = dynamic_cast<KLTeacherLessonListDelegate*>(window->manager()->listDelegate()))
        teacher->refreshDate(today);
    else
        window->form()->btnSuperRefresh->click();
    QTRY_VERIFY_WITH_TIMEOUT(bus.texts.contains(KLLessonRows::loadFailedText()), 20000);
    // The staff list's loading cover does not stay over the list either. The list also loads by itself
    // half a second after it is made, which may come after the click's refusal and cover the list while
    // it loads: the cover has to go once that load is refused too (a cover that stays fails after 20 s).
    if (account == QLatin1String("staff@tolvane.test"))
        QTRY_VERIFY_WITH_TIMEOUT(window->form()->loadingWidget->isHidden(), 20000);
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLLessonLists)
#include "tst_kllessonlists.moc"
