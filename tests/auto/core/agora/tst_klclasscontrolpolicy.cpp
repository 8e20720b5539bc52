#include "KLClassControlPolicy.h"

#include "ForgedNumbers.h"
#include "KLAgoraTrafficLog.h"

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

QTEST_GUILESS_MAIN(tst_KLClassControlPolicy)
#include "tst_klclasscontrolpolicy.moc"
