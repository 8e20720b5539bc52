// From login to the evaluation through the program's own windows: scripts/devcloud-up.sh sets the stage,
// then a staff member, a teacher and a student each log in through the login window of a client of
// their own. The staff member sees the course list. The teacher and the student see today's lesson that
// can be entered, with its poster and its members' pictures on screen; the teacher fetches its
// courseware, both enter its class, the teacher turns a page and the student's page follows, both leave
// by the classroom's Close and are back in their main window, and the teacher evaluates the student once
// the lesson is over, which devcloud then holds. Screenshots of each main window and of the class are kept
// under the build folder.
#include "ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Limits of the waits, scaled for sanitizer builds; a first web engine page may take long on a busy machine.
constexpr int kWaitMs = 90000 * TOLVANE_WAIT_SCALE;

// One user's program and what its driver reported.
class Client
{
public:
    Client(const QString& name, std::unique_ptr<ChildProcess> process) : name(name), m_process(std::move(process)) {}

    const QString name;
    void send(const QString& command) { m_process->process().write((command + '\n').toUtf8()); }
    QStringList reports() const
    {
        QStringList result;
        for (const QString& line : m_process->lines()) {
            if (line.startsWith(QLatin1String("walk: ")))
                result.append(line.mid(6));
        }
        return result;
    }
    bool has(const QString& report) const { return reports().contains(report); }
    // The last report that starts with prefix; empty before any.
    QString last(const QString& prefix) const
    {
        const QStringList all = reports();
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            if (it->startsWith(prefix))
                return *it;
        }
        return QString();
    }
    QProcess& process() { return m_process->process(); }
    QString output() const { return reports().join('\n'); }

private:
    std::unique_ptr<ChildProcess> m_process;
};

bool waitFor(Client& client, const std::function<bool()>& condition, const QString& what)
{
    if (QTest::qWaitFor(
            [&] {
                return condition() || !client.last(QStringLiteral("failed ")).isEmpty() ||
                       client.process().state() == QProcess::NotRunning;
            },
            kWaitMs) &&
        condition())
        return true;
    qWarning().noquote() << client.name << "never:" << what << "\n" << client.output();
    return false;
}

bool waitReport(Client& client, const QString& report)
{
    return waitFor(
        client, [&] { return client.has(report); }, report);
}

QJsonObject readJson(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

} // namespace

class tst_E2ESchedule : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void staffSeesTheCourseList();
    void fromLoginToEvaluation();

private:
    std::unique_ptr<Client> start(const QString& role, const QString& account);
    void screenshot(Client& client, const QString& name);
    void quit(Client& client);

    QTemporaryDir m_dir;
    QString m_data;
    QString m_live;
    QMap<QString, QString> m_passwords;
};

void tst_E2ESchedule::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(QStringLiteral(TOLVANE_SCREENSHOT_DIR)));
    // What the program finds beside itself: the presentation runtime and the ffmpeg tool. Each role has a
    // copy of its own, as its role file is named after the executable; deploy.json is shared.
    QVERIFY(QFile::link(QStringLiteral(TOLVANE_HTML_DIR), m_dir.filePath(QStringLiteral("html"))));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/ffmpeg"), m_dir.filePath(QStringLiteral("ffmpeg"))));
    m_data = m_dir.filePath(QStringLiteral("devcloud-data"));
    for (const QString& role : {QStringLiteral("teacher"), QStringLiteral("student"), QStringLiteral("staff")}) {
        const QString client = m_dir.filePath(QStringLiteral("tolvane-") + role);
        QVERIFY(QFile::copy(QStringLiteral(TOLVANE_E2E_CLIENT), client));
        QProcess up;
        up.setProcessChannelMode(QProcess::MergedChannels);
        up.start(QStringLiteral("bash"),
                 {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"), QStringLiteral("up"),
                  QStringLiteral(TOLVANE_DEVCLOUD_EXE), client, role, m_data});
        QVERIFY(up.waitForFinished(120000));
        const QString output = QString::fromUtf8(up.readAll());
        QVERIFY2(up.exitStatus() == QProcess::NormalExit && up.exitCode() == 0, qPrintable(output));
        QRegularExpressionMatchIterator accounts =
            QRegularExpression(QStringLiteral("^account: (\\S+) (\\S+)$"), QRegularExpression::MultilineOption)
                .globalMatch(output);
        while (accounts.hasNext()) {
            const QRegularExpressionMatch account = accounts.next();
            m_passwords.insert(account.captured(1), account.captured(2));
        }
        m_live = QRegularExpression(QStringLiteral("^live service: (\\S+)$"), QRegularExpression::MultilineOption)
                     .match(output)
                     .captured(1);
        QVERIFY2(!m_live.isEmpty(), qPrintable(output));
    }
    // The second student's picture is gone from the server: where she is a member, her default picture shows.
    QVERIFY(QFile::remove(m_data + QStringLiteral("/files/pictures/avatar-student-2.png")));
}

void tst_E2ESchedule::cleanupTestCase()
{
    QProcess::execute(QStringLiteral("bash"),
                      {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"), QStringLiteral("down"), m_data});
}

std::unique_ptr<Client> tst_E2ESchedule::start(const QString& role, const QString& account)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = m_dir.filePath(QStringLiteral("home-") + role);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/config");
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/data");
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + "/cache");
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), m_live);
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    const QStringList args{account, m_passwords.value(account),
                           QStringLiteral(TOLVANE_SCREENSHOT_DIR) + QLatin1Char('/')};
    return std::make_unique<Client>(
        role, std::make_unique<ChildProcess>(m_dir.filePath(QStringLiteral("tolvane-") + role), args, env));
}

void tst_E2ESchedule::screenshot(Client& client, const QString& name)
{
    client.send(QStringLiteral("shot ") + name);
    QVERIFY(waitReport(client, QStringLiteral("shot %1 ok").arg(name)));
    QVERIFY(QFileInfo(QStringLiteral(TOLVANE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")).size() > 0);
}

void tst_E2ESchedule::quit(Client& client)
{
    client.send(QStringLiteral("quit"));
    QVERIFY(waitFor(
        client, [&] { return client.process().state() == QProcess::NotRunning; }, QStringLiteral("exit")));
    QVERIFY2(client.process().exitStatus() == QProcess::NormalExit && client.process().exitCode() == 0,
             qPrintable(client.output()));
}

void tst_E2ESchedule::staffSeesTheCourseList()
{
    QVERIFY(m_passwords.contains(QStringLiteral("staff@tolvane.test")));
    std::unique_ptr<Client> staff = start(QStringLiteral("staff"), QStringLiteral("staff@tolvane.test"));
    QVERIFY(waitReport(*staff, QStringLiteral("main 3")));
    screenshot(*staff, QStringLiteral("main-staff"));
    quit(*staff);
}

void tst_E2ESchedule::fromLoginToEvaluation()
{
    std::unique_ptr<Client> teacher = start(QStringLiteral("teacher"), QStringLiteral("teacher@tolvane.test"));
    std::unique_ptr<Client> student = start(QStringLiteral("student"), QStringLiteral("student1@tolvane.test"));
    QVERIFY(waitReport(*teacher, QStringLiteral("main 0")));
    QVERIFY(waitReport(*student, QStringLiteral("main 1")));
    // The lesson that can be entered (the teacher, the first and the second student) shows its poster, the
    // downloaded pictures of the teacher and the first student, and the second student's default picture.
    for (Client* client : {teacher.get(), student.get()}) {
        client->send(QStringLiteral("pictures"));
        QVERIFY(waitFor(
            *client, [&] { return !client->last(QStringLiteral("pictures ")).isEmpty(); }, QStringLiteral("pictures")));
        QCOMPARE(client->last(QStringLiteral("pictures ")), QStringLiteral("pictures picture picture picture default"));
    }
    screenshot(*teacher, QStringLiteral("main-teacher"));
    screenshot(*student, QStringLiteral("main-student"));

    // The teacher fetches the courseware of the lesson that can be entered, and both enter that lesson.
    teacher->send(QStringLiteral("fetch"));
    QVERIFY(waitFor(
        *teacher, [&] { return !teacher->last(QStringLiteral("fetched ")).isEmpty(); }, QStringLiteral("fetched")));
    const QString lesson = teacher->last(QStringLiteral("lesson "));
    const int lessonId = lesson.section(QLatin1Char(' '), 1, 1).toInt();
    QVERIFY2(lessonId > 0, qPrintable(teacher->output()));
    teacher->send(QStringLiteral("enter"));
    QVERIFY(waitReport(*teacher, QStringLiteral("class")));
    teacher->send(QStringLiteral("open"));
    QVERIFY(waitFor(
        *teacher, [&] { return !teacher->last(QStringLiteral("page ")).isEmpty(); }, QStringLiteral("a page")));
    student->send(QStringLiteral("enter"));
    QVERIFY(waitReport(*student, QStringLiteral("class")));
    QCOMPARE(student->last(QStringLiteral("lesson ")), lesson);
    // Every turn goes somewhere the student has not been, so the student's page is only there by following.
    for (int turn = 0; turn < 2; ++turn) {
        const QString before = teacher->last(QStringLiteral("page "));
        teacher->send(QStringLiteral("next"));
        QVERIFY(waitFor(
            *teacher,
            [&] {
                const QString now = teacher->last(QStringLiteral("page "));
                return !now.isEmpty() && now != before;
            },
            QStringLiteral("a new page")));
        const QString place = teacher->last(QStringLiteral("page "));
        QVERIFY(waitFor(
            *student, [&] { return student->last(QStringLiteral("page ")) == place; }, place));
    }
    screenshot(*teacher, QStringLiteral("class-teacher"));
    screenshot(*student, QStringLiteral("class-student"));

    // Both leave by the classroom's Close and are back in their main window.
    for (Client* client : {student.get(), teacher.get()}) {
        client->send(QStringLiteral("leave"));
        QVERIFY(waitReport(*client, QStringLiteral("main-again")));
        // The question is asked in the user's language; either way it was asked and answered yes.
        QVERIFY2(!client->last(QStringLiteral("question ")).isEmpty(), qPrintable(client->output()));
    }

    // The teacher evaluates the student with the form of the lesson's type; devcloud keeps it.
    teacher->send(QStringLiteral("evaluate"));
    QVERIFY(waitFor(
        *teacher, [&] { return !teacher->last(QStringLiteral("evaluated ")).isEmpty(); }, QStringLiteral("evaluated")));
    const QStringList evaluated = teacher->last(QStringLiteral("evaluated ")).split(QLatin1Char(' '));
    QCOMPARE(evaluated.value(1).toInt(), lessonId);
    const int studentId = evaluated.value(2).toInt();
    const QString list = evaluated.value(3) == QLatin1String("regular") ? QStringLiteral("regularComments")
                                                                        : QStringLiteral("trialComments");
    bool stored = false;
    for (const QJsonValue& value : readJson(m_data + "/school-state.json").value(list).toArray()) {
        const QJsonObject record = value.toObject();
        stored = stored || (record.value(QStringLiteral("teacherLessonId")).toInt() == lessonId &&
                            record.value(QStringLiteral("stdId")).toInt() == studentId);
    }
    QVERIFY2(stored, qPrintable(list));
    screenshot(*teacher, QStringLiteral("main-teacher-after"));
    screenshot(*student, QStringLiteral("main-student-after"));
    quit(*student);
    quit(*teacher);
}

QTEST_GUILESS_MAIN(tst_E2ESchedule)
#include "tst_e2eschedule.moc"
