#include <QVariant>
#include <QtTest>

// A payload of this suite's own, by a name another suite may also use.
struct Payload
{
    QString text;
    int number = 0;
};
Q_DECLARE_METATYPE(Payload)

class tst_GpVictim : public QObject
{
    Q_OBJECT
private slots:
    void environmentIsTheRunners()
    {
        QCOMPARE(qgetenv("TOLVANE_GROUP_PROBE"), QByteArray());
        QCOMPARE(qgetenv("TOLVANE_GROUP_PROBE_STARTUP"), QByteArray());
    }
    void payloadRoundTrip()
    {
        const QVariant variant = QVariant::fromValue(Payload{QStringLiteral("hello"), 5});
        QCOMPARE(variant.value<Payload>().text, QStringLiteral("hello"));
        QCOMPARE(variant.value<Payload>().number, 5);
    }
};

QTEST_GUILESS_MAIN(tst_GpVictim)
#include "tst_gpvictim.moc"
