#include "ChildProcess.h"
#include "LongWait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A whole class on one machine: devcloud and each member a process of its own under one X server. The
// members log in with devcloud's seeded accounts, enter the lesson as the program does and open the
// classroom window; the test acts as their users through the launcher's commands and follows what each
// window shows through its reports.

namespace {

// Limits of the waits, scaled for sanitizer builds; the first page of a web engine view may take long
// on a busy machine. Waited for through LongWait.h, which reports a wait that fails within the suite's
// limit for a test function.
constexpr int kWaitMs = 60000 * TOLVANE_WAIT_SCALE;

struct Seat
{
    const char* name;
    const char* account;
    int role;
    int uid; // the seeded user id * 8 + role
};

const Seat kTeacher{"teacher", "teacher@tolvane.test", 0, 1001 * 8};
const Seat kStudent{"student", "student1@tolvane.test", 1, 2001 * 8 + 1};
const Seat kLateStudent{"late-student", "student2@tolvane.test", 1, 2002 * 8 + 1};
const Seat kStaff{"staff", "staff@tolvane.test", 3, 3001 * 8 + 3};
// The seeded lesson all four belong to: "Greetings", material 501 (four pages).
const QString kLessonName = QStringLiteral("Greetings");
constexpr int kMaterial = 501;

QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// One class member's process and what it reported.
class Member
{
public:
    Member(const Seat& seat, std::unique_ptr<ChildProcess> process) : seat(seat), m_process(std::move(process)) {}

    const Seat& seat;
    ChildProcess& process() { return *m_process; }
    void send(const QString& command) { m_process->process().write((command + '\n').toUtf8()); }
    bool has(const QString& line) const { return m_process->has(line); }
    int count(const QString& line) const { return m_process->count(line); }
    QString output() const { return m_process->output(); }
    // The last value the probe reported for key; empty before any.
    QString state(const QString& key) const
    {
        const QString prefix = QStringLiteral("state ") + key + ' ';
        const QStringList lines = m_process->lines();
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->startsWith(prefix))
                return it->mid(prefix.size());
        }
        return QString();
    }
    QString place() const
    {
        const QStringList lines = m_process->lines();
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->startsWith(QLatin1String("page ")))
                return *it;
        }
        return QString();
    }

private:
    std::unique_ptr<ChildProcess> m_process;
};

bool waitFor(Member& member, const std::function<bool()>& condition, const QString& what)
{
    if (QTest::qWaitFor(condition, kWaitMs))
        return true;
    qWarning().noquote() << member.seat.name << "never:" << what << "\n" << member.output();
    return false;
}

bool waitLine(Member& member, const QString& line)
{
    return waitFor(
        member, [&] { return member.has(line); }, line);
}

bool waitState(Member& member, const QString& key, const QString& value)
{
    return waitFor(
        member, [&] { return member.state(key) == value; }, QStringLiteral("state %1 %2").arg(key, value));
}

bool waitPlace(Member& member, int page, int step)
{
    const QString wanted = QStringLiteral("page %1 %2").arg(page).arg(step);
    return waitFor(
        member, [&] { return member.place() == wanted; }, wanted);
}

} // namespace

class tst_ClassE2E : public QObject
{
    Q_OBJECT

    // The functions run in order on one class: each goes on from where the one before left it.
private slots:
    void initTestCase();
    void cleanupTestCase();

    void everyMemberSeesTheOthersVideo();
    void pagesFollowTheTeacher();
    void aStrokeReachesTheTeacherOnlyWithTheRight();
    void teacherMutesAndAwardsTheStudent();
    void chatLineReachesEveryone();
    void staffQueriesDevicesAndPullsTheLog();
    void lateStudentCatchesUp();
    void classGoesOnAfterTheStudentsConnectionDrops();
    void staffKicksTheStudentOff();
    void everyoneLeaves();

private:
    std::unique_ptr<Member> start(const Seat& seat);
    QString password(const QString& account) const;
    void screenshot(Member& member);

    QTemporaryDir m_dir;
    std::unique_ptr<ChildProcess> m_devcloud;
    QString m_dataDir;
    QString m_deploy;
    QString m_api;
    QString m_package;
    int m_lesson = 0;
    QProcessEnvironment m_env;
    std::unique_ptr<Member> m_teacher;
    std::unique_ptr<Member> m_student;
    std::unique_ptr<Member> m_staff;
    std::unique_ptr<Member> m_late;
};

QString tst_ClassE2E::password(const QString& account) const
{
    const QJsonArray accounts = readJson(m_dataDir + "/school-secrets.json").value("accounts").toArray();
    for (const QJsonValue& entry : accounts) {
        if (entry.toObject().value("account").toString() == account)
            return entry.toObject().value("password").toString();
    }
    return QString();
}

std::unique_ptr<Member> tst_ClassE2E::start(const Seat& seat)
{
    const QString data = m_dir.filePath(QString::fromLatin1(seat.name));
    const QStringList args{"--api",      m_api,
                           "--deploy",   m_deploy,
                           "--account",  seat.account,
                           "--password", password(seat.account),
                           "--role",     QString::number(seat.role),
                           "--lesson",   QString::number(m_lesson),
                           "--material", QString::number(kMaterial),
                           "--package",  m_package,
                           "--data",     data};
    return std::make_unique<Member>(seat, std::make_unique<ChildProcess>(TOLVANE_CLASSCLIENT_EXE, args, m_env));
}

void tst_ClassE2E::screenshot(Member& member)
{
    const QString file = QDir(TOLVANE_SCREENSHOT_DIR).filePath(QString("classe2e-%1.png").arg(member.seat.name));
    const int before = member.count("shot ok");
    member.send("shot " + file);
    QVERIFY(waitFor(
        member, [&] { return member.count("shot ok") > before; }, "shot ok"));
}

void tst_ClassE2E::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(TOLVANE_SCREENSHOT_DIR));
    m_dataDir = m_dir.filePath("devcloud");
    m_deploy = m_dir.filePath("deploy.json");
    m_devcloud = std::make_unique<ChildProcess>(
        TOLVANE_DEVCLOUD_EXE,
        QStringList{"--live-port", "0", "--data-dir", m_dataDir, "--write-client-deploy", m_deploy, "--control-stdin"});
    TOLVANE_TRY_VERIFY2(m_devcloud->has("ready") || m_devcloud->process().state() == QProcess::NotRunning,
                        qPrintable(m_devcloud->output()), kWaitMs);
    QVERIFY2(m_devcloud->has("ready"), qPrintable(m_devcloud->output()));
    const QString out = m_devcloud->output();
    const QString live =
        QRegularExpression("^live service: (\\S+)$", QRegularExpression::MultilineOption).match(out).captured(1);
    m_api = QRegularExpression("^school api: (\\S+)$", QRegularExpression::MultilineOption).match(out).captured(1);
    QVERIFY2(!live.isEmpty() && !m_api.isEmpty(), qPrintable(out));

    for (const QJsonValue& value : readJson(m_dataDir + "/school-state.json").value("lessons").toArray()) {
        const QJsonObject lesson = value.toObject();
        if (lesson.value("englishName").toString() == kLessonName && lesson.value("materialId").toInt() == kMaterial)
            m_lesson = lesson.value("tchLessonId").toInt();
    }
    QVERIFY(m_lesson > 0);
    m_package = QDir(m_dataDir).filePath("files/courseware/greetings.zip");
    QVERIFY2(QFileInfo(m_package).isFile(), qPrintable(m_package));
    QVERIFY(!password(kTeacher.account).isEmpty());

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("TOLVANE_LIVE_SERVICE", live);
    QVERIFY(!m_env.value("DISPLAY").isEmpty());

}

void tst_ClassE2E::cleanupTestCase()
{
    // Whatever is still running is asked to quit, then waited for by its own exit.
    for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get(), m_late.get()}) {
        if (member && member->process().process().state() != QProcess::NotRunning)
            member->send("quit");
    }
    for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get(), m_late.get()}) {
        if (!member)
            continue;
        QProcess& process = member->process().process();
        QVERIFY(waitFor(
            *member, [&] { return process.state() == QProcess::NotRunning; }, "exit"));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(member->has("bye"), qPrintable(member->output()));
        QVERIFY2(!member->output().contains(QRegularExpression("^failed ", QRegularExpression::MultilineOption)),
                 qPrintable(member->output()));
    }
    if (m_devcloud) {
        m_devcloud->process().write("quit\n");
        TOLVANE_TRY_VERIFY(m_devcloud->process().state() == QProcess::NotRunning, kWaitMs);
        QCOMPARE(m_devcloud->process().exitCode(), 0);
    }
}

void tst_ClassE2E::everyMemberSeesTheOthersVideo()
{
    // The teacher enters last: the students are in the media channel when the classroom window opens,
    // and the class recording waits for that window to be on the screen.
    m_student = start(kStudent);
    m_staff = start(kStaff);
    QVERIFY(waitLine(*m_student, "window"));
    QVERIFY(waitLine(*m_staff, "window"));
    QVERIFY(waitLine(*m_student, "media-joined"));
    m_teacher = start(kTeacher);
    QVERIFY(waitLine(*m_teacher, "window"));
    QVERIFY(waitState(*m_teacher, "recording", "1"));
    QVERIFY2(!m_teacher->output().contains("class recording not started"), qPrintable(m_teacher->output()));
    const QString teacherTile = QString("tile %1").arg(kTeacher.uid);
    const QString studentTile = QString("tile %1").arg(kStudent.uid);
    // Each sees the others' camera pattern in their tiles; the staff member, muted, has no tile.
    QVERIFY(waitState(*m_teacher, studentTile, "video"));
    QVERIFY(waitState(*m_student, teacherTile, "video"));
    QVERIFY(waitState(*m_staff, teacherTile, "video"));
    QVERIFY(waitState(*m_staff, studentTile, "video"));
    QVERIFY(waitLine(*m_teacher, QString("joined %1").arg(kStaff.uid)));
    QVERIFY2(m_teacher->state(QString("tile %1").arg(kStaff.uid)) != "video", qPrintable(m_teacher->output()));
}

void tst_ClassE2E::pagesFollowTheTeacher()
{
    QVERIFY(m_teacher && m_student && m_staff);
    m_teacher->send("open");
    for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get()})
        QVERIFY(waitPlace(*member, 1, 0));
    // Every place differs from the one before, so a member is only ever there by following.
    const struct
    {
        const char* command;
        int page;
        int step;
    } turns[] = {{"next", 1, 1}, {"next", 1, 2}, {"next", 2, 0}, {"goto 3 1", 3, 1}};
    for (const auto& turn : turns) {
        m_teacher->send(turn.command);
        for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get()})
            QVERIFY2(waitPlace(*member, turn.page, turn.step), turn.command);
    }
}

void tst_ClassE2E::aStrokeReachesTheTeacherOnlyWithTheRight()
{
    QVERIFY(m_student);
    const QString shapes = "shapes 3";
    // Without the right, a stroke the student sends anyway reaches the teacher and is not kept.
    m_student->send("raw-stroke");
    const QString received = QString("rcv doodlecontrol 0 %1").arg(kStudent.uid);
    QVERIFY(waitLine(*m_teacher, received));
    m_teacher->send("probe");
    QVERIFY(waitLine(*m_teacher, "probed 1"));
    QCOMPARE(m_teacher->state(shapes), QString("0"));

    m_teacher->send(QString("press %1 btnPenColor").arg(kStudent.uid));
    QVERIFY(waitState(*m_student, "drawing-right", "1"));
    m_student->send("stroke");
    QVERIFY(waitState(*m_teacher, shapes, "1"));
    QVERIFY(waitState(*m_student, shapes, "1"));
    QCOMPARE(m_teacher->count(received), 2);
}

void tst_ClassE2E::teacherMutesAndAwardsTheStudent()
{
    QVERIFY(m_student);
    const QString uid = QString::number(kStudent.uid);
    m_teacher->send("press " + uid + " btnVoiceQuality");
    // The student's own microphone goes off, which the others hear of from the media channel.
    QVERIFY(waitState(*m_student, "voice " + uid, "0"));
    QVERIFY(waitState(*m_teacher, "voice " + uid, "0"));
    QVERIFY(waitLine(*m_teacher, QString("mic %1 1").arg(uid)));
    QVERIFY(waitLine(*m_staff, QString("mic %1 1").arg(uid)));

    const QString award = "award " + uid;
    const QString before = m_student->state(award);
    m_teacher->send("press " + uid + " btnReward");
    QVERIFY(waitLine(*m_student, QString("rcv classcontrol GiveAward %1").arg(kTeacher.uid)));
    QVERIFY(waitFor(
        *m_student, [&] { return m_student->state(award).contains('1'); }, "award shown"));
    QVERIFY2(m_student->state(award) != before, qPrintable(m_student->output()));
}

void tst_ClassE2E::chatLineReachesEveryone()
{
    QVERIFY(m_teacher && m_student && m_staff);
    const QString line = "good morning class";
    m_student->send("chat " + line);
    for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get()})
        QVERIFY(waitFor(
            *member, [&] { return member->state("chat").split('|').contains(line); }, "chat " + line));
}

void tst_ClassE2E::staffQueriesDevicesAndPullsTheLog()
{
    QVERIFY(m_teacher && m_student && m_staff);
    const QString uid = QString::number(kStudent.uid);
    m_staff->send("press " + uid + " btnSetting");
    QVERIFY(waitLine(*m_student, QString("rcv classcontrol QueryDevice %1").arg(kStaff.uid)));
    QVERIFY(waitFor(
        *m_staff, [&] { return m_staff->state("modal").startsWith("KLVideoSetting devices "); }, "the device dialog"));
    QVERIFY2(m_staff->state("modal") != "KLVideoSetting devices 0", qPrintable(m_staff->output()));
    m_staff->send("close-modal");
    QVERIFY(waitState(*m_staff, "modal", "-"));

    m_staff->send("pull-log " + uid);
    QVERIFY(waitLine(*m_student, QString("rcv cmdcontrol getlog %1").arg(kStaff.uid)));
    QVERIFY(waitLine(*m_staff, QString("rcv cmdcontrol returnLogUrl %1").arg(uid)));
    // The archive is in devcloud's object storage: an object under the log folder, a zip archive.
    int archives = 0;
    QDirIterator it(m_dataDir + "/storage", {"*.meta"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile meta(it.next());
        if (!meta.open(QIODevice::ReadOnly) || !meta.readAll().contains("tolvane-log/"))
            continue;
        QFile data(meta.fileName().chopped(5) + ".data");
        if (data.open(QIODevice::ReadOnly) && data.read(4) == QByteArray("PK\x03\x04", 4))
            ++archives;
    }
    QVERIFY2(archives > 0, qPrintable(m_student->output()));
    QVERIFY(waitFor(
        *m_staff, [&] { return m_staff->state("chat").contains("https://"); }, "the log address"));

    // Both answers went to the staff member alone: the teacher, a third member, neither received nor
    // logged them. A chat line the student sends next travels behind them on every path.
    const QString line = "after the answers";
    m_student->send("chat " + line);
    QVERIFY(waitFor(
        *m_teacher, [&] { return m_teacher->state("chat").split('|').contains(line); }, "chat " + line));
    for (const char* trace : {"DeviceInfo", "returnLogUrl"})
        QVERIFY2(!m_teacher->output().contains(QLatin1String(trace)), trace);
}

void tst_ClassE2E::lateStudentCatchesUp()
{
    QVERIFY(m_student);
    m_late = start(kLateStudent);
    QVERIFY(waitLine(*m_late, "window"));
    QVERIFY(waitPlace(*m_late, 3, 1));
    // The drawing layer is open as the teacher's is; the strokes drawn before the newcomer came are
    // the others' alone (nothing is replayed).
    QCOMPARE(m_teacher->state("drawing-layer"), QString("1"));
    QVERIFY(waitState(*m_late, "drawing-layer", "1"));
    QVERIFY(waitState(*m_late, "shapes 3", "0"));
    QVERIFY(waitState(*m_late, QString("tile %1").arg(kTeacher.uid), "video"));
    // The class state the teacher holds: the student's microphone is off on the newcomer's wall too.
    QVERIFY(waitState(*m_late, QString("voice %1").arg(kStudent.uid), "0"));
}

void tst_ClassE2E::classGoesOnAfterTheStudentsConnectionDrops()
{
    QVERIFY(m_teacher && m_student && m_staff && m_late);
    const int loginsBefore = m_student->count("im-joined");
    m_devcloud->process().write(QString("drop-signaling %1\n").arg(kStudent.uid).toUtf8());
    TOLVANE_TRY_VERIFY2(m_devcloud->has(QString("dropped %1 1").arg(kStudent.uid)), qPrintable(m_devcloud->output()),
                        kWaitMs);
    QVERIFY(waitLine(*m_student, "im-lost"));
    QVERIFY(waitState(*m_student, "banner", "1"));
    QVERIFY(waitFor(
        *m_student, [&] { return m_student->count("im-joined") > loginsBefore; }, "a new login"));
    QVERIFY(waitState(*m_student, "banner", "0"));

    m_teacher->send("next");
    for (Member* member : {m_teacher.get(), m_student.get(), m_late.get(), m_staff.get()})
        QVERIFY(waitPlace(*member, 3, 2));
    const QString line = "still here";
    m_student->send("chat " + line);
    QVERIFY(waitFor(
        *m_teacher, [&] { return m_teacher->state("chat").split('|').contains(line); }, "chat " + line));

    for (Member* member : {m_teacher.get(), m_student.get(), m_staff.get(), m_late.get()})
        screenshot(*member);
}

void tst_ClassE2E::staffKicksTheStudentOff()
{
    QVERIFY(m_teacher && m_student && m_staff && m_late);
    // A student is no staff member: its kick-off of another student is not obeyed. The chat line it
    // sends next comes after it on the same paths, so once the line is in, the kick-off was decided on.
    m_student->send(QString("send classcontrol {\"contentType\":\"kickOff\",\"userId\":%1}").arg(kLateStudent.uid));
    const QString line = "after the kick";
    m_student->send("chat " + line);
    QVERIFY(waitFor(
        *m_late, [&] { return m_late->state("chat").split('|').contains(line); }, "chat " + line));
    QVERIFY2(!m_late->output().contains("\nroom-event "), qPrintable(m_late->output()));

    m_staff->send(QString("press %1 btnKickOff").arg(kStudent.uid));
    QVERIFY(waitFor(
        *m_staff, [&] { return m_staff->output().contains("\nquestion "); }, "the kick-off question"));
    QVERIFY(waitLine(*m_student, QString("room-event {\"action\":\"close\",\"id\":\"%1\",\"info\":\"you has been "
                                         "ejected by system!\"}")
                                     .arg(m_lesson)));
    QVERIFY(waitLine(*m_student, "room-closed"));
    QVERIFY(waitLine(*m_teacher, QString("left %1").arg(kStudent.uid)));
    QVERIFY(waitState(*m_teacher, QString("tile %1").arg(kStudent.uid), "hidden"));
}

void tst_ClassE2E::everyoneLeaves()
{
    QVERIFY(m_teacher && m_staff && m_late);
    for (Member* member : {m_late.get(), m_staff.get(), m_teacher.get()}) {
        member->send("leave");
        QVERIFY(waitLine(*member, "question Do u want to quit the class room ?"));
        QVERIFY(waitLine(*member, QString("room-event { \"action\":\"close\", \"id\":%1}").arg(m_lesson)));
        QVERIFY(waitLine(*member, "room-closed"));
    }
    // The leave reports reach the school.
    auto reports = [&] {
        QFile file(m_dataDir + "/school-reports.jsonl");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QVERIFY2(QTest::qWaitFor([&] { return reports().count("\"kind\":\"leave\"") >= 3; }, kWaitMs),
             qPrintable(QString::fromUtf8(reports()) + m_teacher->output().right(6000)));
}

QTEST_GUILESS_MAIN(tst_ClassE2E)
#include "tst_classe2e.moc"
