/*
 * Changes process state before any test runs. During static initialisation it registers a metatype
 * and sets one environment variable. A startup function sets a second variable when the
 * application object is made. The test checks the first two.
 */
#include <QVariant>
#include <QtTest>

// File-scope set-up with side effects, as a suite alone may do.
struct Payload
{
    int number = 0;
    QString text;
};
Q_DECLARE_METATYPE(Payload)

static const int payloadType = qRegisterMetaType<Payload>();
static const bool quietLogs = qputenv("TOLVANE_GROUP_PROBE", "set by tst_gpenv");

static void markStartup()
{
    qputenv("TOLVANE_GROUP_PROBE_STARTUP", "ran tst_gpenv's startup function");
}
// Runs markStartup when the application object is constructed, which is after the statics above.
Q_COREAPP_STARTUP_FUNCTION(markStartup)

class tst_GpEnv : public QObject
{
    Q_OBJECT
private slots:
    void setUp()
    {
        QVERIFY(quietLogs);
        QVERIFY(payloadType > 0);
        QCOMPARE(qgetenv("TOLVANE_GROUP_PROBE"), QByteArray("set by tst_gpenv"));
    }
};

QTEST_GUILESS_MAIN(tst_GpEnv)
#include "tst_gpenv.moc"
