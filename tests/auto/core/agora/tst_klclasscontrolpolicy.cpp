#include "KLClassControlPolicy.h"

#include "ForgedNumbers.h"
#include "KLAgoraTrafficLog.h"
#include "KLSwitchOrder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Live uids of each role: id * 8 + role.
constexpr int kTeacher = 80;
constexpr int kStudent = 81;
constexpr int kOtherStudent = 89;
constexpr int kStaff = 83;
// Another account with the teacher role, placed in the room: not the lesson's teacher.
constexpr int kSecondTeacher = 88;
// A staff uid of 2^31 or more arrives as a negative int.
const int kHighStaff = int(2147483651u);

QVariantMap classControl(const QString& kind, int about)
{
    return {{"contentType", kind}, {"userId", about}, {"open", 1}};
}

} // namespace

class tst_KLClassControlPolicy : public QObject
{
    Q_OBJECT

private slots:
    void roleOf_data();
    void roleOf();
    void accepts_data();
    void accepts();
    void refusalIsLoggedWithBothUids();
    void forgedNumbersOfAStudentAreRefused_data();
    void forgedNumbersOfAStudentAreRefused();
    void switchesKeepTheServicesOrder_data();
    void switchesKeepTheServicesOrder();
    void switchesRememberedAreBounded();
};

void tst_KLClassControlPolicy::roleOf_data()
{
    QTest::addColumn<int>("uid");
    QTest::addColumn<int>("role");
    QTest::newRow("teacher") << kTeacher << 0;
    QTest::newRow("student") << kStudent << 1;
    QTest::newRow("staff") << kStaff << 3;
    QTest::newRow("staff uid of 2^31 or more") << kHighStaff << 3;
    QTest::newRow("unset uid -1") << -1 << 7;
}

void tst_KLClassControlPolicy::roleOf()
{
    QFETCH(int, uid);
    QTEST(KLClassControlPolicy::roleOf(uid), "role");
}

void tst_KLClassControlPolicy::accepts_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<int>("sender");
    QTest::addColumn<bool>("accepted");

    const QList<QPair<const char*, int>> senders{{"teacher", kTeacher}, {"student", kStudent}, {"staff", kStaff}};

    struct Row
    {
        const char* kind;
        bool teacher, student, staff;
    };
    // Sent about another participant (the student kOtherStudent).
    const Row rows[] = {
        {"kickOff", false, false, true},    {"QueryDevice", false, false, true}, {"SetDevice", false, false, true},
        {"OpenVolume", true, false, true},  {"CanDoodle", true, false, false},   {"GiveAward", true, false, false},
        {"HandUp", false, false, false},    {"DeviceInfo", false, false, false}, {"SomethingNew", true, true, true},
    };
    for (const Row& row : rows) {
        const bool allowed[] = {row.teacher, row.student, row.staff};
        for (int i = 0; i < senders.size(); ++i)
            QTest::addRow("%s from %s about another", row.kind, senders[i].first)
                << "classcontrol" << classControl(row.kind, kOtherStudent) << senders[i].second << allowed[i];
    }

    // About the sender itself.
    QTest::newRow("HandUp about the sender") << "classcontrol" << classControl("HandUp", kStudent) << kStudent << true;
    QTest::newRow("DeviceInfo about the sender")
        << "classcontrol" << classControl("DeviceInfo", kStudent) << kStudent << true;
    QTest::newRow("DeviceInfo without userId") << "classcontrol" << QVariantMap{{"contentType", "DeviceInfo"}}
                                               << kStudent << false;
    QTest::newRow("kickOff of oneself by a student")
        << "classcontrol" << classControl("kickOff", kStudent) << kStudent << false;
    QTest::newRow("kickOff from staff of 2^31 or more")
        << "classcontrol" << classControl("kickOff", kStudent) << kHighStaff << true;
    QTest::newRow("GiveAward from an unset uid") << "classcontrol" << classControl("GiveAward", kStudent) << -1 << false;

    // The kind is matched exactly.
    QTest::newRow("kickoff in lower case is no known kind")
        << "classcontrol" << classControl("kickoff", kStudent) << kStudent << true;

    // Staff commands of the chat.
    QTest::newRow("getlog from staff") << "cmdcontrol" << QVariantMap{{"type", "getlog"}} << kStaff << true;
    QTest::newRow("getlog from the teacher") << "cmdcontrol" << QVariantMap{{"type", "getlog"}} << kTeacher << false;
    QTest::newRow("getlog from a student") << "cmdcontrol" << QVariantMap{{"type", "getlog"}} << kStudent << false;
    QTest::newRow("returnLogUrl from a student")
        << "cmdcontrol" << QVariantMap{{"type", "returnLogUrl"}, {"logurl", "https://x/y"}} << kStudent << true;
    // The kind field of one type does not count for the other.
    QTest::newRow("cmdcontrol with contentType kickOff")
        << "cmdcontrol" << QVariantMap{{"contentType", "kickOff"}} << kStudent << true;
    QTest::newRow("classcontrol with type getlog")
        << "classcontrol" << QVariantMap{{"type", "getlog"}} << kStudent << true;
    // Courseware control: the teacher only, but for the catch-up requests.
    const QList<QPair<QString, QVariantMap>> courseware{
        {"statecontrol", {{"actionType", 0}}}, {"statecontrol", {{"actionType", 2}}},
        {"statecontrol", {}},                  {"statecontrol", {{"actionType", "x"}}},
        {"pptcontrol", {{"actionType", 0}}},   {"pptcontrol", {{"actionType", 1}}},
        {"pptcontrol", {{"actionType", 3}}},   {"pptcontrol", {{"actionType", 4}}},
        {"pptcontrol", {{"actionType", 9}}},   {"statecontrol", {{"actionType", 4}}},
        {"statecontrol", {{"actionType", 5}}},
    };
    for (const auto& message : courseware) {
        const QString action = message.second.contains("actionType")
                                   ? message.second.value("actionType").toString()
                                   : QStringLiteral("missing");
        const bool catchUp = message.first == "statecontrol" && (action == "4" || action == "5");
        for (const auto& from : senders)
            QTest::addRow("%s %s from %s", qPrintable(message.first), qPrintable(action), from.first)
                << message.first << message.second << from.second << (catchUp || from.second == kTeacher);
    }
    // The teacher's rights are the lesson's own teacher's: a second account with the teacher role has
    // none of them.
    for (const auto& message : courseware) {
        const QString action = message.second.value("actionType", "missing").toString();
        const bool catchUp = message.first == "statecontrol" && (action == "4" || action == "5");
        QTest::addRow("%s %s from a second teacher", qPrintable(message.first), qPrintable(action))
            << message.first << message.second << kSecondTeacher << catchUp;
    }
    for (const char* kind : {"CanDoodle", "GiveAward", "OpenVolume"})
        QTest::addRow("%s from a second teacher", kind)
            << "classcontrol" << classControl(kind, kOtherStudent) << kSecondTeacher << false;
    QTest::newRow("HandUp of a second teacher about itself")
        << "classcontrol" << classControl("HandUp", kSecondTeacher) << kSecondTeacher << true;
    QTest::newRow("pptcontrol from staff of 2^31 or more")
        << "pptcontrol" << QVariantMap{{"actionType", 0}} << kHighStaff << false;
    QTest::newRow("doodlecontrol from a student is the drawing right's business")
        << "doodlecontrol" << QVariantMap{{"actionType", 0}} << kStudent << true;
    QTest::newRow("chat line") << "chatcontrol" << QVariantMap{{"contentType", "kickOff"}} << kStudent << true;
}

void tst_KLClassControlPolicy::accepts()
{
    QFETCH(QString, type);
    QFETCH(QVariantMap, content);
    QFETCH(int, sender);
    QTEST(KLClassControlPolicy::accepts(type, content, sender, kTeacher), "accepted");
}

void tst_KLClassControlPolicy::refusalIsLoggedWithBothUids()
{
    // Counted per sender and written as one line for the interval.
    KLAgoraTrafficLog::instance().discard();
    QTest::ignoreMessage(
        QtInfoMsg,
        QRegularExpression(R"(^class messages of 81 in \d+ s: refused classcontrol "GiveAward" about 89 x1$)"));
    QVERIFY(!KLClassControlPolicy::accepts("classcontrol", classControl("GiveAward", kOtherStudent), kStudent,
                                           kTeacher));
    KLAgoraTrafficLog::instance().flush();
}

void tst_KLClassControlPolicy::forgedNumbersOfAStudentAreRefused_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("json");
    for (const ForgedNumbers::Message& message : ForgedNumbers::messages(kStudent))
        QTest::newRow(message.tag.constData()) << message.type << message.json;
}

// A student's catch-up request with "actionType" "4", 4.4 or 2^32 + 4, or its own "HandUp" naming its uid
// so, is read as every receiver reads it: actionType 0 (the hidden courseware, the teacher's alone) and a
// uid 0 that is not the sender's. So is every other forged number: nothing of it passes.
void tst_KLClassControlPolicy::forgedNumbersOfAStudentAreRefused()
{
    QFETCH(QString, type);
    QFETCH(QString, json);
    const QVariantMap content = QJsonDocument::fromJson(json.toUtf8()).object().toVariantMap();
    // Refusals are counted, not written one by one.
    KLAgoraTrafficLog::instance().discard();
    QVERIFY2(!KLClassControlPolicy::accepts(type, content, kStudent, kTeacher), qPrintable(json));
    KLAgoraTrafficLog::instance().discard();
}

// Steps: "<kind> <userId> <seq>" (a classcontrol message on signalling; userId "text" is the text "1001",
// seq 0 none), "rtc <kind> <userId>" (its copy on the data stream, which has no seq) or "clear" (the login
// ended). KLSwitchOrder's verdict on each: "+" obeyed, "-" older, "o" left to its signalling copy.
void tst_KLClassControlPolicy::switchesKeepTheServicesOrder_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("verdicts");

    QTest::newRow("older seq about the same uid ignored")
        << QStringList{"OpenVolume 1001 20", "OpenVolume 1001 17"} << "+-";
    QTest::newRow("the same seq again ignored") << QStringList{"CanDoodle 1001 20", "CanDoodle 1001 20"} << "+-";
    QTest::newRow("newer seqs obeyed") << QStringList{"OpenVolume 1001 17", "OpenVolume 1001 20", "OpenVolume 1001 21"}
                                       << "+++";
    QTest::newRow("older switch about another uid obeyed")
        << QStringList{"OpenVolume 1001 20", "OpenVolume 1009 17", "OpenVolume 1001 18"} << "++-";
    QTest::newRow("older switch of the other kind obeyed")
        << QStringList{"OpenVolume 1001 20", "CanDoodle 1001 17", "CanDoodle 1001 16"} << "++-";
    QTest::newRow("missing seq obeyed as it comes, and remembered nowhere")
        << QStringList{"OpenVolume 1001 0", "OpenVolume 1001 0", "OpenVolume 1001 20", "OpenVolume 1001 0",
                       "OpenVolume 1001 19"}
        << "++++-";
    QTest::newRow("other kinds obeyed whatever their seq or path")
        << QStringList{"GiveAward 1001 20", "GiveAward 1001 17", "HandUp 1001 3", "rtc GiveAward 1001",
                       "OpenVolume 1001 2"}
        << "+++++";
    QTest::newRow("data stream's switches obeyed until signalling stamps")
        << QStringList{"rtc OpenVolume 1001", "OpenVolume 1001 0", "rtc CanDoodle 1009"} << "+++";
    QTest::newRow("data stream's switches left to signalling once it stamps")
        << QStringList{"rtc OpenVolume 1001", "GiveAward 1001 5", "rtc OpenVolume 1001", "rtc CanDoodle 1009",
                       "OpenVolume 1001 6"}
        << "++oo+";
    QTest::newRow("the end of a login forgets the seqs and the stamping")
        << QStringList{"OpenVolume 1001 20", "clear", "OpenVolume 1001 1", "clear", "rtc OpenVolume 1001"} << "+++";
    // The uid as every reader reads it: a text "1001" is uid 0, a switch apart from 1001's.
    QTest::newRow("uid given as text is another uid")
        << QStringList{"OpenVolume 1001 20", "OpenVolume text 17", "OpenVolume 0 16"} << "++-";
}

void tst_KLClassControlPolicy::switchesKeepTheServicesOrder()
{
    QFETCH(QStringList, steps);
    KLSwitchOrder order;
    QString verdicts;
    for (const QString& step : steps) {
        if (step == "clear") {
            order.clear();
            continue;
        }
        QStringList parts = step.split(' ');
        const bool stream = parts.first() == "rtc";
        if (stream)
            parts.removeFirst();
        QVariantMap content{{"contentType", parts.at(0)}, {"open", 1}};
        content.insert("userId", parts.at(1) == "text" ? QVariant("1001") : QVariant(parts.at(1).toInt()));
        const KLSwitchOrder::Verdict verdict =
            order.admit("classcontrol", content, stream ? 0 : parts.at(2).toLongLong(),
                        stream ? KLSwitchOrder::Path::DataStream : KLSwitchOrder::Path::Signalling);
        verdicts += verdict == KLSwitchOrder::Verdict::Obey    ? '+'
                    : verdict == KLSwitchOrder::Verdict::Older ? '-'
                                                               : 'o';
    }
    QTEST(verdicts, "verdicts");
}

// A member that may switch (staff) and names uid after uid fills 4096 pairs; past them a switch about a
// new uid is obeyed as it comes, and the pairs already kept still hold their order.
void tst_KLClassControlPolicy::switchesRememberedAreBounded()
{
    constexpr auto kSig = KLSwitchOrder::Path::Signalling;
    constexpr auto kObey = KLSwitchOrder::Verdict::Obey;
    constexpr auto kOlder = KLSwitchOrder::Verdict::Older;
    KLSwitchOrder order;
    QCOMPARE(order.admit("classcontrol", classControl("OpenVolume", 1001), 100000, kSig), kObey);
    for (int uid = 0; uid < 5000; ++uid)
        QCOMPARE(order.admit("classcontrol", classControl("CanDoodle", uid), 50000 + uid, kSig), kObey);
    QCOMPARE(order.size(), 4096);
    QCOMPARE(order.admit("classcontrol", classControl("OpenVolume", 1001), 99999, kSig), kOlder);
    QCOMPARE(order.admit("classcontrol", classControl("CanDoodle", 4999), 1, kSig), kObey);
    QCOMPARE(order.admit("classcontrol", classControl("CanDoodle", 4999), 1, kSig), kObey);
    QCOMPARE(order.admit("classcontrol", classControl("CanDoodle", 0), 1, kSig), kOlder);
}

QTEST_GUILESS_MAIN(tst_KLClassControlPolicy)
#include "tst_klclasscontrolpolicy.moc"
