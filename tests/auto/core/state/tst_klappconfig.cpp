/*
 * Checks KLAppConfig, a process-wide instance holding the self, room and version records, through
 * its setters and its lookups of room members by uid. The instance is never reset, so freshState
 * must run first, before any other slot stores a record. Every later test installs a whole room of
 * its own with setRoomInfo. The user helper builds members whose uid is id * 8 + role, so each
 * table can name a member by a predictable uid.
 */
#include "KLAppConfig.h"

#include <QtTest>

// Declared before the tables that fetch it: QFETCH needs the declaration at its point of use.
Q_DECLARE_METATYPE(KLAppUserInfo)

// Login and room state: the records and the room lookups.
class tst_KLAppConfig : public QObject
{
    Q_OBJECT

private slots:
    void freshState();
    void roomLookups_data();
    void roomLookups();
    void updateRoomUser_data();
    void updateRoomUser();
    void roomIsACopyUsersAreShared();

private:
    static KLAppUserInfo user(int id, int role, const QString& name);
};

// Worked uids: user(125, 0) is 1000, user(125, 1) is 1001, user(126, 1) is 1009, user(5, 1) is 41
// and user(0, 0) is 0; the tables below rely on these.
KLAppUserInfo tst_KLAppConfig::user(int id, int role, const QString& name)
{
    KLAppUserInfo u;
    u.id = id;
    u.role = role;
    u.uid = id * 8 + role;
    u.name = name;
    return u;
}

void tst_KLAppConfig::freshState()
{
    KLAppConfig* config = KLAppConfig::instance();
    // instance() returns the same object on every call.
    QCOMPARE(config, KLAppConfig::instance());
    // A record never set reports role -1, which the room lookups also return for a member not
    // found.
    QCOMPARE(config->getSelfInfo().role, -1);
    QVERIFY(config->getSelfInfo().name.isEmpty());
    QCOMPARE(config->getSelfInfo().online, false);
    QVERIFY(config->getRoomInfo().channel.isEmpty());
    QCOMPARE(config->getRoomInfo().materialId, 0);
    QCOMPARE(config->getRoomInfo().handUp, false);
    QVERIFY(config->getRoomInfo().awards.isEmpty());
    QCOMPARE(config->getVersionInfo().updateStatus, 0);

    // Stored last, so this version record stays in place for the slots that follow.
    KLAppVersionInfo version;
    version.versionName = QStringLiteral("3.4.4");
    version.updateStatus = 2;
    config->setVersionInfo(version);
    QCOMPARE(config->getVersionInfo().versionName, QStringLiteral("3.4.4"));
}

void tst_KLAppConfig::roomLookups_data()
{
    QTest::addColumn<QVector<KLAppUserInfo>>("users");
    QTest::addColumn<int>("uid");
    QTest::addColumn<QString>("expectedUser");    // name, empty: default record
    QTest::addColumn<QString>("expectedTeacher"); // name, empty: default record

    // One teacher at uid 1000 and two students at uids 1001 and 1009.
    const QVector<KLAppUserInfo> lesson = {user(125, 0, "T"), user(125, 1, "S1"), user(126, 1, "S2")};
    QTest::newRow("student found") << lesson << 1001 << "S1"
                                   << "T";
    QTest::newRow("teacher found by uid") << lesson << 1000 << "T"
                                          << "T";
    QTest::newRow("uid not in room") << lesson << 999 << ""
                                     << "T";
    // The only member has uid 41 and role 1, so no member has role 0 and the teacher lookup
    // returns the default record.
    QTest::newRow("no teacher in room") << QVector<KLAppUserInfo>{user(5, 1, "A")} << 41 << "A"
                                        << "";
    // Two members share uid 41; the lookup returns the earlier one.
    QTest::newRow("duplicate uid uses the first")
        << QVector<KLAppUserInfo>{user(5, 1, "first"), user(5, 1, "second")} << 41 << "first"
        << "";
    // In an empty room even uid 0 finds nobody.
    QTest::newRow("empty room") << QVector<KLAppUserInfo>{} << 0 << ""
                                << "";
}

void tst_KLAppConfig::roomLookups()
{
    QFETCH(QVector<KLAppUserInfo>, users);
    QFETCH(int, uid);
    QFETCH(QString, expectedUser);
    QFETCH(QString, expectedTeacher);

    KLAppRoomInfo room;
    room.users = users;
    KLAppConfig::instance()->setRoomInfo(room);
    const KLAppUserInfo found = KLAppConfig::instance()->getRoomUser(uid);
    const KLAppUserInfo teacher = KLAppConfig::instance()->getRoomTeacher();
    QCOMPARE(found.name, expectedUser);
    // An empty expected name stands for the default record, recognised by its role -1.
    if (expectedUser.isEmpty())
        QCOMPARE(found.role, -1);
    QCOMPARE(teacher.name, expectedTeacher);
    if (expectedTeacher.isEmpty())
        QCOMPARE(teacher.role, -1);
}

void tst_KLAppConfig::updateRoomUser_data()
{
    QTest::addColumn<KLAppUserInfo>("update");
    QTest::addColumn<QStringList>("namesAfter");

    // uid 1001 matches only S1, so only the third name changes.
    KLAppUserInfo renamed = user(125, 1, "renamed");
    renamed.online = true;
    QTest::newRow("matching uid replaces every member") << renamed << QStringList{"T0", "T", "renamed", "S2", "S2b"};
    // uid 2401 (300 * 8 + 1) belongs to no member; the list keeps its five names and its length.
    QTest::newRow("unknown uid inserts nothing") << user(300, 1, "X") << QStringList{"T0", "T", "S1", "S2", "S2b"};
    // What getRoomUser returns for an unknown uid must not overwrite anybody, not even the teacher whose
    // uid is 0.
    QTest::newRow("default record changes nothing") << KLAppUserInfo() << QStringList{"T0", "T", "S1", "S2", "S2b"};
    // The uid alone decides: a record whose role is not set still replaces the member with its uid.
    KLAppUserInfo roleNotSet = user(125, 1, "no role");
    // user() already fixed the uid at 1001 before the role is cleared, so the match still holds.
    roleNotSet.role = -1;
    roleNotSet.online = true;
    QTest::newRow("matching uid, role not set") << roleNotSet << QStringList{"T0", "T", "no role", "S2", "S2b"};
    QTest::newRow("uid 0 replaces the teacher with uid 0")
        << user(0, 0, "T0 renamed") << QStringList{"T0 renamed", "T", "S1", "S2", "S2b"};
    // uid 1009 belongs to both S2 and S2b; only S2, the earlier one, is replaced.
    QTest::newRow("duplicate uid replaces the first only")
        << user(126, 1, "S2 renamed") << QStringList{"T0", "T", "S1", "S2 renamed", "S2b"};
}

void tst_KLAppConfig::updateRoomUser()
{
    QFETCH(KLAppUserInfo, update);
    QFETCH(QStringList, namesAfter);

    KLAppRoomInfo room;
    // The uids are 0, 1000, 1001, 1009 and 1009, giving both a teacher at uid 0 and a duplicated
    // uid.
    room.users = {user(0, 0, "T0"), user(125, 0, "T"), user(125, 1, "S1"), user(126, 1, "S2"), user(126, 1, "S2b")};
    KLAppConfig::instance()->setRoomInfo(room);
    KLAppConfig::instance()->updateRoomUser(update);
    QStringList names;
    for (const KLAppUserInfo& u : KLAppConfig::instance()->getRoomUsers())
        names << u.name;
    QCOMPARE(names, namesAfter);
    // Every member is overwritten, the role and the online state included.
    const int at = namesAfter.indexOf(update.name);
    // The field check is skipped for rows whose update name is not in the list, such as the
    // unknown uid and the default record.
    if (at >= 0) {
        const KLAppUserInfo& replaced = KLAppConfig::instance()->getRoomUsers().at(at);
        QCOMPARE(replaced.role, update.role);
        QCOMPARE(replaced.online, update.online);
        QCOMPARE(replaced.uid, update.uid);
    }
}

void tst_KLAppConfig::roomIsACopyUsersAreShared()
{
    KLAppRoomInfo room;
    room.channel = QStringLiteral("77");
    room.users = {user(1, 1, "A")};
    KLAppConfig::instance()->setRoomInfo(room);
    // Changing the local struct after setRoomInfo must not reach the stored room.
    room.channel = QStringLiteral("changed later");
    QCOMPARE(KLAppConfig::instance()->getRoomInfo().channel, QStringLiteral("77"));
    // getRoomUsers hands out the stored list itself, so writing through it is seen by getRoomInfo,
    // unlike changes to the room struct passed in.
    KLAppConfig::instance()->getRoomUsers()[0].online = true;
    QCOMPARE(KLAppConfig::instance()->getRoomInfo().users.first().online, true);
}

QTEST_GUILESS_MAIN(tst_KLAppConfig)
#include "tst_klappconfig.moc"
