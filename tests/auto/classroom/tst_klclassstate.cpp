/*
 * Checks how KLClassState keeps per-lesson state in the [class] section of config.ini and brings
 * it back into the room record held by KLAppConfig. Each test gets a fresh temporary data
 * directory and a record for channel 3456 from init. It then fills the ini by hand through
 * writeIni or through the store writers, calls restoreOrReset, and reads back the record and the
 * ini values through KLConfig. Expected values are built with the file's own text forms and
 * parsers, never with the functions being checked, and cleanup clears the record and the path
 * override before the directory goes.
 */
#include "KLClassState.h"

#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The channel every test enters; the reset rows show the stored roomId is compared as text, so
// "03456" or "3456 " count as another lesson.
const QString kRoom = QStringLiteral("3456");
// The four state keys a reset must leave present but empty, as opposed to absent.
const QStringList kStateKeys{"class/micDisList", "class/paintEnaList", "class/prize", "class/handup"};

// The test's own forms, so a comparison never leans on the writers under test: uids "41 0 97",
// awards "41=2 97=1".
QString listText(const QVector<int>& uids)
{
    QStringList parts;
    for (int uid : uids)
        parts.append(QString::number(uid));
    return parts.join(' ');
}

// QMap walks its keys in ascending order, so awards stored as {97,1},{41,2} still read "41=2
// 97=1".
QString awardText(const QMap<int, int>& awards)
{
    QStringList parts;
    for (auto it = awards.constBegin(); it != awards.constEnd(); ++it)
        parts.append(QString("%1=%2").arg(it.key()).arg(it.value()));
    return parts.join(' ');
}

// Empty parts are skipped, so "" gives an empty list; a part that is not a number becomes 0, since
// toInt returns 0 on failure.
QVector<int> uidsOf(const QString& text)
{
    QVector<int> uids;
    for (const QString& part : text.split(' ', Qt::SkipEmptyParts))
        uids.append(part.toInt());
    return uids;
}

// Text before the first '=' is the key and the rest the value; a repeated key keeps the later
// value.
QMap<int, int> awardsOf(const QString& text)
{
    QMap<int, int> awards;
    for (const QString& item : text.split(' ', Qt::SkipEmptyParts))
        awards.insert(item.section('=', 0, 0).toInt(), item.section('=', 1).toInt());
    return awards;
}

// config.ini as a person would edit it: the lines of the [class] section, written verbatim.
bool writeIni(const QStringList& classLines)
{
    // iniPath resolves under the override set in init, so this writes into the temporary
    // directory; Truncate makes each call replace the whole file.
    QFile file(KLConfig::iniPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // An empty list still writes the [class] header, then an empty line.
    const QByteArray text = "[class]\n" + classLines.join('\n').toUtf8() + "\n";
    // True only when every byte was written.
    return file.write(text) == text.size();
}

QByteArray iniBytes()
{
    QFile file(KLConfig::iniPath());
    // A file that cannot be opened reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole record with one that holds only the channel, so uid lists, awards and handUp
// start empty.
void enterRoom(const QString& channel)
{
    KLAppRoomInfo room;
    room.channel = channel;
    KLAppConfig::instance()->setRoomInfo(room);
}

} // namespace

// The per-lesson class state: config.ini restored into the room record on a second entry of the same
// lesson, reset for another lesson, and the texts the writers store.
class tst_KLClassState : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void restoreSameRoom_data();
    void restoreSameRoom();
    void restoredDuplicateIsFreedByOneRemoval();
    void resetForAnotherRoom_data();
    void resetForAnotherRoom();
    void anotherRoomThenTheFirstRestoresNothing();
    void writers_data();
    void writers();
    void writtenStateIsRestored();

private:
    // Held by pointer so cleanup can remove the directory only after the override pointing into it
    // is cleared.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_KLClassState::init()
{
    // Order matters: the directory must exist before the override points into it, and the room is
    // entered last.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    KLConfig::setAppDataPathOverride(m_dir->path() + "/School/Teacher");
    enterRoom(kRoom);
}

void tst_KLClassState::cleanup()
{
    // Record first, then the override, then the directory it pointed into.
    KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
    KLConfig::setAppDataPathOverride(QString());
    m_dir.reset();
}

void tst_KLClassState::restoreSameRoom_data()
{
    QTest::addColumn<QStringList>("ini");       // the [class] lines; roomId=3456 is added
    QTest::addColumn<QString>("recordMics");    // the record's microphone list before the restore
    QTest::addColumn<QString>("mics");          // after
    QTest::addColumn<QString>("paints");
    QTest::addColumn<QString>("awards");
    QTest::addColumn<bool>("handUp");

    // As the program writes them: texts with commas are quoted by the settings file.
    QTest::newRow("as written") << QStringList{R"(micDisList="41,97")", R"(paintEnaList="97")",
                                               R"(prize="41@2,97@1")", "handup=TRUE"}
                                << "" << "41 97" << "97" << "41=2 97=1" << true;
    // Empty values and missing keys leave every list empty and turn handUp false, although the
    // test sets handUp true on the record before each restore.
    QTest::newRow("nothing stored") << QStringList{"micDisList=", "paintEnaList=", "prize=", "handup="} << ""
                                    << "" << "" << "" << false;
    QTest::newRow("keys missing") << QStringList() << "" << "" << "" << "" << false;
    // Hand-edited: unquoted commas make the settings file read a list of parts.
    QTest::newRow("41,,97 unquoted") << QStringList{"micDisList=41,,97"} << "" << "41 0 97" << "" << "" << false;
    QTest::newRow("41,,97 quoted") << QStringList{R"(micDisList="41,,97")"} << "" << "41 0 97" << "" << "" << false;
    QTest::newRow("single uid") << QStringList{"paintEnaList=97"} << "" << "" << "97" << "" << false;
    QTest::newRow("41,x,97") << QStringList{R"(paintEnaList="41,x,97")"} << "" << "" << "41 0 97" << "" << false;
    // Duplicates are dropped and the first position kept: "41,97,41" gives "41 97".
    QTest::newRow("duplicate uid 41,97,41") << QStringList{R"(micDisList="41,97,41")", R"(paintEnaList="97,97")"}
                                            << "" << "41 97" << "97" << "" << false;
    QTest::newRow("two empty parts 41,,97,") << QStringList{R"(micDisList="41,,97,")"} << "" << "41 0 97" << ""
                                             << "" << false;
    // The restore merges into the record: the record's 41 stays first and only 97 is added, and
    // the ini's second 41 is dropped.
    QTest::newRow("uid the record holds already") << QStringList{R"(micDisList="97,41")"} << "41" << "41 97" << ""
                                                  << "" << false;
    QTest::newRow("later award replaces 41@2,41@5") << QStringList{R"(prize="41@2,41@5")"} << "" << "" << ""
                                                    << "41=5" << false;
    // An award item must be number@number with exactly one @; any other item is skipped while the
    // rest of the list is still read.
    QTest::newRow("award without @") << QStringList{R"(prize="41,97@1")"} << "" << "" << "" << "97=1" << false;
    QTest::newRow("award alone without @") << QStringList{"prize=41"} << "" << "" << "" << "" << false;
    QTest::newRow("award x@y") << QStringList{R"(prize="x@y,97@1")"} << "" << "" << "" << "97=1" << false;
    QTest::newRow("award 41@") << QStringList{R"(prize="41@,97@1")"} << "" << "" << "" << "97=1" << false;
    QTest::newRow("award @3") << QStringList{R"(prize="@3,97@1")"} << "" << "" << "" << "97=1" << false;
    QTest::newRow("award 41@2@3") << QStringList{R"(prize="41@2@3,97@1")"} << "" << "" << "" << "97=1" << false;
    QTest::newRow("award list with empty item") << QStringList{"prize=41@2,,97@1"} << "" << "" << "" << "41=2 97=1"
                                                << false;
    // Only the exact text TRUE raises the hand; "true" and FALSE both leave it down.
    QTest::newRow("handup true lower case") << QStringList{"handup=true"} << "" << "" << "" << "" << false;
    QTest::newRow("handup FALSE") << QStringList{"handup=FALSE"} << "" << "" << "" << "" << false;
    QTest::newRow("handup TRUE") << QStringList{"handup=TRUE"} << "" << "" << "" << "" << true;
}

void tst_KLClassState::restoreSameRoom()
{
    QFETCH(QStringList, ini);
    QFETCH(QString, recordMics);
    // roomId matches the entered channel, so this is the same-lesson path.
    QVERIFY(writeIni(QStringList{"roomId=" + kRoom} + ini));
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    // The record's microphone list is set beforehand so a row can check that restored uids are
    // added to it, not put in its place.
    room.micDisabledUids = uidsOf(recordMics);
    room.handUp = true;
    KLAppConfig::instance()->setRoomInfo(room);
    const QByteArray before = iniBytes();

    KLClassState::restoreOrReset();

    const KLAppRoomInfo& restored = KLAppConfig::instance()->getRoomInfo();
    QCOMPARE(restored.channel, kRoom);
    QTEST(listText(restored.micDisabledUids), "mics");
    QTEST(listText(restored.paintEnabledUids), "paints");
    QTEST(awardText(restored.awards), "awards");
    QTEST(restored.handUp, "handUp");
    // A restore only reads.
    QCOMPARE(iniBytes(), before);
}

// Regression: a uid listed twice came back twice, so switching the microphone on again (which removes
// one entry) left it switched off.
void tst_KLClassState::restoredDuplicateIsFreedByOneRemoval()
{
    QVERIFY(writeIni({"roomId=" + kRoom, "micDisList=41,97,41"}));
    KLClassState::restoreOrReset();
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    // QVector::removeOne takes out a single entry, so a uid left twice would stay in the list.
    room.micDisabledUids.removeOne(41);
    QVERIFY(!room.micDisabledUids.contains(41));
}

void tst_KLClassState::resetForAnotherRoom_data()
{
    QTest::addColumn<QStringList>("ini");

    // Non-empty state that a reset must wipe from the file.
    const QStringList state{R"(micDisList="41,97")", R"(paintEnaList="97")", R"(prize="41@2")", "handup=TRUE"};
    QTest::newRow("state of room 7890") << QStringList{"roomId=7890"} + state;
    QTest::newRow("room id with a leading zero") << QStringList{"roomId=03456"} + state;
    QTest::newRow("room id with a trailing space") << QStringList{R"(roomId="3456 ")"} + state;
    // With no roomId, or no file at all, the state counts as belonging to another lesson.
    QTest::newRow("no room id") << state;
    QTest::newRow("fresh settings file") << QStringList();
}

void tst_KLClassState::resetForAnotherRoom()
{
    QFETCH(QStringList, ini);
    QVERIFY(writeIni(ini));
    // Whatever the record holds is left as it is; only the hand goes down.
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    // Arbitrary record contents that a reset must leave untouched.
    room.micDisabledUids = {5};
    room.paintEnabledUids = {6, 7};
    room.awards = {{5, 1}};
    room.handUp = true;
    KLAppConfig::instance()->setRoomInfo(room);

    KLClassState::restoreOrReset();

    // A reset stamps the current channel as roomId, so the next restoreOrReset in this lesson
    // restores instead.
    QCOMPARE(KLConfig::getIniValue("class/roomId").toString(), kRoom);
    for (const QString& key : kStateKeys) {
        const QVariant value = KLConfig::getIniValue(key);
        // isValid proves the key is written, isEmpty that its value is blank.
        QVERIFY2(value.isValid() && value.toString().isEmpty(), qPrintable(key));
    }
    const KLAppRoomInfo& after = KLAppConfig::instance()->getRoomInfo();
    QCOMPARE(after.handUp, false);
    QCOMPARE(listText(after.micDisabledUids), QString("5"));
    QCOMPARE(listText(after.paintEnabledUids), QString("6 7"));
    QCOMPARE(awardText(after.awards), QString("5=1"));
}

// The reset for room 7890 overwrites roomId and empties the keys, so coming back to 3456 finds
// nothing of the first lesson left.
void tst_KLClassState::anotherRoomThenTheFirstRestoresNothing()
{
    KLClassState::restoreOrReset();
    KLClassState::storeMicDisabled({41});
    KLClassState::storePaintEnabled({97});
    KLClassState::storeAwards({{41, 2}});
    KLClassState::storeHandup(true);

    enterRoom("7890");
    KLClassState::restoreOrReset();
    enterRoom(kRoom);
    KLClassState::restoreOrReset();

    const KLAppRoomInfo& room = KLAppConfig::instance()->getRoomInfo();
    QVERIFY(room.micDisabledUids.isEmpty());
    QVERIFY(room.paintEnabledUids.isEmpty());
    QVERIFY(room.awards.isEmpty());
    QCOMPARE(room.handUp, false);
    QCOMPARE(KLConfig::getIniValue("class/roomId").toString(), kRoom);
}

void tst_KLClassState::writers_data()
{
    QTest::addColumn<QString>("uids");
    QTest::addColumn<QString>("awards");
    QTest::addColumn<QString>("uidsText");
    QTest::addColumn<QString>("awardsText");

    // Uids are joined by commas in list order and awards as key@value in key order; an empty input
    // writes an empty text.
    QTest::newRow("empty") << "" << "" << "" << "";
    QTest::newRow("one uid, one award") << "41" << "41=2" << "41" << "41@2";
    QTest::newRow("41 97 in list order") << "97 41" << "97=1 41=2" << "97,41" << "41@2,97@1";
    QTest::newRow("uid 0 and a large uid") << "0 2147483647" << "0=1 2147483647=12" << "0,2147483647"
                                           << "0@1,2147483647@12";
}

void tst_KLClassState::writers()
{
    QFETCH(QString, uids);
    QFETCH(QString, awards);
    QFETCH(QString, uidsText);
    QFETCH(QString, awardsText);

    QCOMPARE(KLClassState::uidsToText(uidsOf(uids)), uidsText);
    QCOMPARE(KLClassState::awardsToText(awardsOf(awards)), awardsText);

    // Each writer replaces its whole key and touches no other.
    QVERIFY(writeIni({"roomId=" + kRoom, R"(micDisList="1,2,3")", R"(paintEnaList="4,5")", R"(prize="1@9")",
                      "handup=FALSE"}));
    KLClassState::storeMicDisabled(uidsOf(uids));
    QCOMPARE(KLConfig::getIniValue("class/micDisList").toString(), uidsText);
    QCOMPARE(KLConfig::getIniValue("class/paintEnaList").toString(), QString("4,5"));
    KLClassState::storePaintEnabled(uidsOf(uids));
    QCOMPARE(KLConfig::getIniValue("class/paintEnaList").toString(), uidsText);
    QCOMPARE(KLConfig::getIniValue("class/prize").toString(), QString("1@9"));
    KLClassState::storeAwards(awardsOf(awards));
    QCOMPARE(KLConfig::getIniValue("class/prize").toString(), awardsText);
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString("FALSE"));
    KLClassState::storeHandup(true);
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString("TRUE"));
    KLClassState::storeHandup(false);
    QCOMPARE(KLConfig::getIniValue("class/handup").toString(), QString("FALSE"));
    QCOMPARE(KLConfig::getIniValue("class/roomId").toString(), kRoom);
}

void tst_KLClassState::writtenStateIsRestored()
{
    // Stamps roomId for the current lesson first, so the stored values belong to it.
    KLClassState::restoreOrReset();
    KLClassState::storeMicDisabled({97, 41});
    KLClassState::storePaintEnabled({41});
    KLClassState::storeAwards({{97, 1}, {41, 2}});
    KLClassState::storeHandup(true);

    // The same lesson entered again, with a fresh record.
    enterRoom(kRoom);
    KLClassState::restoreOrReset();

    const KLAppRoomInfo& room = KLAppConfig::instance()->getRoomInfo();
    // List order survives the round trip, while awards come back in key order.
    QCOMPARE(listText(room.micDisabledUids), QString("97 41"));
    QCOMPARE(listText(room.paintEnabledUids), QString("41"));
    QCOMPARE(awardText(room.awards), QString("41=2 97=1"));
    QCOMPARE(room.handUp, true);
}

// No widgets are involved, so no GUI application is needed.
QTEST_GUILESS_MAIN(tst_KLClassState)
#include "tst_klclassstate.moc"
