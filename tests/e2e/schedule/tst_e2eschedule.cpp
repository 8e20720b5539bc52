// From login to class through the main window: scripts/devcloud-up.sh sets the stage, then a teacher, a
// student and a staff member each log in through the login window of a client of their own; the
// teacher and the student see today's first lesson (which starts a few minutes after devcloud) and enter
// its class; the staff member sees the course list. Screenshots of each main window and of the class
// are kept under the build folder.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct DevcloudGuard
{
    QString dataDir;
    ~DevcloudGuard()
    {
        QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"),
                                                   QStringLiteral("down"), dataDir});
    }
};

} // namespace

class tst_E2ESchedule : public QObject
{
    Q_OBJECT
private slots:
    void fromLoginToClass_data();
    void fromLoginToClass();
};

void tst_E2ESchedule::fromLoginToClass_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QStringList>("screenshots");
    QTest::newRow("teacher") << "teacher" << "teacher@tolvane.test" << QStringList{"main-teacher", "class-0"};
    QTest::newRow("student") << "student" << "student1@tolvane.test" << QStringList{"main-student", "class-1"};
    QTest::newRow("staff") << "staff" << "staff@tolvane.test" << QStringList{"main-staff"};
}

void tst_E2ESchedule::fromLoginToClass()
{
    QFETCH(QString, role);
    QFETCH(QString, account);
    QFETCH(QStringList, screenshots);
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("tolvane"));
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_E2E_CLIENT), client));
    // What the program finds beside itself: the presentation runtime and the ffmpeg tool.
    QVERIFY(QFile::link(QStringLiteral(TOLVANE_HTML_DIR), dir.filePath(QStringLiteral("html"))));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin/ffmpeg"), dir.filePath(QStringLiteral("ffmpeg"))));
    const QString data = dir.filePath(QStringLiteral("devcloud-data"));
    DevcloudGuard guard{data};
    QProcess up;
    up.setProcessChannelMode(QProcess::MergedChannels);
    up.start(QStringLiteral("bash"), {QStringLiteral(TOLVANE_SOURCE_DIR "/scripts/devcloud-up.sh"), QStringLiteral("up"),
                                      QStringLiteral(TOLVANE_DEVCLOUD_EXE), client, role, data});
    QVERIFY(up.waitForFinished(120000));
    const QString upOutput = QString::fromUtf8(up.readAll());
    QVERIFY2(up.exitStatus() == QProcess::NormalExit && up.exitCode() == 0, qPrintable(upOutput));
    const QRegularExpressionMatch seed =
        QRegularExpression(QStringLiteral("^account: %1 (\\S+)$").arg(QRegularExpression::escape(account)),
                           QRegularExpression::MultilineOption)
            .match(upOutput);
    QVERIFY2(seed.hasMatch(), qPrintable(upOutput));
    const QString live =
        QRegularExpression(QStringLiteral("^live service: (\\S+)$"), QRegularExpression::MultilineOption)
            .match(upOutput)
            .captured(1);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath(QStringLiteral("home"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/config");
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/data");
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + "/cache");
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), live);
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    const QString shots = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
    QDir().mkpath(shots);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(client, {account, seed.captured(1), shots + QLatin1Char('/')});
    QVERIFY(program.waitForStarted());
    QVERIFY(program.waitForFinished(300000));
    const QByteArray output = program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0, output.constData());
    for (const QString& name : screenshots)
        QVERIFY2(QFileInfo(shots + QLatin1Char('/') + name + QStringLiteral(".png")).size() > 0, qPrintable(name));
}

QTEST_MAIN(tst_E2ESchedule)
#include "tst_e2eschedule.moc"
