/*
 * Tests how LiveTokens signs and checks two kinds of credential: signaling tokens bound to an app
 * id and an account, and channel keys bound to an app id, a channel and a uid. form() pins the
 * token's text as four colon-separated fields. check() is table-driven: each row of check_data
 * names which checker to call, the identity claimed, the clock in seconds and whether the
 * credential must be accepted. The rows cover a wrong identity, the expiry boundary, tampered or
 * rewritten fields, one kind used as the other, and malformed text. The last two tests cover which
 * app ids can be signed, and that a credential only checks under the secret that signed it.
 */
#include "LiveTokens.h"

#include <QTest>

namespace {

const QByteArray kSecret("test secret of the live service");
constexpr qint64 kNow = 1700000000;
// One hour after kNow; the rows at kExpires - 1 (accepted) and at kExpires (refused) show that the
// expiry second itself is already too late.
constexpr qint64 kExpires = kNow + 3600;

// Picks which checker check() calls; it is stored in the table as an int and cast back there.
enum class What
{
    Signaling,
    Channel
};

// Flips one hex digit of the MAC, keeping the form intact.
QString tamperedMac(QString credential)
{
    // The MAC is the last field, so changing the last character alters it. A '0' becomes '1' and
    // anything else becomes '0', so the character always changes and stays a hex digit, and the
    // refusal comes from the MAC rather than from the format.
    const int last = credential.size() - 1;
    credential[last] = credential.at(last) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    return credential;
}

} // namespace

class tst_LiveTokens : public QObject
{
    Q_OBJECT
private slots:
    void form();
    void check_data();
    void check();
    void appIdIsLettersAndDigits_data();
    void appIdIsLettersAndDigits();
    void signingDependsOnTheSecret();
};

void tst_LiveTokens::form()
{
    const LiveTokens tokens(kSecret);
    const QString token = tokens.signalingToken(QStringLiteral("App01"), QStringLiteral("1001"), kExpires);
    const QStringList parts = token.split(QLatin1Char(':'));
    QCOMPARE(parts.size(), 4);
    QCOMPARE(parts.at(0), QStringLiteral("1"));
    QCOMPARE(parts.at(1), QStringLiteral("App01"));
    QCOMPARE(parts.at(2), QString::number(kExpires));
    // 64 characters, and decoding them from hex yields bytes; the isEmpty check does not prove
    // that every character is a hex digit.
    QCOMPARE(parts.at(3).size(), 64);
    QVERIFY(!QByteArray::fromHex(parts.at(3).toLatin1()).isEmpty());
}

void tst_LiveTokens::check_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("credential");
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("name"); // account or channel
    // Only the channel-key rows use the uid; the signaling rows pass 0.
    QTest::addColumn<quint32>("uid");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("accepted");

    // Every row's credential comes from this secret, and check() builds its checker from the same
    // secret, so only the row's own data decides the verdict.
    const LiveTokens tokens(kSecret);
    const QString token = tokens.signalingToken(QStringLiteral("app1"), QStringLiteral("1001"), kExpires);
    const QString key = tokens.channelKey(QStringLiteral("app1"), QStringLiteral("room-7"), 1001, kExpires);
    const int sig = int(What::Signaling);
    const int rtc = int(What::Channel);

    QTest::newRow("token good") << sig << token << "app1"
                                << "1001" << 0u << kNow << true;
    QTest::newRow("token wrong app") << sig << token << "app2"
                                     << "1001" << 0u << kNow << false;
    QTest::newRow("token wrong account") << sig << token << "app1"
                                         << "1002" << 0u << kNow << false;
    // "100" is a prefix of the signed account "1001", so the account must match as a whole field.
    QTest::newRow("token account prefix") << sig << token << "app1"
                                          << "100" << 0u << kNow << false;
    QTest::newRow("token one second before expiry") << sig << token << "app1"
                                                    << "1001" << 0u << kExpires - 1 << true;
    QTest::newRow("token at expiry") << sig << token << "app1"
                                     << "1001" << 0u << kExpires << false;
    QTest::newRow("token tampered mac") << sig << tamperedMac(token) << "app1"
                                        << "1001" << 0u << kNow << false;
    // The expiry is rewritten to a later one without re-signing, and the check is made after the
    // real expiry, so only the MAC can refuse it.
    QTest::newRow("token later expiry written in")
        << sig << QString(token).replace(QString::number(kExpires), QString::number(kExpires + 3600)) << "app1"
        << "1001" << 0u << kExpires + 10 << false;
    // The expiry has the same numeric value but is spelled differently, and it must still be
    // refused.
    QTest::newRow("token expiry with leading zero")
        << sig << QString(token).replace(QString::number(kExpires), QLatin1Char('0') + QString::number(kExpires))
        << "app1"
        << "1001" << 0u << kNow << false;
    // Only the MAC is upper-cased, so the same digits in the other case are refused.
    QTest::newRow("token upper-case mac") << sig
                                          << token.left(token.lastIndexOf(QLatin1Char(':')) + 1) +
                                                 token.mid(token.lastIndexOf(QLatin1Char(':')) + 1).toUpper()
                                          << "app1"
                                          << "1001" << 0u << kNow << false;
    // The key is signed for the same app, yet it does not pass as a token: the two kinds are not
    // interchangeable.
    QTest::newRow("channel key used as token") << sig << key << "app1"
                                               << "1001" << 0u << kNow << false;

    QTest::newRow("key good") << rtc << key << "app1"
                              << "room-7" << 1001u << kNow << true;
    QTest::newRow("key wrong app") << rtc << key << "app2"
                                   << "room-7" << 1001u << kNow << false;
    QTest::newRow("key wrong channel") << rtc << key << "app1"
                                       << "room-8" << 1001u << kNow << false;
    QTest::newRow("key wrong uid") << rtc << key << "app1"
                                   << "room-7" << 1002u << kNow << false;
    QTest::newRow("key expired") << rtc << key << "app1"
                                 << "room-7" << 1001u << kExpires + 1 << false;
    QTest::newRow("key tampered mac") << rtc << tamperedMac(key) << "app1"
                                      << "room-7" << 1001u << kNow << false;
    QTest::newRow("token used as key") << rtc << token << "app1"
                                       << "room-7" << 1001u << kNow << false;

    QTest::newRow("malformed empty") << rtc << QString() << "app1"
                                     << "room-7" << 1001u << kNow << false;
    QTest::newRow("malformed three fields") << rtc << key.section(QLatin1Char(':'), 0, 2) << "app1"
                                            << "room-7" << 1001u << kNow << false;
    QTest::newRow("malformed five fields") << rtc << key + QStringLiteral(":00") << "app1"
                                           << "room-7" << 1001u << kNow << false;
    // The leading "1" is the version field; changing it to "2" must be refused.
    QTest::newRow("malformed version 2") << rtc << QLatin1Char('2') + key.mid(1) << "app1"
                                         << "room-7" << 1001u << kNow << false;
    QTest::newRow("malformed expiry not a number")
        << rtc << QString(key).replace(QString::number(kExpires), QStringLiteral("never")) << "app1"
        << "room-7" << 1001u << kNow << false;
    QTest::newRow("malformed negative expiry")
        << rtc << QString(key).replace(QString::number(kExpires), QStringLiteral("-1")) << "app1"
        << "room-7" << 1001u << kNow << false;
    // The last MAC character is replaced by a character outside Latin-1, which keeps the length at
    // 64.
    QTest::newRow("malformed non-latin mac") << rtc << key.left(key.size() - 1) + QChar(0x4e2d) << "app1"
                                             << "room-7" << 1001u << kNow << false;
}

void tst_LiveTokens::check()
{
    QFETCH(int, what);
    QFETCH(QString, credential);
    QFETCH(QString, appId);
    QFETCH(QString, name);
    QFETCH(quint32, uid);
    QFETCH(qint64, now);
    QFETCH(bool, accepted);

    const LiveTokens tokens(kSecret);
    // The other checker also takes the uid, which the signaling check does not use.
    if (What(what) == What::Signaling)
        QCOMPARE(tokens.checkSignalingToken(credential, appId, name, now), accepted);
    else
        QCOMPARE(tokens.checkChannelKey(credential, appId, name, uid, now), accepted);
}

void tst_LiveTokens::appIdIsLettersAndDigits_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters and digits") << "abcXYZ019" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("colon") << "ab:c" << false;
    QTest::newRow("line break") << "ab\nc" << false;
    QTest::newRow("dash") << "ab-c" << false;
    QTest::newRow("non-latin letter") << QString(QChar(0x00e9)) << false;
}

// An invalid app id makes signalingToken return an empty string, and checking that empty string
// fails. A valid app id round-trips, so the token's emptiness and the check's verdict both follow
// the valid flag.
void tst_LiveTokens::appIdIsLettersAndDigits()
{
    QFETCH(QString, appId);
    QFETCH(bool, valid);
    const LiveTokens tokens(kSecret);
    QCOMPARE(LiveTokens::isValidAppId(appId), valid);
    const QString token = tokens.signalingToken(appId, QStringLiteral("1001"), kExpires);
    QCOMPARE(token.isEmpty(), !valid);
    QCOMPARE(tokens.checkSignalingToken(token, appId, QStringLiteral("1001"), kNow), valid);
}

// A key made under another secret is refused by ours but accepted by its signer, so the refusal
// comes from the secret and not from the key's form.
void tst_LiveTokens::signingDependsOnTheSecret()
{
    const LiveTokens ours(kSecret);
    const LiveTokens theirs(QByteArray("another secret"));
    const QString key = theirs.channelKey(QStringLiteral("app1"), QStringLiteral("room"), 5, kExpires);
    QVERIFY(!ours.checkChannelKey(key, QStringLiteral("app1"), QStringLiteral("room"), 5, kNow));
    QVERIFY(theirs.checkChannelKey(key, QStringLiteral("app1"), QStringLiteral("room"), 5, kNow));
}

QTEST_GUILESS_MAIN(tst_LiveTokens)
#include "tst_livetokens.moc"
