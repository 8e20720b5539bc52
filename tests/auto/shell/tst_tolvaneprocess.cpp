#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The program itself, started as it is installed: the role file beside a copy of the executable
// decides the edition and so the data folders, and a termination request closes it like its close
// button does ("CLOSE_APP"), with exit status 0.
class tst_TolvaneProcess : public QObject
{
    Q_OBJECT

private slots:
    void editionAndClose_data();
    void editionAndClose();
};

void tst_TolvaneProcess::editionAndClose_data()
{
    QTest::addColumn<QByteArray>("roleFile"); // empty: no role file at all
    QTest::addColumn<QString>("logFolder");   // below the data home, up to the hour
    QTest::addColumn<QString>("roleWarning"); // after "role file <path>: ", empty for none

    const QString noEdition = R"("appMode" must be 1 (teacher), 2 (student) or 3 (staff))";
    QTest::newRow("teacher") << QByteArray(R"({"appMode":"1","organization":"Acme","url":"http://127.0.0.1:9/"})")
                             << "Acme/Teacher/log/Teacher-3.4.3-"
                             << "";
    QTest::newRow("student, appMode a number")
        << QByteArray(R"({"appMode":2,"organization":"Acme","url":"http://127.0.0.1:9/"})")
        << "Acme/Student/log/Student-3.4.3-"
        << "";
    QTest::newRow("employee") << QByteArray(R"({"appMode":"3","organization":"Acme","url":"http://127.0.0.1:9/"})")
                              << "Acme/employee/log/employee-3.4.3-"
                              << "";
    QTest::newRow("unknown appMode") << QByteArray(R"({"appMode":"teacher","organization":"Acme"})")
                                     << "Acme/tolvane/log/tolvane-3.4.3-" << noEdition;
    QTest::newRow("no url") << QByteArray(R"({"appMode":"2","organization":"Acme"})")
                            << "Acme/Student/log/Student-3.4.3-"
                            << R"("url" (the school API's address) is missing)";
    QTest::newRow("no role file") << QByteArray() << "tolvane/log/tolvane-3.4.3-"
                                  << "no such file";
    QTest::newRow("role file cut off") << QByteArray(R"({"appMode":"2",)") << "tolvane/log/tolvane-3.4.3-"
                                       << "not valid JSON (unterminated object) at byte 15";
}

void tst_TolvaneProcess::editionAndClose()
{
    QFETCH(QByteArray, roleFile);
    QFETCH(QString, logFolder);
    QFETCH(QString, roleWarning);

    QTemporaryDir dir;
    const QString exe = dir.filePath("tolvane");
    QVERIFY(QFile::copy(QStringLiteral(TOLVANE_EXE), exe));
    if (!roleFile.isEmpty()) {
        QFile file(exe + ".json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(roleFile);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = dir.filePath("home");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(exe, QStringList());
    QVERIFY(program.waitForStarted());

    QByteArray output;
    QVERIFY(QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("login window shown") || program.state() == QProcess::NotRunning;
        },
        60000));
    QVERIFY2(output.contains("login window shown"), output.constData());

    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    output += program.readAll();
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QCOMPARE(program.exitCode(), 0);

    // This run's log, in the data folder the edition decides.
    QString appLog;
    QDirIterator logs(home + "/data", {"app.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        if (path.startsWith(home + "/data/" + logFolder))
            appLog = path;
    }
    QVERIFY2(!appLog.isEmpty(), qPrintable("no app.log under " + logFolder));
    QFile log(appLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("login window shown"));
    const QByteArray warning = QStringLiteral("role file %1.json: ").arg(exe).toUtf8();
    if (roleWarning.isEmpty())
        QVERIFY2(!text.contains(warning), text.constData());
    else
        QVERIFY2(text.contains(warning + roleWarning.toUtf8() + "\n"), text.constData());
    // No deploy.json beside this copy: the log names the file and the fault.
    QVERIFY2(text.contains(QStringLiteral("deployment configuration deploy.json: no such file (%1/deploy.json)\n")
                               .arg(dir.path())
                               .toUtf8()),
             text.constData());
}

QTEST_GUILESS_MAIN(tst_TolvaneProcess)
#include "tst_tolvaneprocess.moc"
