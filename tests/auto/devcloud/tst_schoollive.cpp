/*
 * Runs a school server and a live service in one process, signing with one shared secret, and
 * checks that credentials obtained from the school are accepted or refused by the live service's
 * signalling and media endpoints. initTestCase must run first: it starts the live service, gives
 * its token issuer to the school server, installs the school's roster as the live service's
 * membership check, and trusts the school's CA for HTTPS. post and login wrap the school's JSON
 * endpoints and return only the reply's data object, so a failed request shows up later as an
 * empty token or key. Each data-driven slot opens a fresh LiveTestClient, sends one request and
 * compares the single reply with the row's expectation.
 */
#include "LessonRoster.h"
#include "LiveErrorCodes.h"
#include "LiveService.h"
#include "LiveTestClient.h"
#include "SchoolData.h"
#include "SchoolFixture.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

using liveproto::Kind;

// The credentials the school issues, used on the live service of the same process (one secret),
// as the clients use them: the signalling token at login, the channel key at entry.
class tst_SchoolLive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void signalingLoginWithTheIssuedToken_data();
    void signalingLoginWithTheIssuedToken();
    void mediaJoinWithTheIssuedKey_data();
    void mediaJoinWithTheIssuedKey();
    void signalingChannelOfALessonAdmitsOnlyItsMembers_data() { lessonMembershipTable(); }
    void signalingChannelOfALessonAdmitsOnlyItsMembers();
    void mediaChannelOfALessonAdmitsOnlyItsMembers_data() { lessonMembershipTable(); }
    void mediaChannelOfALessonAdmitsOnlyItsMembers();

private:
    // Rows of a channel, a live uid and whether it is admitted, for both endpoints.
    void lessonMembershipTable();
    QJsonObject post(const QString& path, const QJsonObject& body, const QString& token);
    QString login(const QString& account, int role);

    QTemporaryDir m_dir;
    std::unique_ptr<LiveService> m_live;
    std::unique_ptr<SchoolServer> m_school;
    QNetworkAccessManager m_network;
    QSslConfiguration m_ssl;
};

// The order of setup matters: the school server is built from the live service's tokens, so the
// live service must exist first, and the membership check can only be installed once the school
// server exists.
void tst_SchoolLive::initTestCase()
{
    m_live = std::make_unique<LiveService>(QByteArrayLiteral("secret shared by the school and the live service"));
    QVERIFY(m_live->listen());
    m_school = std::make_unique<SchoolServer>(m_dir.path(), m_live->tokens());
    QString error;
    // On failure, start fills error, and QVERIFY2 prints that text.
    QVERIFY2(m_school->start(0, &error), qPrintable(error));
    // As devcloud wires them.
    m_live->setMembershipCheck(LessonRoster::checkOf(*m_school));
    m_ssl = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the trusted list, so requests trust the school's own CA for its
    // HTTPS certificate.
    m_ssl.setCaCertificates(QSslCertificate::fromPath(m_school->caFile()));
}

void tst_SchoolLive::cleanupTestCase()
{
    // Cached connections are dropped before the servers go away, and the school server is released
    // before the live service whose tokens it was given.
    m_network.clearConnectionCache();
    m_school.reset();
    m_live.reset();
}

// Sends body as compact JSON and returns the "data" member of the reply envelope. Any failure,
// such as a timeout, an empty body or invalid JSON, yields an empty object. An empty token sends
// no Auth-Token header, which is how login calls it.
QJsonObject tst_SchoolLive::post(const QString& path, const QJsonObject& body, const QString& token)
{
    QNetworkRequest request(QUrl(m_school->baseUrl() + path));
    request.setSslConfiguration(m_ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Auth-Token", token.toUtf8());
    QNetworkReply* reply = m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The wait result is not checked, so after a timeout whatever the reply has buffered is
    // parsed.
    finished.wait(SchoolFixture::waitMs);
    const QJsonObject envelope = QJsonDocument::fromJson(reply->readAll()).object();
    delete reply;
    return envelope.value(QStringLiteral("data")).toObject();
}

// Role 0 maps to teacher, 1 to student and any other value, such as the staff role 3, to employee.
// The password is sent as the MD5 of the account's secret, with the role's app key. It returns the
// session token, or an empty string if login failed.
QString tst_SchoolLive::login(const QString& account, int role)
{
    const QString userType = role == 0   ? QStringLiteral("teacher")
                             : role == 1 ? QStringLiteral("student")
                                         : QStringLiteral("employee");
    return post(QStringLiteral("auth/login.json"),
                {{QStringLiteral("account"), account},
                 {QStringLiteral("password"), SchoolFixture::md5(m_school->secrets().password(account))},
                 {QStringLiteral("appKey"), m_school->secrets().appKey(role)},
                 {QStringLiteral("userType"), userType}},
                QString())
        .value(QStringLiteral("token"))
        .toString();
}

void tst_SchoolLive::signalingLoginWithTheIssuedToken_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("uid");
    QTest::addColumn<int>("loginAs"); // the account the client logs in as; 0: its own uid
    QTest::addColumn<bool>("accepted");
    // The uids are the account id times eight plus the role digit, for example 1001 * 8 = 8008 for
    // the teacher and 3001 * 8 + 3 = 24011 for staff.
    QTest::newRow("teacher") << SchoolFixture::teacher << 0 << 1001 * 8 << 0 << true;
    QTest::newRow("staff") << SchoolFixture::staff << 3 << 3001 * 8 + 3 << 0 << true;
    // The student obtains a token for its own uid 16009 but presents it while logging in as 8008.
    // The token is bound to the account it was issued for, so the login is refused.
    QTest::newRow("student logging in as the teacher")
        << SchoolFixture::student1 << 1 << 2001 * 8 + 1 << 1001 * 8 << false;
}

void tst_SchoolLive::signalingLoginWithTheIssuedToken()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, uid);
    QFETCH(int, loginAs);
    QFETCH(bool, accepted);
    // The school signs a signalling token for the given uid, authorised by the session token from
    // login.
    const QString token =
        post(QStringLiteral("serve/agora/sign.json"), {{QStringLiteral("account"), uid}}, login(account, role))
            .value(QStringLiteral("token"))
            .toString();
    // An empty token here means the login or the signing request failed, not the live service.
    QVERIFY(!token.isEmpty());

    LiveTestClient client;
    QVERIFY(client.open(QUrl(m_live->url().toString() + QStringLiteral("/signaling"))));
    // The client takes the application id from the token's second field.
    client.send(Kind::SigLogin, {{QStringLiteral("appId"), token.section(QLatin1Char(':'), 1, 1)},
                                 {QStringLiteral("account"), QString::number(loginAs != 0 ? loginAs : uid)},
                                 {QStringLiteral("token"), token}});
    // take waits up to waitMs for a message of that kind. Comparing the kind catches a timeout
    // that returns some other message.
    const liveproto::LiveMessage result = client.take(Kind::SigLoginResult, SchoolFixture::waitMs);
    QCOMPARE(result.kind, Kind::SigLoginResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), accepted);
}

void tst_SchoolLive::mediaJoinWithTheIssuedKey_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("uid");
    QTest::addColumn<int>("channelOffset"); // 0: the lesson's channel; else another lesson's
    QTest::addColumn<bool>("accepted");
    QTest::newRow("teacher") << SchoolFixture::teacher << 0 << 1001 * 8 << 0 << true;
    QTest::newRow("student") << SchoolFixture::student2 << 1 << 2002 * 8 + 1 << 0 << true;
    // The key is issued for the first lesson but presented for the channel two ids further on, so
    // the channel named in the key does not match.
    QTest::newRow("key used for another lesson") << SchoolFixture::student1 << 1 << 2001 * 8 + 1 << 2 << false;
}

void tst_SchoolLive::mediaJoinWithTheIssuedKey()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, uid);
    QFETCH(int, channelOffset);
    QFETCH(bool, accepted);
    // The first lesson's id depends on the snapshot generation, so it is computed here rather than
    // hard-coded.
    const int lesson = SchoolSeed::tchLessonId(m_school->snapshot().generation, 1);
    const QJsonObject entry =
        post(QStringLiteral("course/lesson/agoraEnter.json"),
             {{QStringLiteral("id"), lesson}, {QStringLiteral("uid"), uid}}, login(account, role));
    const QString key = entry.value(QStringLiteral("channelKey")).toString();
    QVERIFY(!key.isEmpty());

    LiveTestClient client;
    QVERIFY(client.open(QUrl(m_live->url().toString() + QStringLiteral("/rtc"))));
    client.send(Kind::RtcJoin, {{QStringLiteral("appId"), key.section(QLatin1Char(':'), 1, 1)},
                                {QStringLiteral("channel"), QString::number(lesson + channelOffset)},
                                {QStringLiteral("key"), key},
                                {QStringLiteral("uid"), uid},
                                {QStringLiteral("audioMuted"), false},
                                {QStringLiteral("videoMuted"), false},
                                {QStringLiteral("rejoin"), false}});
    const liveproto::LiveMessage joined =
        client.take(accepted ? Kind::RtcJoined : Kind::RtcJoinRefused, SchoolFixture::waitMs);
    QCOMPARE(joined.kind, accepted ? Kind::RtcJoined : Kind::RtcJoinRefused);
    if (accepted)
        QCOMPARE(joined.body.value(QStringLiteral("uid")).toInt(), uid);
}

void tst_SchoolLive::lessonMembershipTable()
{
    // The first lesson: teacher 1001, students 2001 and 2002.
    const QString lesson = QString::number(SchoolSeed::tchLessonId(m_school->snapshot().generation, 1));
    QTest::addColumn<QString>("channel");
    QTest::addColumn<int>("uid");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("the lesson's teacher") << lesson << 1001 * 8 << true;
    QTest::newRow("a student of the lesson") << lesson << 2002 * 8 + 1 << true;
    QTest::newRow("staff") << lesson << 3001 * 8 + 3 << true;
    QTest::newRow("a student of another lesson") << lesson << 2003 * 8 + 1 << false;
    QTest::newRow("the teacher of another lesson") << lesson << 1002 * 8 << false;
    // A real student id with the staff role digit, 2001 * 8 + 3 = 16011, is refused. The role
    // digit must match the account's actual role.
    QTest::newRow("a student with the staff role in its uid") << lesson << 2001 * 8 + 3 << false;
    QTest::newRow("a teacher uid of a student's id") << lesson << 2001 * 8 << false;
    QTest::newRow("an account the school does not have") << lesson << 7777 * 8 + 1 << false;
    // Uid 0 is refused like an unknown account.
    QTest::newRow("uid 0") << lesson << 0 << false;
    // A channel that names no lesson admits even an outsider. The leading-zero row shows that the
    // lesson is matched by its exact string, so "0" plus the id counts as no lesson.
    QTest::newRow("a channel named after no lesson") << QStringLiteral("9001") << 2003 * 8 + 1 << true;
    QTest::newRow("the lesson's id with a leading zero") << "0" + lesson << 2003 * 8 + 1 << true;
}

namespace {

// Credentials the live service accepts: a token of the account's own, which any school account
// gets, and a channel key as an operator prints it or as one issued before the roster changed.
qint64 inAnHour()
{
    // Expiry is given in seconds since the epoch, one hour from now, so the minted credentials are
    // valid for the whole test.
    return QDateTime::currentSecsSinceEpoch() + 3600;
}

} // namespace

void tst_SchoolLive::signalingChannelOfALessonAdmitsOnlyItsMembers()
{
    QFETCH(QString, channel);
    QFETCH(int, uid);
    QFETCH(bool, admitted);
    // The token is minted directly from the live service's issuer, bypassing the school, so only
    // channel membership decides the outcome.
    const QString appId = m_school->liveAppId();
    const QString account = QString::number(uid);

    LiveTestClient signaling;
    QVERIFY(signaling.open(QUrl(m_live->url().toString() + QStringLiteral("/signaling"))));
    signaling.send(Kind::SigLogin,
                   {{QStringLiteral("appId"), appId},
                    {QStringLiteral("account"), account},
                    {QStringLiteral("token"), m_live->tokens().signalingToken(appId, account, inAnHour())}});
    // Login must succeed for every row. Only the channel join differs.
    QVERIFY(signaling.take(Kind::SigLoginResult, SchoolFixture::waitMs).body.value(QStringLiteral("ok")).toBool());
    signaling.send(Kind::SigChannelJoin, {{QStringLiteral("channel"), channel}});
    const liveproto::LiveMessage joinResult = signaling.take(Kind::SigChannelJoinResult, SchoolFixture::waitMs);
    QCOMPARE(joinResult.body.value(QStringLiteral("ok")).toBool(), admitted);
    if (!admitted)
        QCOMPARE(joinResult.body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::ChannelNotAMember);
}

void tst_SchoolLive::mediaChannelOfALessonAdmitsOnlyItsMembers()
{
    QFETCH(QString, channel);
    QFETCH(int, uid);
    QFETCH(bool, admitted);
    const QString appId = m_school->liveAppId();

    LiveTestClient media;
    QVERIFY(media.open(QUrl(m_live->url().toString() + QStringLiteral("/rtc"))));
    media.send(Kind::RtcJoin,
               {{QStringLiteral("appId"), appId},
                {QStringLiteral("channel"), channel},
                {QStringLiteral("key"), m_live->tokens().channelKey(appId, channel, quint32(uid), inAnHour())},
                {QStringLiteral("uid"), uid},
                {QStringLiteral("audioMuted"), false},
                {QStringLiteral("videoMuted"), false},
                {QStringLiteral("rejoin"), false}});
    const liveproto::LiveMessage joined =
        media.take(admitted ? Kind::RtcJoined : Kind::RtcJoinRefused, SchoolFixture::waitMs);
    QCOMPARE(joined.kind, admitted ? Kind::RtcJoined : Kind::RtcJoinRefused);
    if (!admitted)
        QCOMPARE(joined.body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::NotALessonMember);
}

// The GUI-less main still provides the event loop that the network replies, the signal spies and
// the test clients need.
QTEST_GUILESS_MAIN(tst_SchoolLive)
#include "tst_schoollive.moc"
