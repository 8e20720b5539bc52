#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Starts its own program again, as suites do for a child process: through a link of another name, and by
// the file the process runs.
class tst_GpLink : public QObject
{
    Q_OBJECT
private slots:
    void startsItselfAgain_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("through a link of another name") << true;
        QTest::newRow("by the file the process runs") << false;
    }
    void startsItselfAgain()
    {
        QFETCH(bool, throughLink);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString program = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        if (throughLink) {
            const QString link = dir.filePath(QStringLiteral("other-name"));
            QVERIFY(QFile::link(QCoreApplication::arguments().first(), link));
            program = link;
        }
        QProcess child;
        child.start(program, {QStringLiteral("-functions")});
        // Listing the functions takes well under a second; the bound is for a loaded sanitizer run.
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(out.contains("startsItselfAgain()"), out.constData());
    }
};

QTEST_GUILESS_MAIN(tst_GpLink)
#include "tst_gplink.moc"
