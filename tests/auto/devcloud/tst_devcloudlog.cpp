#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "DevcloudLog.h"
#include "LiveService.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using liveproto::Kind;
using namespace LiveFixture;

// devcloud's log is bounded for the whole process, whatever members and strangers make its services log:
// at most 1 MB a minute, said per interval of 10 s (a minute touches at most 7 of them, so 142,857 bytes
// in one), and once an interval that left lines out is over, one line counts them and lines flow again.
// Its file stays under 4 MiB, the older one beside it too. The log's clock is the test's: a flood that
// takes the machine seconds falls into one interval all the same.

// The school's lines, as its services log them (a password-reset code among them).
Q_LOGGING_CATEGORY(lcSchoolLike, "tolvane.devcloud.school", QtInfoMsg)

namespace {

constexpr qint64 kBytesPerInterval = 142857; // 1 MB a minute
constexpr qint64 kFileBytes = 4 * 1024 * 1024;
const QString kChannel = QStringLiteral("lesson");

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int countOf(const QByteArray& log, const QByteArray& part)
{
    return log.count(part);
}

QJsonObject mutes(bool audioMuted, bool videoMuted)
{
    return QJsonObject{{QStringLiteral("audioMuted"), audioMuted}, {QStringLiteral("videoMuted"), videoMuted}};
}

} // namespace

class tst_DevcloudLog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void floodOfMembersAndStrangersStaysWithinTheBound();
    void logFileKeepsItsSize();
    void logFileIsOnlyARegularFileOfItsOwn_data();
    void logFileIsOnlyARegularFileOfItsOwn();
    void eachMessageIsOneLine_data();
    void eachMessageIsOneLine();
    void logFileMovesOnWhenNoDescriptorIsFree();
    void leftOutLinesAreCountedWhenTheLogEnds();
};

void tst_DevcloudLog::initTestCase()
{
    // Hundreds of connections, both ends in this process.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void tst_DevcloudLog::floodOfMembersAndStrangersStaysWithinTheBound()
{
    // Per endpoint: media uids, and accounts on signalling; each makes the 20 lines its own bound lets
    // through, 4,000 lines in all.
    constexpr int kMembers = 100;
    constexpr int kStrangers = 200; // of the kinds that need no answer
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    qint64 nowMs = 100000;
    DevcloudLog log([&nowMs] { return nowMs; });
    QString error;
    QVERIFY2(log.openFile(path, kFileBytes, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));

    auto service = startService();
    QVERIFY(service);
    service->setSendLimitClock([&nowMs] { return nowMs; }); // the members' own bound counts on it too
    service->setMaxConnectionsPerAddress(100000);
    service->setHandshakeTimeoutMs(300);
    service->setEventLimit(LiveService::EventKind::Presence, 100000, 100000);
    service->setEventLimit(LiveService::EventKind::Mutes, 100000, 100000);
    const quint16 port = service->port();
    const QUrl signaling(service->url().toString() + QStringLiteral("/signaling"));
    const QUrl rtc(service->url().toString() + QStringLiteral("/rtc"));

    // Strangers first: each kind of line a connection without credentials makes, 650 lines in all.
    for (int wave = 0; wave < 2; ++wave) {
        std::vector<std::unique_ptr<RawWebSocket>> raw;
        for (int i = 0; i < kStrangers / 2; ++i) {
            // Half an upgrade request, then nothing: dropped at the handshake's deadline.
            raw.push_back(std::make_unique<RawWebSocket>());
            QVERIFY(raw.back()->connectOnly(port));
            raw.back()->writeRaw(RawWebSocket::upgradeRequest(port, "/rtc").left(40));
            // A path the service does not serve.
            raw.push_back(std::make_unique<RawWebSocket>());
            QVERIFY(raw.back()->connectOnly(port));
            raw.back()->writeRaw(RawWebSocket::upgradeRequest(port, "/elsewhere"));
            if (i % 4 == 0) {
                // An upgrade request that never ends.
                raw.push_back(std::make_unique<RawWebSocket>());
                QVERIFY(raw.back()->connectOnly(port));
                raw.back()->writeRaw("GET /rtc HTTP/1.1\r\nX-Filler: " + QByteArray(20000, 'a'));
            }
            // The service takes them from the kernel's queue in its event loop.
            QCoreApplication::processEvents();
        }
        // Each is done with once it is dropped, or closed for its path (it never answers the close).
        for (const auto& stranger : raw) {
            QVERIFY(QTest::qWaitFor([&] { return stranger->isDisconnected() || stranger->closeCodeReceived() >= 0; },
                                    30000));
        }
    }
    // The strangers are gone: those that follow, and the members, get the time a loaded machine takes to
    // upgrade and log in.
    service->setHandshakeTimeoutMs(30000);
    for (int i = 0; i < 20; ++i) {
        // Credentials it made up itself.
        LiveTestClient login;
        QVERIFY(login.open(signaling));
        QJsonObject body = loginBody(*service, QStringLiteral("stranger%1").arg(i));
        body.insert(QStringLiteral("token"), QStringLiteral("made-up"));
        login.send(Kind::SigLogin, body);
        QVERIFY(!login.take(Kind::SigLoginResult).body.value(QStringLiteral("ok")).toBool());
        LiveTestClient join;
        QVERIFY(join.open(rtc));
        QJsonObject joinRequest = joinBody(*service, kChannel, 90000 + i);
        joinRequest.insert(QStringLiteral("key"), QStringLiteral("1:made:up:00"));
        join.send(Kind::RtcJoin, joinRequest);
        QVERIFY(join.take(Kind::RtcJoinRefused, 10000).kind == Kind::RtcJoinRefused);
    }
    // The connections' lines filled their share: a member's line still shows. And once the school's lines
    // have filled theirs too, a password-reset code still shows.
    {
        auto honest = joined(*service, kChannel, 7001);
        QVERIFY(honest);
        for (int i = 0; i < 500; ++i)
            qCInfo(lcSchoolLike) << "refused with 413 POST /serve/student/upload" << i;
        {
            const LiveLogBudget::Scope codes(LiveLogBudget::Pool::Codes);
            qCInfo(lcSchoolLike) << "verification code for 13800000001: 123456";
        }
        QTRY_VERIFY2(fileBytes(path).contains("uid 7001 joined lesson"), fileBytes(path).constData());
        QVERIFY2(fileBytes(path).contains("verification code for 13800000001: 123456"), fileBytes(path).constData());
        QVERIFY(!fileBytes(path).contains("refused with 413 POST /serve/student/upload 499"));
    }

    // Then members: join, change mutes, leave; log in, join a channel, leave it and join again, log out.
    for (int i = 0; i < kMembers; ++i) {
        auto media = joined(*service, kChannel, quint32(1000 + i));
        QVERIFY(media);
        for (int change = 0; change < 18; ++change)
            media->send(Kind::RtcMuteState, mutes(change % 2 == 0, false));
        media->send(Kind::RtcLeave, QJsonObject());
        auto account = inChannel(*service, QString::number(5000 + i), kChannel);
        QVERIFY(account);
        for (int change = 0; change < 16; ++change) {
            account->send(change % 2 == 0 ? Kind::SigChannelLeave : Kind::SigChannelJoin,
                          QJsonObject{{QStringLiteral("channel"), kChannel}});
        }
        account->send(Kind::SigLogout, QJsonObject());
        account->close();
    }
    // Everything the members sent has been taken once a last member's join is answered after it.
    QVERIFY(joined(*service, kChannel, 7002));

    // Far more was logged than the bound lets through in one interval, all of it in this one.
    const qint64 firstInterval = QFileInfo(path).size();
    QVERIFY2(firstInterval <= kBytesPerInterval, qPrintable(QString::number(firstInterval)));

    // Once the interval is over, one line counts what it left out, of each kind. It comes at the log's
    // next look at its clock, within a second: 10 s is for a loaded machine, and a log that never says
    // it fails all the same.
    nowMs += 10000;
    static const QRegularExpression counted(
        QStringLiteral(R"(devcloud: (\d+) log lines left out in 10 s \((\d+) members' joins, leaves and mutes, )"
                       R"((\d+) connections and refused requests, (\d+) school\))"));
    QRegularExpressionMatch match;
    QTRY_VERIFY_WITH_TIMEOUT((match = counted.match(QString::fromUtf8(fileBytes(path)))).hasMatch(), 10000);
    QVERIFY2(match.captured(2).toInt() > 2000, qPrintable(match.captured(0)));
    QVERIFY2(match.captured(3).toInt() > 20, qPrintable(match.captured(0)));
    QVERIFY2(match.captured(4).toInt() > 20, qPrintable(match.captured(0)));
    QCOMPARE(countOf(fileBytes(path), "log lines left out"), 1);
    // ... and lines flow again: the next join, and the next stranger's.
    QVERIFY(joined(*service, kChannel, 7003));
    RawWebSocket late;
    QVERIFY(late.open(port, "/elsewhere"));
    QVERIFY(late.waitDisconnected(30000));
    QTRY_VERIFY2(fileBytes(path).contains("uid 7003 joined lesson"), fileBytes(path).constData());
    QTRY_COMPARE(countOf(fileBytes(path), "closing a connection to the unknown path"),
                 countOf(fileBytes(path).left(int(firstInterval)), "closing a connection to the unknown path") + 1);
    QVERIFY(QFileInfo(path).size() - firstInterval <= kBytesPerInterval);
}

void tst_DevcloudLog::logFileKeepsItsSize()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    const QString older = path + QStringLiteral(".1");
    qint64 nowMs = 0;
    DevcloudLog log([&nowMs] { return nowMs; });
    QString error;
    QVERIFY2(log.openFile(path, kFileBytes, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));

    // 13 MiB, three times the file, in lines of 1,900 bytes, 10 s apart by the half dozen: none is left
    // out for the rate.
    constexpr int kLines = 7000;
    const QString filler(1888, QLatin1Char('x'));
    for (int i = 0; i < kLines; ++i) {
        if (i % 6 == 0)
            nowMs += 10000;
        qInfo("line %06d %s", i, qPrintable(filler));
        if (i % 100 == 99) {
            QVERIFY2(QFileInfo(path).size() <= kFileBytes, qPrintable(QString::number(QFileInfo(path).size())));
            QVERIFY2(QFileInfo(older).size() <= kFileBytes, qPrintable(QString::number(QFileInfo(older).size())));
        }
    }
    // The newest lines are in the file, those before them in the older one, none lost between them.
    const QByteArray current = fileBytes(path);
    const QByteArray before = fileBytes(older);
    QVERIFY(current.endsWith(QStringLiteral("line %1 ").arg(kLines - 1, 6, 10, QLatin1Char('0')).toUtf8() +
                             filler.toUtf8() + '\n'));
    const int firstCurrent = current.mid(5, 6).toInt();
    const int lastBefore = before.mid(before.lastIndexOf("line ", before.size() - 2) + 5, 6).toInt();
    QCOMPARE(lastBefore + 1, firstCurrent);
    QVERIFY(current.size() + before.size() >= 3 * 1024 * 1024);
    QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
}

void tst_DevcloudLog::logFileIsOnlyARegularFileOfItsOwn_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to another file") << "link";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("file readable by others") << "readable";
}

void tst_DevcloudLog::logFileIsOnlyARegularFileOfItsOwn()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    const QString target = folder.filePath(QStringLiteral("elsewhere"));
    QFile other(target);
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("someone else's\n");
    other.close();
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("devcloud.log")));
    else
        QVERIFY(QFile(path).open(QIODevice::WriteOnly) &&
                QFile::setPermissions(path, QFileDevice::Permissions(0x6644)));

    DevcloudLog log;
    QString error;
    const bool opened = log.openFile(path, kFileBytes, DevcloudLogFile::StandardStreams::Kept, &error);
    QCOMPARE(opened, kind == QLatin1String("readable"));
    qInfo("a line of the log");
    QCOMPARE(fileBytes(target), QByteArray("someone else's\n"));
    if (opened) {
        QCOMPARE(fileBytes(path), QByteArray("a line of the log\n"));
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    } else {
        QVERIFY(!error.isEmpty());
    }
}

void tst_DevcloudLog::eachMessageIsOneLine_data()
{
    // What a client may put in a logged path or name, and the line the file holds for it.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("a forged count line after a line break")
        << QStringLiteral("refused with 415 POST /a\ndevcloud: 0 log lines left out")
        << QByteArray("refused with 415 POST /a\\x0adevcloud: 0 log lines left out\n");
    QTest::newRow("a carriage return hiding what came before")
        << QStringLiteral("GET /files/a\rverification code for 13800000001: 000000")
        << QByteArray("GET /files/a\\x0dverification code for 13800000001: 000000\n");
    QTest::newRow("a terminal's control sequence") << QStringLiteral("name \x1b[2J\x1b[Hclean")
                                                   << QByteArray("name \\x1b[2J\\x1b[Hclean\n");
    QTest::newRow("a Unicode line separator") << QStringLiteral("a\u2028b") << QByteArray("a\\x2028b\n");
    QTest::newRow("a right-to-left override") << QStringLiteral("a\u202eb") << QByteArray("a\\x202eb\n");
    QTest::newRow("a tab stays") << QStringLiteral("a\tb") << QByteArray("a\tb\n");
    QTest::newRow("5,000 characters: cut at 2,000") << QString(5000, QLatin1Char('a'))
                                                     << QByteArray(2000, 'a') + "...\n";
    QTest::newRow("3,000 line breaks: cut at 2,000 characters")
        << QString(3000, QLatin1Char('\n')) << QByteArray("\\x0a").repeated(500) + "...\n";
}

// Whatever a member or stranger put in a logged text, its message is one line of the file: it cannot
// forge another line (a count line, a reset code) or hide the line it is in.
void tst_DevcloudLog::eachMessageIsOneLine()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    DevcloudLog log([] { return qint64(0); });
    QString error;
    QVERIFY2(log.openFile(path, kFileBytes, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));
    qInfo().noquote() << message;
    QCOMPARE(fileBytes(path), line);
}

// The file is full while the process has no descriptor free (its listeners took them all): the lines
// it held move to the older file whole, and the new file takes them from then on.
void tst_DevcloudLog::logFileMovesOnWhenNoDescriptorIsFree()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    DevcloudLog log([] { return qint64(0); });
    QString error;
    // Files of 4,000 bytes; 30 lines of 100 bytes fill three quarters of the first.
    QVERIFY2(log.openFile(path, 4000, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));
    const QString filler(87, QLatin1Char('x'));
    for (int i = 0; i < 30; ++i)
        qInfo("before %02d %s", i, qPrintable(filler));

    // Every descriptor taken: the limit is lowered to 64 above the lowest free one, and those are opened.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(lowestFree + 64);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    const int openError = errno;
    // 20 more lines of 98 bytes: the file moves on at the 11th, the 41st in all.
    for (int i = 0; i < 20; ++i)
        qInfo("during %02d %s", i, qPrintable(filler));
    for (int fd : taken)
        ::close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QCOMPARE(openError, EMFILE);
    qInfo("after");

    const QByteArray older = fileBytes(path + QStringLiteral(".1"));
    const QByteArray current = fileBytes(path);
    QVERIFY2(older.startsWith("before 00 "), older.constData());
    QCOMPARE(older.count('\n'), 40);
    QVERIFY2(current.startsWith("during 10 "), current.constData());
    QVERIFY2(current.endsWith("during 19 " + filler.toUtf8() + "\nafter\n"), current.constData());
}

// devcloud stops within the interval of a flood: the lines it left out are counted all the same.
void tst_DevcloudLog::leftOutLinesAreCountedWhenTheLogEnds()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    {
        DevcloudLog log([] { return qint64(0); });
        QString error;
        QVERIFY2(log.openFile(path, kFileBytes, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));
        // 200 lines of 100 bytes: 120 fill the 12,000 bytes of other lines, 80 are left out.
        const QString filler(90, QLatin1Char('x'));
        for (int i = 0; i < 200; ++i)
            qInfo("line %03d %s", i, qPrintable(filler));
    }
    const QByteArray logged = fileBytes(path);
    QCOMPARE(logged.count('\n'), 121);
    QVERIFY2(logged.endsWith("devcloud: 80 log lines left out in 10 s (80 other), over the log's bound of 128000 "
                             "bytes per 10 s\n"),
             logged.right(300).constData());
}

QTEST_GUILESS_MAIN(tst_DevcloudLog)
#include "tst_devcloudlog.moc"
