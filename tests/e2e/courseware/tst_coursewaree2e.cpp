#include "DevcloudProcess.h"

#include <QtTest>

#include <memory>

// Courseware panes of a teacher and two students, each a process of its own under one X server, share
// a class through a devcloud process: the students show what the teacher shows, follow every page and
// step the teacher's page reports, play the element the teacher plays, and a student who comes late
// catches up with the teacher's state, page and step.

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
// the first page of a web engine view may take long on a busy machine.
constexpr int kWaitMs = 60000 * TOLVANE_WAIT_SCALE;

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

} // namespace

class tst_CoursewareE2E : public QObject
{
    Q_OBJECT

private slots:
    void studentsFollowTheTeachersPagesAndMedia();

private:
    std::unique_ptr<ChildProcess> start(const DevcloudProcess& devcloud, const QString& uid);

    QProcessEnvironment m_env;
    QString m_package;
};

std::unique_ptr<ChildProcess> tst_CoursewareE2E::start(const DevcloudProcess& devcloud, const QString& uid)
{
    QStringList args = devcloud.memberArguments(kApp, kChannel, uid);
    if (args.isEmpty())
        return nullptr;
    args << "--members" << QStringList{kTeacher, kStudent, kLateStudent}.join(',') << "--package" << m_package
         << "--material"
         << "501";
    return std::make_unique<ChildProcess>(TOLVANE_COURSEWARECLIENT_EXE, args, m_env);
}

void tst_CoursewareE2E::studentsFollowTheTeachersPagesAndMedia()
{
    DevcloudProcess devcloud(TOLVANE_DEVCLOUD_EXE);
    QVERIFY2(devcloud.waitForReady(), qPrintable(devcloud.process().output()));
    const QStringList devcloudArgs = devcloud.process().process().arguments();
    const int dataAt = devcloudArgs.indexOf("--data-dir");
    QVERIFY(dataAt >= 0 && dataAt + 1 < devcloudArgs.size());
    m_package = QDir(devcloudArgs.at(dataAt + 1)).filePath(kPackage);
    QVERIFY2(QFileInfo(m_package).isFile(), qPrintable(m_package));

    m_env = devcloud.memberEnvironment();
    QVERIFY(!m_env.value("DISPLAY").isEmpty());
    QVERIFY(QDir().mkpath(TOLVANE_SCREENSHOT_DIR));

    const std::unique_ptr<ChildProcess> teacher = start(devcloud, kTeacher);
    QVERIFY(teacher);
    QTRY_VERIFY2_WITH_TIMEOUT(teacher->has("im-joined"), qPrintable(teacher->output()), kWaitMs);

    // A student comes in while the teacher's courseware is still closed: it opens its own at first, and
    // its request for the teacher's state has it closed; its request for the page is answered too.
    const std::unique_ptr<ChildProcess> student = start(devcloud, kStudent);
    QVERIFY(student);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has("ready"), qPrintable(student->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has("joined " + kTeacher), qPrintable(student->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(teacher->has("joined " + kStudent), qPrintable(teacher->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has("rcv statecontrol 0 " + kTeacher), qPrintable(student->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has("rcv pptcontrol 0 " + kTeacher), qPrintable(student->output()), kWaitMs);

    // The teacher opens the courseware: it is shown to the student, and the teacher's first page is
    // announced.
    teacher->process().write("open\n");
    QTRY_VERIFY2_WITH_TIMEOUT(teacher->has("ready"), qPrintable(teacher->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has("rcv statecontrol 2 " + kTeacher), qPrintable(student->output()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*teacher), place(1, 0), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*student), place(1, 0), kWaitMs);

    // Steps and pages, forwards, backwards and by number: every place differs from the one before, so
    // the student is only ever there by following the teacher.
    const struct
    {
        const char* command;
        int page;
        int step;
    } turns[] = {{"next", 1, 1}, {"next", 1, 2}, {"next", 2, 0}, {"prev", 1, 2}, {"goto 2 1", 2, 1}};
    for (const auto& turn : turns) {
        teacher->process().write(QByteArray(turn.command) + '\n');
        QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*teacher), place(turn.page, turn.step), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*student), place(turn.page, turn.step), kWaitMs);
    }

    // The teacher plays the page's video: the student's page plays the same element.
    const int playsBefore = student->count("rcv pptcontrol 1 " + kTeacher);
    teacher->process().write(QString("play %1\n").arg(kVideo).toUtf8());
    QTRY_VERIFY2_WITH_TIMEOUT(teacher->has(QString("media %1 1").arg(kVideo)), qPrintable(teacher->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->count("rcv pptcontrol 1 " + kTeacher) > playsBefore,
                              qPrintable(student->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has(QString("media %1 1").arg(kVideo)), qPrintable(student->output()), kWaitMs);

    // A page turn stops what plays, on the teacher's page and, by its message, on the student's.
    const int stopsBefore = student->count("rcv pptcontrol 1 " + kTeacher);
    teacher->process().write("next\n");
    QTRY_VERIFY2_WITH_TIMEOUT(student->count("rcv pptcontrol 1 " + kTeacher) > stopsBefore,
                              qPrintable(student->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(student->has(QString("media %1 0").arg(kVideo)), qPrintable(student->output()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*teacher), place(3, 0), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*student), place(3, 0), kWaitMs);
    teacher->process().write("next\n");
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*teacher), place(3, 1), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*student), place(3, 1), kWaitMs);

    // A student who comes late starts on the first page and catches up: state, then page and step.
    const std::unique_ptr<ChildProcess> late = start(devcloud, kLateStudent);
    QVERIFY(late);
    QTRY_VERIFY2_WITH_TIMEOUT(late->has("ready"), qPrintable(late->output()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*late), place(1, 0), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(late->has("joined " + kTeacher), qPrintable(late->output()), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(late->has("rcv statecontrol 2 " + kTeacher), qPrintable(late->output()), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(lastPlace(*late), place(3, 1), kWaitMs);
    QVERIFY2(!late->has("rcv statecontrol 0 " + kTeacher), qPrintable(late->output()));
    // The answer went to the whole class: the first student stays where it is.
    QCOMPARE(lastPlace(*student), place(3, 1));

    const struct
    {
        ChildProcess* member;
        const char* name;
    } members[] = {{teacher.get(), "teacher"}, {student.get(), "student"}, {late.get(), "late-student"}};
    for (const auto& m : members) {
        const QString file = QDir(TOLVANE_SCREENSHOT_DIR).filePath(QString("coursewaree2e-%1.png").arg(m.name));
        m.member->process().write(QString("shot %1\n").arg(file).toUtf8());
        QTRY_VERIFY2_WITH_TIMEOUT(m.member->has("shot ok"), qPrintable(m.member->output()), kWaitMs);
        QVERIFY2(!m.member->has("im-failed"), qPrintable(m.member->output()));
    }

    // All are asked to quit at once, and each is waited for by its own exit: the event loop runs
    // meanwhile, so the output of all is read as it comes.
    for (const auto& m : members)
        m.member->process().write("quit\n");
    for (const auto& m : members) {
        QProcess& process = m.member->process();
        QTRY_VERIFY2_WITH_TIMEOUT(process.state() == QProcess::NotRunning, qPrintable(m.member->output()), kWaitMs);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(m.member->has("bye"), qPrintable(m.member->output()));
    }
}

QTEST_GUILESS_MAIN(tst_CoursewareE2E)
#include "tst_coursewaree2e.moc"
