#include "KLKeychainPasswordStore.h"

#include <QtTest>

// The keyring store on a machine without a keyring (no session bus, as in CI): it must answer, say
// so, and keep nothing anywhere else - QtKeychain's plain-text fallback would answer Ok.
class tst_KLKeychainPasswordStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void withoutKeyringNothingIsStored();
    void withoutKeyringTheCheckSaysSo();
};

void tst_KLKeychainPasswordStore::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TolvaneTest"));
    QCoreApplication::setApplicationName(QStringLiteral("Student"));
    QCOMPARE(KLKeychainPasswordStore::serviceName(), QStringLiteral("Tolvane/TolvaneTest/Student"));
}

void tst_KLKeychainPasswordStore::withoutKeyringNothingIsStored()
{
    KLKeychainPasswordStore store;
    QObject context;

    bool written = false;
    KLPasswordStore::Result writeResult = KLPasswordStore::Result::Ok;
    store.writePassword(QStringLiteral("ann"), QStringLiteral("pw1"), &context, [&](KLPasswordStore::Result result) {
        written = true;
        writeResult = result;
    });
    QVERIFY(!written); // answers come later, never inside the call
    QTRY_VERIFY_WITH_TIMEOUT(written, 30000);
    QCOMPARE(writeResult, KLPasswordStore::Result::Unavailable);

    bool read = false;
    KLPasswordStore::Result readResult = KLPasswordStore::Result::Ok;
    QString password = QStringLiteral("untouched");
    store.readPassword(QStringLiteral("ann"), &context, [&](KLPasswordStore::Result result, const QString& value) {
        read = true;
        readResult = result;
        password = value;
    });
    QTRY_VERIFY_WITH_TIMEOUT(read, 30000);
    QVERIFY(readResult != KLPasswordStore::Result::Ok);
    QVERIFY(password.isEmpty());
}

void tst_KLKeychainPasswordStore::withoutKeyringTheCheckSaysSo()
{
    KLKeychainPasswordStore store;
    QObject context;
    bool answered = false;
    KLPasswordStore::Result result = KLPasswordStore::Result::Ok;
    store.checkAvailable(&context, [&](KLPasswordStore::Result answer) {
        answered = true;
        result = answer;
    });
    QVERIFY(!answered);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
    QCOMPARE(result, KLPasswordStore::Result::Unavailable);
}

int main(int argc, char** argv)
{
    // No session bus at all, whatever the machine running the suite has.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    QCoreApplication app(argc, argv);
    tst_KLKeychainPasswordStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klkeychainpasswordstore.moc"
