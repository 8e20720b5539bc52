#include "DevcloudProcess.h"
#include "LongWait.h"

#include <QDeadlineTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <signal.h>

// Courseware panes of a teacher and two students, each a process of its own under one X server, share
// a class through a devcloud process: the students show what the teacher shows, follow every page and
// step the teacher's page reports, play the element the teacher plays, and a student who comes late
// catches up with the teacher's state, page and step. A student the teacher gives the drawing right
// draws on the teacher's page; a member without it changes nobody's drawings.

namespace {

const QString kApp = QStringLiteral("e2ecourseware1");
const QString kChannel = QStringLiteral("9013");
const QString kTeacher = QStringLiteral("1000");
const QString kStudent = QStringLiteral("1001");
const QString kLateStudent = QStringLiteral("1009");
// devcloud's package of material 501: four pages, the video element on page 2.
const QString kPackage = QStringLiteral("files/courseware/greetings.zip");
const QString kVideo = QStringLiteral("greetings-video");
// Limits of the waits, scaled for sanitizer builds, which run several times slower on a loaded machine;
// the first page of a web engine view may take long on a busy machine. Waited for through LongWait.h,
// which reports a wait that fails within the suite's limit for a test function.
constexpr int kWaitMs = 40000 * TOLVANE_WAIT_SCALE;

QString lastPlace(const ChildProcess& member)
{
    const QStringList lines = member.lines();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->startsWith(QLatin1String("page ")))
            return *it;
    }
    return QString();
}

QString place(int page, int step)
{
    return QString("page %1 %2").arg(page).arg(step);
}

// Asks the member for its tool bar's page counter until it answers wanted ("counter <1 shown, 0 hidden>
// <text>"), or the wait runs out.
bool waitCounter(ChildProcess& member, const QString& wanted)
{
    const auto answers = [&member] { return member.lines().filter(QRegularExpression("^counter ")); };
    QDeadlineTimer deadline(kWaitMs);
    QString last;
    while (!deadline.hasExpired()) {
        const int before = answers().size();
        member.process().write("counter\n");
        if (!QTest::qWaitFor([&] { return answers().size() > before; }, int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        last = answers().constLast();
        if (last == wanted)
            return true;
        QTest::qWait(200); // asked again only after the member had time to change
    }
    qWarning().noquote() << "counter is" << last << "not" << wanted << "in\n" << member.output();
    return false;
}

// The member's page reads the element's state: "<1 paused, 0 playing> <current time in s>"; empty when
// no answer came.
QString elementState(ChildProcess& member, const QString& id)
{
    const QString prefix = QString("element %1 ").arg(id);
    const auto answers = [&member, &prefix] {
        QStringList found;
        for (const QString& line : member.lines()) {
            if (line.startsWith(prefix))
                found.append(line.mid(prefix.size()));
        }
        return found;
    };
    const int before = answers().size();
    member.process().write(QString("element %1\n").arg(id).toUtf8());
    if (!QTest::qWaitFor([&] { return answers().size() > before; }, kWaitMs))
        return QString();
    return answers().constLast();
}

// Asks until the member's element is in the wanted state, or the wait runs out.
bool waitElement(ChildProcess& member, const QString& id, const std::function<bool(bool paused, double at)>& wanted)
{
    QDeadlineTimer deadline(kWaitMs);
    QString state;
    while (!deadline.hasExpired()) {
        state = elementState(member, id);
        const QStringList parts = state.split(' ');
        if (parts.size() == 2 && wanted(parts.at(0) == QLatin1String("1"), parts.at(1).toDouble()))
            return true;
    }
    qWarning().noquote() << "element" << id << "is" << state << "in\n" << member.output();
    return false;
}

} // namespace

class tst_CoursewareE2E : public QObject
{
    Q_OBJECT

    // The functions run in order on one class: each goes on from where the one before left it.
private slots:
    void initTestCase();
    void cleanupTestCase();

    void studentFollowsTheTeachersState();
    void studentFollowsEveryPageAndStep();
    void lateStudentCatchesUp();
    void aStudentsPageMessagesAreNotObeyed();
    void studentsPlayWhatTheTeacherPlays();
    void onlyAStudentGivenTheRightDraws();
    void classComesBackAfterADevcloudRestart();

private:
    std::unique_ptr<ChildProcess> start(const QString& uid, const QStringList& extra = {});
    static bool waitPlace(ChildProcess& member, int page, int step);

    std::unique_ptr<DevcloudProcess> m_devcloud;
    std::unique_ptr<ChildProcess> m_devcloudAgain; // started on the same data folder after a stop
    QProcessEnvironment m_env;
    QString m_package;
    std::unique_ptr<ChildProcess> m_teacher;
    std::unique_ptr<ChildProcess> m_student;
    std::unique_ptr<ChildProcess> m_late;
};

std::unique_ptr<ChildProcess> tst_CoursewareE2E::start(const QString& uid, const QStringList& extra)
{
    QStringList args = m_devcloud->memberArguments(kApp, kChannel, uid);
    if (args.isEmpty())
        return nullptr;
    args << "--members" << QStringList{kTeacher, kStudent, kLateStudent}.join(',') << "--package" << m_package
         << "--material"
         << "501" << extra;
    return std::make_unique<ChildProcess>(TOLVANE_COURSEWARECLIENT_EXE, args, m_env);
}

bool tst_CoursewareE2E::waitPlace(ChildProcess& member, int page, int step)
{
    const QString wanted = place(page, step);
    if (QTest::qWaitFor([&] { return lastPlace(member) == wanted; }, kWaitMs))
        return true;
    qWarning().noquote() << "not at" << wanted << "but" << lastPlace(member) << "in\n" << member.output();
    return false;
}

void tst_CoursewareE2E::initTestCase()
{
    m_devcloud = std::make_unique<DevcloudProcess>(TOLVANE_DEVCLOUD_EXE);
    QVERIFY2(m_devcloud->waitForReady(), qPrintable(m_devcloud->process().output()));
    const QStringList devcloudArgs = m_devcloud->process().process().arguments();
    const int dataAt = devcloudArgs.indexOf("--data-dir");
    QVERIFY(dataAt >= 0 && dataAt + 1 < devcloudArgs.size());
    m_package = QDir(devcloudArgs.at(dataAt + 1)).filePath(kPackage);
    QVERIFY2(QFileInfo(m_package).isFile(), qPrintable(m_package));

    m_env = m_devcloud->memberEnvironment();
    QVERIFY(!m_env.value("DISPLAY").isEmpty());
    QVERIFY(QDir().mkpath(TOLVANE_SCREENSHOT_DIR));

    m_teacher = start(kTeacher, {"--scripted-play"});
    QVERIFY(m_teacher);
    TOLVANE_TRY_VERIFY2(m_teacher->has("im-joined"), qPrintable(m_teacher->output()), kWaitMs);
}

void tst_CoursewareE2E::cleanupTestCase()
{
    const struct
    {
        ChildProcess* member;
        const char* name;
    } members[] = {{m_teacher.get(), "teacher"}, {m_student.get(), "student"}, {m_late.get(), "late-student"}};
    for (const auto& m : members) {
        if (!m.member)
            continue;
        const QString file = QDir(TOLVANE_SCREENSHOT_DIR).filePath(QString("coursewaree2e-%1.png").arg(m.name));
        m.member->process().write(QString("shot %1\n").arg(file).toUtf8());
        TOLVANE_TRY_VERIFY2(m.member->has("shot ok"), qPrintable(m.member->output()), kWaitMs);
        // Logins fail only while devcloud is away (restarted by the last function): never before.
        const QStringList lines = m.member->lines();
        const int lost = lines.indexOf(QStringLiteral("im-lost"));
        QVERIFY2(!lines.mid(0, lost < 0 ? lines.size() : lost).contains(QStringLiteral("im-failed")),
                 qPrintable(m.member->output()));
    }

    // All are asked to quit at once, and each is waited for by its own exit: the event loop runs
    // meanwhile, so the output of all is read as it comes.
    for (const auto& m : members) {
        if (m.member)
            m.member->process().write("quit\n");
    }
    for (const auto& m : members) {
        if (!m.member)
            continue;
        QProcess& process = m.member->process();
        TOLVANE_TRY_VERIFY2(process.state() == QProcess::NotRunning, qPrintable(m.member->output()), kWaitMs);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(m.member->has("bye"), qPrintable(m.member->output()));
    }
}

void tst_CoursewareE2E::studentFollowsTheTeachersState()
{
    // A student comes in while the teacher's courseware is still closed: it opens its own at first, and
    // its request for the teacher's state has it closed; its request for the page is answered too.
    m_student = start(kStudent);
    QVERIFY(m_student);
    ChildProcess& student = *m_student;
    ChildProcess& teacher = *m_teacher;
    TOLVANE_TRY_VERIFY2(student.has("ready"), qPrintable(student.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.has("joined " + kTeacher), qPrintable(student.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(teacher.has("joined " + kStudent), qPrintable(teacher.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.has("rcv statecontrol 0 " + kTeacher), qPrintable(student.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.has("rcv pptcontrol 0 " + kTeacher), qPrintable(student.output()), kWaitMs);

    // The teacher opens the courseware: it is shown to the student, and the teacher's first page is
    // announced.
    teacher.process().write("open\n");
    TOLVANE_TRY_VERIFY2(teacher.has("ready"), qPrintable(teacher.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.has("rcv statecontrol 2 " + kTeacher), qPrintable(student.output()), kWaitMs);
    QVERIFY(waitPlace(teacher, 1, 0));
    QVERIFY(waitPlace(student, 1, 0));
}

void tst_CoursewareE2E::studentFollowsEveryPageAndStep()
{
    QVERIFY(m_student);
    // Steps and pages, forwards, backwards and by number: every place differs from the one before, so
    // the student is only ever there by following the teacher.
    const struct
    {
        const char* command;
        int page;
        int step;
    } turns[] = {{"next", 1, 1}, {"next", 1, 2}, {"next", 2, 0}, {"prev", 1, 2}, {"goto 3 0", 3, 0}, {"next", 3, 1}};
    for (const auto& turn : turns) {
        m_teacher->process().write(QByteArray(turn.command) + '\n');
        QVERIFY2(waitPlace(*m_teacher, turn.page, turn.step), turn.command);
        QVERIFY2(waitPlace(*m_student, turn.page, turn.step), turn.command);
    }
}

void tst_CoursewareE2E::lateStudentCatchesUp()
{
    QVERIFY(m_student);
    // A student who comes late starts on the first page and catches up: state, then page and step.
    m_late = start(kLateStudent);
    QVERIFY(m_late);
    ChildProcess& late = *m_late;
    TOLVANE_TRY_VERIFY2(late.has("ready"), qPrintable(late.output()), kWaitMs);
    // Its first report, whether or not the catch-up has moved it on by now.
    TOLVANE_TRY_VERIFY2(late.has(place(1, 0)), qPrintable(late.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(late.has("joined " + kTeacher), qPrintable(late.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(late.has("rcv statecontrol 2 " + kTeacher), qPrintable(late.output()), kWaitMs);
    QVERIFY(waitPlace(late, 3, 1));
    QVERIFY2(!late.has("rcv statecontrol 0 " + kTeacher), qPrintable(late.output()));
    // The answer went to the whole class; the first student was there already and stays.
    QCOMPARE(lastPlace(*m_student), place(3, 1));
}

void tst_CoursewareE2E::aStudentsPageMessagesAreNotObeyed()
{
    QVERIFY(m_student && m_late);
    // A student sends the class a page of its choosing, then a catch-up request, which any member may
    // send. The second is dispatched after the first, from the same sender on the same paths: once it
    // is in, the page message has been decided on.
    const QString request = "rcv statecontrol 4 " + kStudent;
    const int teacherBefore = m_teacher->count(request);
    const int lateBefore = m_late->count(request);
    m_student->process().write(
        "send pptcontrol {\"actionType\":0,\"pageId\":4,\"step\":1,\"content\":\"Presentation.JumpToAnim(1,4,1);\"}\n"
        "send statecontrol {\"actionType\":4}\n");
    TOLVANE_TRY_VERIFY2(m_teacher->count(request) > teacherBefore, qPrintable(m_teacher->output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(m_late->count(request) > lateBefore, qPrintable(m_late->output()), kWaitMs);
    for (ChildProcess* member : {m_teacher.get(), m_late.get()}) {
        QVERIFY2(!member->has("rcv pptcontrol 0 " + kStudent), qPrintable(member->output()));
        QCOMPARE(lastPlace(*member), place(3, 1));
    }
}

void tst_CoursewareE2E::studentsPlayWhatTheTeacherPlays()
{
    QVERIFY(m_student && m_late);
    ChildProcess& teacher = *m_teacher;
    // The page of the video, on every pane.
    teacher.process().write("goto 2 1\n");
    for (ChildProcess* member : {m_teacher.get(), m_student.get(), m_late.get()})
        QVERIFY(waitPlace(*member, 2, 1));

    // The teacher plays the page's video: the students' pages play the same element.
    teacher.process().write(QString("play %1\n").arg(kVideo).toUtf8());
    const QString playing = QString("media %1 1").arg(kVideo);
    TOLVANE_TRY_VERIFY2(teacher.has(playing), qPrintable(teacher.output()), kWaitMs);
    // Waited for once: a QTRY that runs out waits twice as long again to tell how late it would pass.
    for (ChildProcess* student : {m_student.get(), m_late.get()}) {
        QVERIFY2(QTest::qWaitFor([student, &playing] { return student->has(playing); }, kWaitMs),
                 qPrintable(student->output()));
    }

    // Every copy is past its start, so that a rewind shows.
    const QList<ChildProcess*> everyone{m_teacher.get(), m_student.get(), m_late.get()};
    for (ChildProcess* member : everyone) {
        member->process().write(QString("seek %1 1.5\n").arg(kVideo).toUtf8());
        QVERIFY(waitElement(*member, kVideo, [](bool, double at) { return at > 0.5; }));
    }

    // A page turn stops what plays, on the teacher's page and, by its message, on the students': paused
    // and rewound. The page leaving a page only pauses its media, which the teacher's page reports and
    // the teacher's pane passes on as a pause.
    const int stopsBefore = m_student->count("rcv pptcontrol 1 " + kTeacher);
    teacher.process().write("next\n");
    TOLVANE_TRY_VERIFY2(m_student->count("rcv pptcontrol 1 " + kTeacher) > stopsBefore, qPrintable(m_student->output()),
                        kWaitMs);
    for (ChildProcess* member : everyone) {
        TOLVANE_TRY_VERIFY2(member->has(QString("media %1 0").arg(kVideo)), qPrintable(member->output()), kWaitMs);
        QVERIFY(waitPlace(*member, 3, 0));
    }
    for (ChildProcess* member : everyone)
        QVERIFY(waitElement(*member, kVideo, [](bool paused, double at) { return paused && at == 0; }));
}

void tst_CoursewareE2E::onlyAStudentGivenTheRightDraws()
{
    QVERIFY(m_student && m_late);
    ChildProcess& teacher = *m_teacher;
    ChildProcess& student = *m_student;
    ChildProcess& late = *m_late;
    // Every pane is on page 3. Before any grant the student's pen draws nothing, even on its own layer.
    student.process().write("pen\nstroke 0.1 0.1 0.3 0.3\nshapes 3\n");
    TOLVANE_TRY_VERIFY2(student.has("shapes 3 0"), qPrintable(student.output()), kWaitMs);

    // The teacher gives the first student the right; the other student hears of it without getting it.
    // Each member tells its right on the line after the message, which may be read later.
    const auto rightsTold = [](const ChildProcess& member) {
        return member.count("drawing-right 0") + member.count("drawing-right 1");
    };
    const int lateToldBefore = rightsTold(late);
    const QString grant = "rcv classcontrol CanDoodle " + kTeacher;
    teacher.process().write(QString("grant %1 1\n").arg(kStudent).toUtf8());
    TOLVANE_TRY_VERIFY2(student.has(grant), qPrintable(student.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.has("drawing-right 1"), qPrintable(student.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(late.has(grant), qPrintable(late.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(rightsTold(late) > lateToldBefore, qPrintable(late.output()), kWaitMs);
    QVERIFY2(!late.has("drawing-right 1"), qPrintable(late.output()));

    // The student's stroke lands on page 3 of every pane, its own included, and on no other page.
    student.process().write("pen\nstroke 0.2 0.3 0.6 0.5\nshapes 3\n");
    TOLVANE_TRY_VERIFY2(student.has("shapes 3 1"), qPrintable(student.output()), kWaitMs);
    for (ChildProcess* member : {&teacher, &late})
        TOLVANE_TRY_VERIFY2(member->has("canvas 3 1"), qPrintable(member->output()), kWaitMs);
    teacher.process().write("shapes 3\nshapes 2\n");
    TOLVANE_TRY_VERIFY2(teacher.has("shapes 2 0"), qPrintable(teacher.output()), kWaitMs);
    QVERIFY2(teacher.has("shapes 3 1"), qPrintable(teacher.output()));

    // The member without the right sends strokes of its own making, then a catch-up request, which
    // comes after them from the same sender on the same paths: once it is in, the strokes were decided.
    const QString request = "rcv statecontrol 4 " + kLateStudent;
    const int teacherBefore = teacher.count(request);
    const int studentBefore = student.count(request);
    late.process().write("send doodlecontrol {\"actionType\":0,\"pageId\":3,\"color\":\"#ffff0000\","
                         "\"points\":[\"-0.5000,-0.5000\",\"0.5000,0.2000\"]}\n"
                         "send doodlecontrol {\"actionType\":1,\"pageId\":2,\"color\":\"#ffff0000\","
                         "\"content\":\"hello\",\"point\":\"0.0000,0.0000\"}\n"
                         "send statecontrol {\"actionType\":4}\n");
    TOLVANE_TRY_VERIFY2(teacher.count(request) > teacherBefore, qPrintable(teacher.output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(student.count(request) > studentBefore, qPrintable(student.output()), kWaitMs);
    for (ChildProcess* member : {&teacher, &student}) {
        const auto answers = [member] { return member->lines().filter(QRegularExpression("^shapes [23] ")); };
        const int answersBefore = answers().size();
        member->process().write("shapes 3\nshapes 2\n");
        TOLVANE_TRY_VERIFY2(answers().size() == answersBefore + 2, qPrintable(member->output()), kWaitMs);
        QCOMPARE(answers().mid(answersBefore), QStringList({"shapes 3 1", "shapes 2 0"}));
    }
}

// devcloud stops while the class goes on and starts again on the same data folder (and ports): every
// member's program logs in again by itself, the class comes back where it was, and the students keep
// following the teacher with the page counter of their tool bar showing the teacher's page.
void tst_CoursewareE2E::classComesBackAfterADevcloudRestart()
{
    QVERIFY(m_student && m_late);
    const QList<ChildProcess*> everyone{m_teacher.get(), m_student.get(), m_late.get()};
    m_teacher->process().write("goto 2 0\n");
    for (ChildProcess* member : everyone)
        QVERIFY(waitPlace(*member, 2, 0));
    for (ChildProcess* student : {m_student.get(), m_late.get()})
        QVERIFY(waitCounter(*student, QStringLiteral("counter 1 2/4")));

    QList<int> logins;
    for (ChildProcess* member : everyone)
        logins << member->count("im-joined");
    const QString teacherJoins = "joined " + kTeacher;
    const int teacherJoinsSeen = m_student->count(teacherJoins);
    QProcess& first = m_devcloud->process().process();
    const QString program = first.program();
    const QStringList arguments = first.arguments();
    first.terminate();
    QVERIFY2(first.waitForFinished(kWaitMs), qPrintable(m_devcloud->process().output()));
    for (ChildProcess* member : everyone)
        TOLVANE_TRY_VERIFY2(member->has("im-lost"), qPrintable(member->output()), kWaitMs);

    // The teacher's program comes back last (held stopped until the students are back), as a teacher
    // whose re-login is slower does: the students see the teacher join again, and the teacher answers
    // the requests they send then only once its own signalling is back.
    const qint64 teacherPid = m_teacher->process().processId();
    QVERIFY(teacherPid > 0 && ::kill(pid_t(teacherPid), SIGSTOP) == 0);
    struct Resume
    {
        qint64 pid;
        ~Resume() { ::kill(pid_t(pid), SIGCONT); }
    } resume{teacherPid};
    m_devcloudAgain = std::make_unique<ChildProcess>(program, arguments);
    TOLVANE_TRY_VERIFY2(m_devcloudAgain->has("ready") || m_devcloudAgain->process().state() == QProcess::NotRunning,
                        qPrintable(m_devcloudAgain->output()), kWaitMs);
    QVERIFY2(m_devcloudAgain->has("ready"), qPrintable(m_devcloudAgain->output()));
    // Another program may have taken a port meanwhile: then the open programs cannot come back, as said.
    if (m_devcloudAgain->output().contains("that port is in use now"))
        QSKIP("a port of devcloud's first start was taken by another program before its second start");
    for (int i = 1; i < everyone.size(); ++i) {
        ChildProcess* member = everyone.at(i);
        TOLVANE_TRY_VERIFY2(member->count("im-joined") > logins.at(i), qPrintable(member->output()), kWaitMs);
    }
    QVERIFY(::kill(pid_t(teacherPid), SIGCONT) == 0);
    TOLVANE_TRY_VERIFY2(m_teacher->count("im-joined") > logins.at(0), qPrintable(m_teacher->output()), kWaitMs);
    TOLVANE_TRY_VERIFY2(m_student->count(teacherJoins) > teacherJoinsSeen, qPrintable(m_student->output()), kWaitMs);
    for (ChildProcess* student : {m_student.get(), m_late.get()})
        QVERIFY(waitCounter(*student, QStringLiteral("counter 1 2/4")));

    // The teacher goes on: every student follows, its counter on the teacher's page.
    m_teacher->process().write("goto 3 0\n");
    for (ChildProcess* member : everyone)
        QVERIFY(waitPlace(*member, 3, 0));
    for (ChildProcess* student : {m_student.get(), m_late.get()})
        QVERIFY(waitCounter(*student, QStringLiteral("counter 1 3/4")));
}

QTEST_GUILESS_MAIN(tst_CoursewareE2E)
#include "tst_coursewaree2e.moc"
