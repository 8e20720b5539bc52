/*
 * Feeds class messages into a courseware pane as if they came from other members, and checks what
 * its drawing layer does with them. The received kinds are drawings, drawing statuses and
 * drawing-right grants. Checks read back the canvas's page shapes, the layer's visibility, the
 * colour events on the bus and the envelopes recorded as sent. makePane builds one pane per test
 * and empties the sent record, so a check sees only what the test caused; cleanup drops the pane
 * and empties the record again. The last group presses the teacher pane's own buttons and canvas
 * and checks the messages that result.
 */
#include "KLCoursewareView.h"

#include "FakeWebView.h"
#include "KLCoursewareCanvas.h"
#include "KLCoursewarePaintView.h"
#include "KLCoursewareToolDelegate.h"
#include "KLPaintPoints.h"
#include "KLPaintShape.h"
#include "PaneFixture.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "MBEventDispatcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using namespace PaneFixture;

// Records the colour events of the bus while it lives.
class ColorProbe
{
public:
    // Listening is tied to the probe's lifetime, so a test counts only the colour events raised
    // after the line that declares the probe, such as those raised by a delivery.
    ColorProbe() { MBEventDispatcher::instance()->addEventListener("EVT_RCV_COLOR", &ColorProbe::onEvent, this); }
    ~ColorProbe() { MBEventDispatcher::instance()->removeEventListener("EVT_RCV_COLOR", &ColorProbe::onEvent, this); }
    // Each payload is kept as a QVariantMap, because the checks read its "sender" and "color"
    // keys.
    void onEvent(const QString&, const MBAny& payload) { payloads.append(payload.cast<QVariantMap>()); }
    QList<QVariantMap> payloads;
};

// Each point is an "x,y" text in the normalised form that receivedPointsAreDecodedAtThisLayersSize
// pins down. The colour defaults to opaque red in #aarrggbb form.
QString strokeJson(int pageId, const QStringList& points, const QString& color = "#ffff0000")
{
    // Action types used across the tests: 0 stroke, 1 text, 2 clear, 3 drawing status (sent as
    // pptcontrol).
    QJsonObject content{{"actionType", 0}, {"pageId", pageId}, {"color", color}};
    content.insert("points", QJsonArray::fromStringList(points));
    return QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact));
}

// A text drawing carries one anchor point and its content, with opaque blue as the default colour.
QString textJson(int pageId, const QString& text, const QString& point, const QString& color = "#ff0000ff")
{
    const QJsonObject content{
        {"actionType", 1}, {"pageId", pageId}, {"color", color}, {"content", text}, {"point", point}};
    return QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact));
}

// A clear names only its page, so it carries no colour and raises no colour event.
QString clearJson(int pageId)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"actionType", 2}, {"pageId", pageId}}).toJson(QJsonDocument::Compact));
}

// A CanDoodle grant for one uid: open 1 gives the drawing right and open 0 takes it back. The
// tests send it from different members to check whose grants count.
QString grantJson(int uid, int open)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"contentType", "CanDoodle"}, {"userId", uid}, {"open", open}})
                                 .toJson(QJsonDocument::Compact));
}

// A local pen shape with a fixed colour and the standard thickness. Tests place it on pages
// directly so that a clear has something to remove, or so that a refused drawing visibly leaves
// the page unchanged.
KLPaintShape stroke(const QVector<QPoint>& points)
{
    KLPaintShape shape;
    shape.kind = KLPaintShapePen;
    shape.color = QColor(Qt::green);
    shape.thickness = KLPaintShape::PenThicknessPx;
    shape.points = points;
    return shape;
}

// Lives at namespace scope because captureLine is a plain function used as a Qt message handler
// and cannot capture state. It fills only while that handler is installed.
QStringList capturedLines;
void captureLine(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedLines.append(message);
}

} // namespace

class tst_KLCoursewareDrawSync : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void receivedDrawingsObeyTheDrawingRight_data();
    void receivedDrawingsObeyTheDrawingRight();
    void drawingStatusFromTheTeacher_data();
    void drawingStatusFromTheTeacher();
    void drawingRightForTheOwnUid_data();
    void drawingRightForTheOwnUid();

    void receivedStrokeLandsOnThePageItNames();
    void receivedClearClearsThePageItNames();
    void drawingsOnlyForPagesThePackageHas_data();
    void drawingsOnlyForPagesThePackageHas();
    void receivedPointsAreDecodedAtThisLayersSize();
    void colourEventNamesSenderAndColour_data();
    void colourEventNamesSenderAndColour();
    void oversizeAndMalformedDrawings_data();
    void oversizeAndMalformedDrawings();
    void strokesWithoutTheRightAreLoggedAsCounts();

    void teacherStrokeIsSentNormalised();
    void openingThePenAnnouncesTheLayer();
    void closingTheTextToolSendsTheOpenTextFirst();
    void clearSendsTheDrawingPage_data();
    void clearSendsTheDrawingPage();
    void colourChangeIsNotSent();
    void pageRequestIsAnsweredWithTheDrawingStatus();

private:
    // Replaces any earlier pane and returns it with the sent record emptied.
    KLCoursewareView* makePane(int role);
    KLCoursewarePaintView* layer() const { return m_pane->drawingLayer(); }
    KLCoursewareCanvas* canvas() const { return m_pane->drawingLayer()->canvas(); }

    // The temporary directory lives for the whole run, because prepareProcess is given a path
    // inside it.
    std::unique_ptr<QTemporaryDir> m_appData;
    std::unique_ptr<KLCoursewareView> m_pane;
    // Not owned; it points into m_pane, so cleanup sets it back to null together with the pane.
    FakeWebView* m_view = nullptr;
};

void tst_KLCoursewareDrawSync::initTestCase()
{
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    // Runs once for all tests: the process joins one live class as the teacher "Ann", and every
    // pane opened later belongs to that class.
    prepareProcess(m_appData->path() + "/School/Teacher");
    QVERIFY(joinLiveClass(kTeacher, "Ann"));
    // A fixed start colour of the palette.
    KLCoursewareToolDelegate::setRandomSource([] { return 0; });
}

void tst_KLCoursewareDrawSync::init()
{
    // Runs before every data row, ahead of the room-record edits that some rows make at 234 and in
    // teacherGrants.
    setRoom();
    // signalling is checked for null before use, both here and in cleanup.
    if (signalling)
        signalling->sent.clear();
}

void tst_KLCoursewareDrawSync::cleanup()
{
    // The pane is released first and flushDeletes runs after it. Between them, m_view is cleared,
    // because it pointed into that pane.
    m_pane.reset();
    m_view = nullptr;
    flushDeletes();
    if (signalling)
        signalling->sent.clear();
}

KLCoursewareView* tst_KLCoursewareDrawSync::makePane(int role)
{
    m_pane = openPane(role);
    // The cast relies on the fixture's pane having a FakeWebView as its page view. The tests set
    // that view's page and totalPage directly.
    m_view = static_cast<FakeWebView*>(m_pane->pageView());
    // Cleared after opening, so messages the pane sends while it opens never reach a test's
    // sentSummary checks.
    if (signalling)
        signalling->sent.clear();
    return m_pane.get();
}

// ---- receipt

void tst_KLCoursewareDrawSync::receivedDrawingsObeyTheDrawingRight_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("sender");
    QTest::addColumn<int>("claimedSender"); // 0: the sender itself
    // "none", "granted" (the teacher's CanDoodle), "withdrawn" (granted, then taken back), "self"
    // (the sender's own CanDoodle for itself), "other" (granted to somebody else), "room" (the own
    // grant of a teacher's machine, in the room record)
    QTest::addColumn<QString>("right");
    // 0 stroke, 1 text, 2 clear; these are the actionType values of the delivered doodlecontrol
    // message.
    QTest::addColumn<int>("action");
    // Whether the layer is open before the drawing arrives. A refused drawing must leave it in
    // exactly this state.
    QTest::addColumn<bool>("startOpen");
    QTest::addColumn<bool>("applied");

    // claimed is the uid the envelope names as sender, with 0 meaning the sender itself. allowed
    // is the expected outcome, and it is the same for every action and layer state of that sender.
    struct Sender
    {
        const char* name;
        int uid;
        int claimed;
        QString right;
        bool allowed;
    };
    // Three senders are accepted: the room's teacher, and a student or staff member holding the
    // teacher's grant. An outsider is refused even with a grant, and so is a second teacher.
    const QList<Sender> senders = {
        {"teacher", kTeacher, 0, "none", true},
        {"a second teacher of the room", kTeacher2, 0, "none", false},
        {"student with the right", kStudent2, 0, "granted", true},
        {"student without the right", kStudent2, 0, "none", false},
        {"student whose right was withdrawn", kStudent2, 0, "withdrawn", false},
        {"student granting himself", kStudent2, 0, "self", false},
        {"student while another holds the right", kStudent2, 0, "other", false},
        {"student claiming to be the teacher", kStudent2, kTeacher, "none", false},
        {"staff without the right", kStaff2, 0, "none", false},
        {"staff with the right", kStaff2, 0, "granted", true},
        {"outsider with a grant", kOutsider, 0, "granted", false},
    };
    const QList<QPair<const char*, int>> actions = {{"stroke", 0}, {"text", 1}, {"clear", 2}};
    // Role 1 is a student's machine and role 0 the teacher's. Role 1 gets 11 senders × 3 actions ×
    // 2 layer states = 66 rows; role 0 skips the teacher sender, giving 60 rows. With the two
    // "room" rows below, that makes 128 rows.
    for (int ownRole : {1, 0}) {
        for (const Sender& sender : senders) {
            // A teacher's machine never hears its own messages back.
            if (ownRole == 0 && sender.uid == kTeacher)
                continue;
            for (const auto& action : actions) {
                for (bool open : {false, true}) {
                    // Row names read like "student with the right to teacher, stroke, layer open".
                    const QString row = QString("%1 to %2, %3, layer %4")
                                            .arg(QLatin1String(sender.name), ownRole == 0 ? "teacher" : "student",
                                                 QLatin1String(action.first), open ? "open" : "closed");
                    QTest::newRow(qPrintable(row)) << ownRole << sender.uid << sender.claimed << sender.right
                                                   << action.second << open << sender.allowed;
                }
            }
        }
    }
    // "room" rows put the sender's uid into the room record's paintEnabledUids before the pane is
    // built. A student machine also accepts that grant, not only the teacher's.
    QTest::newRow("student with the teacher's own grant to teacher, stroke, layer closed")
        << 0 << kStudent2 << 0 << "room" << 0 << false << true;
    QTest::newRow("student with the teacher's own grant to student, stroke, layer closed")
        << 1 << kStudent2 << 0 << "room" << 0 << false << true;
}

void tst_KLCoursewareDrawSync::receivedDrawingsObeyTheDrawingRight()
{
    QFETCH(int, ownRole);
    QFETCH(int, sender);
    QFETCH(int, claimedSender);
    QFETCH(QString, right);
    QFETCH(int, action);
    QFETCH(bool, startOpen);
    QFETCH(bool, applied);

    // The record is written before makePane, so the pane starts out with this grant already in
    // place.
    if (right == "room") {
        KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        room.paintEnabledUids.append(sender);
        KLAppConfig::instance()->setRoomInfo(room);
    }
    makePane(ownRole);
    // Rights come from the room's own teacher: a teacher's machine keeps its own grants in the room
    // record (its tiles' switch), every other machine hears them from that teacher.
    const auto teacherGrants = [ownRole](int uid, int open) {
        // On a student's machine the grant arrives as a classcontrol message sent by kTeacher.
        if (ownRole != 0) {
            deliver("classcontrol", grantJson(uid, open), kTeacher);
            return;
        }
        // On the teacher's own machine the pane already exists, so the grant is written into the
        // live room record instead.
        KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        if (open != 0)
            room.paintEnabledUids.append(uid);
        else
            room.paintEnabledUids.removeAll(uid);
        KLAppConfig::instance()->setRoomInfo(room);
    };
    if (right == "granted" || right == "withdrawn")
        teacherGrants(sender, 1);
    if (right == "withdrawn")
        teacherGrants(sender, 0);
    // The sender sends a grant for itself; the table expects its drawing to be refused anyway.
    if (right == "self")
        deliver("classcontrol", grantJson(sender, 1), sender);
    // Gives the right to the other student, so that the sender does not hold it.
    if (right == "other")
        teacherGrants(sender == kStudent2 ? kStudent : kStudent2, 1);

    // Sets the layer open or closed according to the row.
    m_pane->onOpenPaint(startOpen, false, false);
    // Page 0 is used while the page view is hidden, as in the "courseware closed" row of
    // drawingsOnlyForPagesThePackageHas.
    const int page = m_pane->pageView()->isVisible() ? m_view->page : 0;
    // Something to clear.
    QVERIFY(layer()->addShapeToPage(page, stroke({{10, 10}, {20, 20}})));
    // Cleared here so that any message caused by the open call or the local shape is not counted.
    signalling->sent.clear();

    ColorProbe colours;
    // Both stroke points and the text anchor lie inside the normalised range, so accepted drawings
    // are never dropped for their position.
    const QString content = action == 0   ? strokeJson(page, {"-0.5000,-0.5750", "0.5000,-0.3000"})
                            : action == 1 ? textJson(page, "hello", "0.0000,-0.5000")
                                          : clearJson(page);
    // claimedSender goes into the envelope; a non-zero value names someone other than the actual
    // sender.
    deliver("doodlecontrol", content, sender, 0, claimedSender);

    // The page starts with one shape. An accepted stroke or text makes 2 and an accepted clear
    // makes 0; a refused message leaves 1.
    const int shapes = canvas()->pageShapes(page).size();
    if (!applied) {
        QCOMPARE(shapes, 1);
        // A refused drawing must not open a closed layer, nor close an open one.
        QCOMPARE(layer()->isHidden(), !startOpen);
        QCOMPARE(colours.payloads.size(), 0);
    } else {
        QCOMPARE(shapes, action == 2 ? 0 : 2);
        // A drawing opens a closed layer; nothing is announced for it.
        QVERIFY(!layer()->isHidden());
        // Stroke and text each raise one colour event; a clear has no colour and raises none.
        QCOMPARE(colours.payloads.size(), action == 2 ? 0 : 1);
    }
    // Received drawings are never sent on.
    QCOMPARE(sentSummary(), QStringList());
}

void tst_KLCoursewareDrawSync::drawingStatusFromTheTeacher_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("sender");
    QTest::addColumn<int>("open"); // -1: no "open" key
    QTest::addColumn<bool>("startOpen");
    QTest::addColumn<bool>("granted");
    // Whether the pane acts on the status: the test sees this as the canvas switching from the
    // text tool to the pen.
    QTest::addColumn<bool>("followed");
    QTest::addColumn<bool>("openAfter");

    // Each row runs with the layer starting closed and again starting open. For ignored statuses,
    // openAfter equals that start state.
    for (bool start : {false, true}) {
        const QString state = start ? ", open" : ", closed";
        // The row name is returned as a QByteArray, and its constData is used within the same full
        // expression, while the array still exists.
        const auto row = [&state](const char* name) { return (QLatin1String(name) + state).toUtf8(); };
        QTest::newRow(row("open 1 to student").constData()) << 1 << kTeacher << 1 << start << false << true << true;
        QTest::newRow(row("open 1 to holder").constData()) << 1 << kTeacher << 1 << start << true << true << true;
        QTest::newRow(row("open 1 to staff").constData()) << 3 << kTeacher << 1 << start << false << true << true;
        QTest::newRow(row("open 0 to student").constData()) << 1 << kTeacher << 0 << start << false << true << false;
        QTest::newRow(row("open 0 to holder").constData()) << 1 << kTeacher << 0 << start << true << true << false;
        // Any open value other than 1 closes the layer, and so does a status with no open key.
        QTest::newRow(row("open 2 to student").constData()) << 1 << kTeacher << 2 << start << false << true << false;
        QTest::newRow(row("no open to student").constData()) << 1 << kTeacher << -1 << start << false << true << false;
        // A teacher's machine ignores statuses from a second teacher of the room.
        QTest::newRow(row("open 1 to teacher").constData()) << 0 << kTeacher2 << 1 << start << false << false << start;
        QTest::newRow(row("open 0 to teacher").constData()) << 0 << kTeacher2 << 0 << start << false << false << start;
        QTest::newRow(row("open 1 from a student").constData())
            << 1 << kStudent2 << 1 << start << false << false << start;
        QTest::newRow(row("open 0 from staff").constData()) << 1 << kStaff2 << 0 << start << false << false << start;
        // The negative uid means this student sends an envelope that names the teacher; the status
        // must still be ignored.
        QTest::newRow(row("open 1 from a student claiming to be the teacher").constData())
            << 1 << -kStudent2 << 1 << start << false << false << start;
    }
}

void tst_KLCoursewareDrawSync::drawingStatusFromTheTeacher()
{
    QFETCH(int, ownRole);
    QFETCH(int, sender);
    QFETCH(int, open);
    QFETCH(bool, startOpen);
    QFETCH(bool, granted);
    QFETCH(bool, followed);
    QFETCH(bool, openAfter);

    makePane(ownRole);
    // A granted row first gives this machine's own uid the right, through the teacher.
    if (granted)
        deliver("classcontrol", grantJson(ownUid(ownRole), 1), kTeacher);
    // Text mode before, so that a followed status shows by switching to the pen.
    m_pane->onOpenPaint(startOpen, true, false);
    signalling->sent.clear();

    QJsonObject status{{"actionType", 3}, {"pageId", 7}};
    // An open of -1 leaves the key out of the status altogether.
    if (open >= 0)
        status.insert("open", open);
    const QString content = QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
    // A negative sender: that member, with an envelope that names the teacher.
    if (sender < 0)
        deliver("pptcontrol", content, -sender, 0, kTeacher);
    else
        deliver("pptcontrol", content, sender);

    // Open status and ignored status are told apart by the layer's visibility together with the
    // tool checked next.
    QCOMPARE(!layer()->isHidden(), openAfter);
    // An ignored status leaves the text tool that was chosen at 334.
    QCOMPARE(canvas()->curType(), followed ? KLPaintShapePen : KLPaintShapeText);
    if (followed) {
        // The canvas draws only with the drawing right.
        QCOMPARE(canvas()->isActive(), granted);
    }
    // Nothing answers a status.
    QCOMPARE(sentSummary(), QStringList());
}

void tst_KLCoursewareDrawSync::drawingRightForTheOwnUid_data()
{
    QTest::addColumn<int>("ownRole");
    QTest::addColumn<int>("sender");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("right");

    // The open part is passed as raw JSON text, so a row can leave the key out or give it any
    // form.
    const auto grant = [](int uid, const QString& open) {
        return QString(R"({"contentType":"CanDoodle","userId":%1%2})").arg(uid).arg(open);
    };
    QTest::newRow("open 1 for the own uid") << 1 << kTeacher << grant(kStudent, ",\"open\":1") << true;
    QTest::newRow("open 1 for staff's own uid") << 3 << kTeacher << grant(kStaff, ",\"open\":1") << true;
    QTest::newRow("open 1 for another student") << 1 << kTeacher << grant(kStudent2, ",\"open\":1") << false;
    // In a grant, only open 1 gives the right; open 2 gives nothing here.
    QTest::newRow("open 2 for the own uid") << 1 << kTeacher << grant(kStudent, ",\"open\":2") << false;
    QTest::newRow("no open for the own uid") << 1 << kTeacher << grant(kStudent, "") << false;
    QTest::newRow("open 1 from a student") << 1 << kStudent2 << grant(kStudent, ",\"open\":1") << false;
    QTest::newRow("open 1 from staff") << 1 << kStaff2 << grant(kStudent, ",\"open\":1") << false;
    QTest::newRow("other kind for the own uid")
        << 1 << kTeacher << R"({"contentType":"OpenVolume","userId":1001,"open":1})" << false;
    // contentType is compared with case, so "candoodle" grants nothing.
    QTest::newRow("kind in other case") << 1 << kTeacher << R"({"contentType":"candoodle","userId":1001,"open":1})"
                                        << false;
    // Numbers sent in another form than a JSON integer read as 0, as the pane reads page numbers: the uid is
    // then nobody's, "open" withdraws the right.
    const QList<QPair<const char*, QString>> forms{
        {"as text", "\"%1\""}, {"as a fraction", "%1.4"}, {"as a double beyond an int", "%1.0"}, {"as true", "true"}};
    for (const auto& form : forms) {
        // The "%1.0" form uses values beyond an int. For open, that is 2^32+1 = 4294967297. If
        // only its low 32 bits were kept it would read as 1, so the row shows that no such
        // narrowing takes place.
        const qint64 uid = form.second == "%1.0" ? (qint64(1) << 32) + kStudent : kStudent;
        const QString uidValue = QString(form.second).arg(uid);
        const QString openValue = QString(form.second).arg(form.second == "%1.0" ? (qint64(1) << 32) + 1 : 1);
        // Two rows per form: in one the uid has the odd form, in the other open has it. Neither
        // row grants the right.
        QTest::addRow("own uid %s", form.first)
            << 1 << kTeacher << QString(R"({"contentType":"CanDoodle","userId":%1,"open":1})").arg(uidValue) << false;
        QTest::addRow("open %s", form.first)
            << 1 << kTeacher
            << QString(R"({"contentType":"CanDoodle","userId":%1,"open":%2})").arg(kStudent).arg(openValue) << false;
    }
}

void tst_KLCoursewareDrawSync::drawingRightForTheOwnUid()
{
    QFETCH(int, ownRole);
    QFETCH(int, sender);
    QFETCH(QString, content);
    QFETCH(bool, right);

    makePane(ownRole);
    // The buttons are looked up by object name and checked for null before the test uses them.
    auto* pen = m_pane->findChild<QPushButton*>("btnPen");
    auto* colorBox = m_pane->findChild<QWidget*>("colorBox");
    QVERIFY(pen && colorBox);
    deliver("classcontrol", content, sender);

    // One right is visible in four places: the pane's flag, an active canvas, a checked pen and a
    // shown colour box. The test checks all four.
    QCOMPARE(m_pane->hasDrawingRight(), right);
    QCOMPARE(canvas()->isActive(), right);
    QCOMPARE(pen->isChecked(), right);
    QCOMPARE(colorBox->isVisibleTo(m_pane.get()), right);
    // The layer itself opens only with the teacher's status or a drawing.
    QVERIFY(layer()->isHidden());

    // Withdrawal from the teacher must undo all four.
    if (right) {
        deliver("classcontrol", grantJson(ownUid(ownRole), 0), kTeacher);
        QVERIFY(!m_pane->hasDrawingRight());
        QVERIFY(!canvas()->isActive());
        QVERIFY(!pen->isChecked());
        QVERIFY(!colorBox->isVisibleTo(m_pane.get()));
    }
}

// ---- received drawings: pages, places and payloads

void tst_KLCoursewareDrawSync::receivedStrokeLandsOnThePageItNames()
{
    makePane(1);
    // The package has 9 pages and page 3 is on display, so a stroke for page 5 is valid but not
    // for the current page.
    m_view->totalPage = 9;
    m_view->page = 3;
    m_pane->onOpenPaint(true, false, false);
    QCOMPARE(canvas()->currentPage(), 3);

    deliver("doodlecontrol", strokeJson(5, {"-0.5000,-0.5750", "0.5000,-0.3000"}), kTeacher);
    // The stroke is stored under page 5, the page it names, and not under the page on display.
    QCOMPARE(canvas()->pageShapes(5).size(), 1);
    QCOMPARE(canvas()->pageShapes(3).size(), 0);

    // Going to that page shows it.
    m_view->page = 5;
    // page is set before the signal, because the signal's arguments (9 pages, page 5) describe the
    // view's new state.
    emit m_view->onPageInfo(9, 5, 0);
    QCOMPARE(canvas()->currentPage(), 5);
    QCOMPARE(canvas()->pageShapes(5).size(), 1);
    // After the switch the canvas has an image to render for the page that holds the stroke.
    QVERIFY(canvas()->getRenderImage() != nullptr);
}

void tst_KLCoursewareDrawSync::receivedClearClearsThePageItNames()
{
    makePane(1);
    m_view->totalPage = 9;
    m_view->page = 2;
    m_pane->onOpenPaint(true, false, false);
    deliver("doodlecontrol", strokeJson(2, {"-0.5000,-0.5750", "0.5000,-0.3000"}), kTeacher);
    deliver("doodlecontrol", strokeJson(4, {"-0.5000,-0.5750", "0.5000,-0.3000"}), kTeacher);
    QCOMPARE(canvas()->pageShapes(2).size(), 1);
    QCOMPARE(canvas()->pageShapes(4).size(), 1);

    // A clear for page 4 empties only that page, even though page 2 is on display.
    deliver("doodlecontrol", clearJson(4), kTeacher);
    QCOMPARE(canvas()->pageShapes(4).size(), 0);
    // The page on display keeps its drawing.
    QCOMPARE(canvas()->pageShapes(2).size(), 1);
    QVERIFY(canvas()->getRenderImage() != nullptr);
}

void tst_KLCoursewareDrawSync::drawingsOnlyForPagesThePackageHas_data()
{
    QTest::addColumn<int>("totalPage"); // as the page reported it; 0: not yet
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("pageId");
    QTest::addColumn<bool>("kept");

    const QStringList points{"-0.5000,-0.5750", "0.5000,-0.3000"};
    QTest::newRow("stroke on the last page") << 9 << strokeJson(9, points) << 9 << true;
    QTest::newRow("stroke on the first page") << 9 << strokeJson(1, points) << 1 << true;
    // Page 0, the courseware closed, is accepted whatever the page count.
    QTest::newRow("stroke with the courseware closed") << 9 << strokeJson(0, points) << 0 << true;
    QTest::newRow("stroke past the last page") << 9 << strokeJson(10, points) << 10 << false;
    QTest::newRow("stroke on page -1") << 9 << strokeJson(-1, points) << -1 << false;
    // The largest int page is refused like any page past the last.
    QTest::newRow("stroke on the highest page id") << 9 << strokeJson(2147483647, points) << 2147483647 << false;
    QTest::newRow("text past the last page") << 9 << textJson(12, "hello", "0.0000,-0.5000") << 12 << false;
    // While the count is unknown, only the page on display (page 3) accepts drawings.
    QTest::newRow("stroke on the page on display, count not yet known") << 0 << strokeJson(3, points) << 3 << true;
    QTest::newRow("stroke on another page, count not yet known") << 0 << strokeJson(5, points) << 5 << false;
}

// A member holding the drawing right cannot make every member keep drawings for pages the package
// does not have.
void tst_KLCoursewareDrawSync::drawingsOnlyForPagesThePackageHas()
{
    QFETCH(int, totalPage);
    QFETCH(QString, content);
    QFETCH(int, pageId);
    QFETCH(bool, kept);
    makePane(1);
    m_view->totalPage = totalPage;
    m_view->page = 3;
    // The probe starts after the pane is built, so only the delivery below can add an event.
    ColorProbe colours;

    deliver("doodlecontrol", content, kTeacher);

    // A refused page id reads back as empty, and a kept drawing also raises exactly one colour
    // event.
    QCOMPARE(canvas()->pageShapes(pageId).size(), kept ? 1 : 0);
    QCOMPARE(colours.payloads.size(), kept ? 1 : 0);
    // A dropped drawing does not open the layer either.
    QCOMPARE(layer()->isHidden(), !kept);
}

void tst_KLCoursewareDrawSync::receivedPointsAreDecodedAtThisLayersSize()
{
    makePane(1);
    // The layer is opened first so that it has a non-empty size to decode points against.
    m_pane->onOpenPaint(true, false, false);
    const QSize size = layer()->size();
    QVERIFY(!size.isEmpty());
    // x spans -1…1 across the width, and y spans -1…-0.15 down the height, a range of 0.85. So
    // "0.0000,-0.5750" lands at half the width and 0.425/0.85 = half the height, and
    // "1.0000,-0.1500" lands on the bottom right corner.
    deliver("doodlecontrol", strokeJson(m_view->page, {"-1.0000,-1.0000", "0.0000,-0.5750", "1.0000,-0.1500"}),
            kTeacher);
    const QVector<KLPaintShape> shapes = canvas()->pageShapes(m_view->page);
    QCOMPARE(shapes.size(), 1);
    const QVector<QPoint> points = shapes.first().points;
    QCOMPARE(points.size(), 3);
    QCOMPARE(points.at(0), QPoint(0, 0));
    // One pixel of tolerance allows for rounding during decoding.
    QVERIFY(qAbs(points.at(1).x() - size.width() / 2) <= 1);
    QVERIFY(qAbs(points.at(1).y() - int(size.height() * 0.425 / 0.85)) <= 1);
    // The bottom right corner, on the layer's edge.
    QVERIFY(qAbs(points.at(2).x() - size.width()) <= 1);
    QVERIFY(qAbs(points.at(2).y() - size.height()) <= 1);
    // The thickness does not come from the message, so a received stroke gets the standard pen
    // thickness; "#ffff0000" decodes to opaque red.
    QCOMPARE(shapes.first().thickness, KLPaintShape::PenThicknessPx);
    QCOMPARE(shapes.first().color, QColor(255, 0, 0));
}

void tst_KLCoursewareDrawSync::colourEventNamesSenderAndColour_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QColor>("color");

    // In #aarrggbb form the leading 80 is alpha 128.
    QTest::newRow("stroke #aarrggbb") << strokeJson(0, {"0.0000,-0.5000", "0.1000,-0.5000"}, "#8000ff00")
                                      << QColor(0, 255, 0, 128);
    QTest::newRow("stroke #rrggbb") << strokeJson(0, {"0.0000,-0.5000", "0.1000,-0.5000"}, "#0000ff")
                                    << QColor(0, 0, 255);
    QTest::newRow("text colour name") << textJson(0, "x", "0.0000,-0.5000", "red") << QColor(Qt::red);
    // A stroke with no points still raises a colour event; its colour bytes 10, 20 and 30 are 16,
    // 32 and 48.
    QTest::newRow("stroke without points")
        << R"({"actionType":0,"pageId":0,"color":"#ff102030"})" << QColor(16, 32, 48);
    // An unparsable colour still raises the event, with an invalid QColor.
    QTest::newRow("unparsable colour") << strokeJson(0, {"0.0000,-0.5000"}, "not a colour") << QColor();
}

void tst_KLCoursewareDrawSync::colourEventNamesSenderAndColour()
{
    QFETCH(QString, content);
    QFETCH(QColor, color);
    makePane(1);
    ColorProbe colours;
    deliver("doodlecontrol", content, kTeacher);
    QCOMPARE(colours.payloads.size(), 1);
    const QVariantMap payload = colours.payloads.first();
    // The payload must hold an int sender and a QColor, not their texts.
    QCOMPARE(payload.value("sender").userType(), int(QMetaType::Int));
    QCOMPARE(payload.value("sender").toInt(), kTeacher);
    QCOMPARE(payload.value("color").userType(), int(QMetaType::QColor));
    QCOMPARE(payload.value("color").value<QColor>(), color);
}

void tst_KLCoursewareDrawSync::oversizeAndMalformedDrawings_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("points"); // -1: dropped whole

    QStringList longest;
    // The points run along y -0.5 with x from -1 up to just under 1, each with four decimals, so
    // every one of them is in range.
    for (int i = 0; i < KLPaintShape::MaxStrokePoints; ++i)
        longest.append(QString("%1,-0.5000").arg(-1.0 + 2.0 * i / KLPaintShape::MaxStrokePoints, 0, 'f', 4));
    QStringList tooLong = longest;
    tooLong.append("0.0000,-0.5000");
    QTest::newRow("stroke of the most points") << strokeJson(0, longest) << KLPaintShape::MaxStrokePoints;
    // One point over the limit drops the whole stroke; it is not cut short.
    QTest::newRow("stroke of one point too many") << strokeJson(0, tooLong) << -1;
    QTest::newRow("text of the most characters")
        << textJson(0, QString(KLPaintShape::MaxTextChars, QChar('a')), "0.0000,-0.5000") << 1;
    QTest::newRow("text of one character too many")
        << textJson(0, QString(KLPaintShape::MaxTextChars + 1, QChar('a')), "0.0000,-0.5000") << -1;
    // The point without a comma is skipped and the other two are kept.
    QTest::newRow("stroke point without a comma") << strokeJson(0, {"0.0000,-0.5000", "0.5000", "0.2000,-0.4000"}) << 2;
    QTest::newRow("text point without a comma") << textJson(0, "x", "0.5000") << -1;
    QTest::newRow("stroke point of no number") << strokeJson(0, {"a,b", "0.2000,-0.4000"}) << 2;
    // Entries that are not texts are skipped, leaving the one valid point.
    QTest::newRow("stroke points that are no texts")
        << R"({"actionType":0,"pageId":0,"color":"#ffff0000","points":[1,{"x":2},"0.2000,-0.4000"]})" << 1;
    // Points far outside the range are kept, pulled inside the layer, as the loop below checks.
    QTest::newRow("stroke points far outside") << strokeJson(0, {"-9999.0000,9999.0000", "1e30,-1e30"}) << 2;
}

void tst_KLCoursewareDrawSync::oversizeAndMalformedDrawings()
{
    QFETCH(QString, content);
    QFETCH(int, points);
    makePane(1);
    m_pane->onOpenPaint(true, false, false);
    ColorProbe colours;
    deliver("doodlecontrol", content, kTeacher);
    const QVector<KLPaintShape> shapes = canvas()->pageShapes(0);
    if (points < 0) {
        QVERIFY(shapes.isEmpty());
        QVERIFY(colours.payloads.isEmpty());
        return;
    }
    QCOMPARE(shapes.size(), 1);
    QCOMPARE(shapes.first().points.size(), points);
    // adjusted(0, 0, 1, 1) admits points lying on the right and bottom edges, where a coordinate
    // of 1.0 decodes (see 519).
    const QRect page(QPoint(0, 0), layer()->size());
    for (const QPoint& point : shapes.first().points)
        QVERIFY2(page.adjusted(0, 0, 1, 1).contains(point), qPrintable(QString("%1,%2").arg(point.x()).arg(point.y())));
    QCOMPARE(colours.payloads.size(), 1);
}

// ---- what the own drawing sends

void tst_KLCoursewareDrawSync::teacherStrokeIsSentNormalised()
{
    makePane(0);
    auto* pen = m_pane->findChild<QPushButton*>("btnPen");
    QVERIFY(pen);
    // Clicking the pen on the teacher pane opens the layer and activates the canvas; the status
    // this sends is cleared at 611.
    QTest::mouseClick(pen, Qt::LeftButton);
    QVERIFY(!layer()->isHidden());
    QVERIFY(canvas()->isActive());
    signalling->sent.clear();

    const QSize size = layer()->size();
    // c is the last pixel of the layer, so the encoding is checked up to the edge.
    const QPoint a(size.width() / 4, size.height() / 2);
    const QPoint b(size.width() / 2, size.height() / 3);
    const QPoint c(size.width() - 1, size.height() - 1);
    QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, a);
    // QTest has no move with a button held down, so a move event carrying LeftButton in its
    // buttons is sent by hand.
    QMouseEvent move(QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &move);
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, c);

    // Target 0 addresses everyone, and pageId 0 is used because the page view was never opened
    // (compare clearSendsTheDrawingPage).
    const QList<KLAgoraEnvelope::Parsed> strokes = sentEnvelopes("doodlecontrol");
    QCOMPARE(strokes.size(), 1);
    const QVariantMap content = strokes.first().content;
    QCOMPARE(strokes.first().target, 0);
    QCOMPARE(content.value("actionType").toInt(), 0);
    QCOMPARE(content.value("pageId").toInt(), 0);
    QCOMPARE(content.value("color").toString(), KLPaintPoints::encodeColor(m_pane->toolBar()->getColor()));
    const QStringList texts = content.value("points").toStringList();
    // The sent points are exactly the three pixels encoded at this layer's size.
    QCOMPARE(texts, KLPaintPoints::encode(QVector<QPoint>{a, b, c}, size));
    // On a peer of another size the same share of the page.
    const QSize other(size.width() * 2, size.height() * 2);
    // Decoding at twice the size gives twice the pixels, within 2 px.
    const QVector<QPoint> there = KLPaintPoints::decode(texts, other);
    QCOMPARE(there.size(), 3);
    QVERIFY(qAbs(there.at(0).x() - 2 * a.x()) <= 2 && qAbs(there.at(0).y() - 2 * a.y()) <= 2);
    QVERIFY(qAbs(there.at(2).x() - 2 * c.x()) <= 2 && qAbs(there.at(2).y() - 2 * c.y()) <= 2);
}

void tst_KLCoursewareDrawSync::openingThePenAnnouncesTheLayer()
{
    makePane(0);
    m_view->page = 6;
    auto* pen = m_pane->findChild<QPushButton*>("btnPen");
    // The first click sends open 1 and the second sends open 0, leaving the layer closed and the
    // canvas inactive.
    QTest::mouseClick(pen, Qt::LeftButton);
    QTest::mouseClick(pen, Qt::LeftButton);
    const QList<KLAgoraEnvelope::Parsed> status = sentEnvelopes("pptcontrol");
    QCOMPARE(status.size(), 2);
    QCOMPARE(status.at(0).content.value("actionType").toInt(), 3);
    QCOMPARE(status.at(0).content.value("open").toInt(), 1);
    // The page view's page even while it is hidden.
    QCOMPARE(status.at(0).content.value("pageId").toInt(), 6);
    QCOMPARE(status.at(1).content.value("open").toInt(), 0);
    QVERIFY(layer()->isHidden());
    QVERIFY(!canvas()->isActive());
}

void tst_KLCoursewareDrawSync::closingTheTextToolSendsTheOpenTextFirst()
{
    makePane(0);
    auto* text = m_pane->findChild<QPushButton*>("btnText");
    QTest::mouseClick(text, Qt::LeftButton);
    QCOMPARE(canvas()->curType(), KLPaintShapeText);
    // A click with the text tool opens an editor at that point; its rich text is sent unchanged.
    QTest::mouseClick(canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QVERIFY(canvas()->textEditor() != nullptr);
    canvas()->textEditor()->setText("<b>x</b>");
    signalling->sent.clear();

    // Closing the tool sends the open text (action 1) before the closing status (action 3), both
    // to target 0.
    QTest::mouseClick(text, Qt::LeftButton);
    QCOMPARE(sentSummary(), QStringList({"doodlecontrol 1 to 0", "pptcontrol 3 to 0"}));
    const QVariantMap sent = sentEnvelopes().first().content;
    QCOMPARE(sent.value("content").toString(), QString("<b>x</b>"));
    // The anchor point must decode at the layer's size.
    QVERIFY(KLPaintPoints::decode(sent.value("point").toString(), layer()->size()).has_value());
}

void tst_KLCoursewareDrawSync::clearSendsTheDrawingPage_data()
{
    QTest::addColumn<bool>("pageViewShown");
    QTest::addColumn<int>("pageId");
    // With the page view shown, a clear names the page view's page, 4; with the view hidden it
    // names 0.
    QTest::newRow("page view shown") << true << 4;
    QTest::newRow("page view hidden") << false << 0;
}

void tst_KLCoursewareDrawSync::clearSendsTheDrawingPage()
{
    QFETCH(bool, pageViewShown);
    QFETCH(int, pageId);
    makePane(0);
    m_view->page = 4;
    if (pageViewShown)
        m_pane->onOpenPPT(true);
    m_pane->onOpenPaint(true, false, false);
    QVERIFY(layer()->addShape(stroke({{1, 1}, {5, 5}})));
    // A shape on page 9 must survive, so the test shows that a clear touches only the drawing
    // page.
    QVERIFY(layer()->addShapeToPage(9, stroke({{1, 1}, {5, 5}})));
    signalling->sent.clear();

    // The clear sends one doodlecontrol message and no status.
    QTest::mouseClick(m_pane->findChild<QPushButton*>("btnClear"), Qt::LeftButton);
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().type, QString("doodlecontrol"));
    QCOMPARE(sent.first().content.value("actionType").toInt(), 2);
    QCOMPARE(sent.first().content.value("pageId").toInt(), pageId);
    QVERIFY(canvas()->pageShapes(pageId).isEmpty());
    QCOMPARE(canvas()->pageShapes(9).size(), 1);
}

void tst_KLCoursewareDrawSync::colourChangeIsNotSent()
{
    makePane(0);
    QTest::mouseClick(m_pane->findChild<QPushButton*>("btnPen"), Qt::LeftButton);
    signalling->sent.clear();
    // The third swatch is chosen; choosing a colour sends nothing, and the colour only goes out
    // with the next stroke.
    const QList<QAbstractButton*> swatches = m_pane->findChild<QWidget*>("colorBox")->findChildren<QAbstractButton*>();
    QVERIFY(swatches.size() > 2);
    QAbstractButton* swatch = swatches.at(2);
    QTest::mouseClick(swatch, Qt::LeftButton);
    QCOMPARE(sentSummary(), QStringList());
    const QColor chosen = m_pane->toolBar()->getColor();
    QCOMPARE(canvas()->curColor(), chosen);

    QTest::mousePress(canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QTest::mouseRelease(canvas(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    const QList<KLAgoraEnvelope::Parsed> sent = sentEnvelopes("doodlecontrol");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().content.value("color").toString(), KLPaintPoints::encodeColor(chosen));
}

void tst_KLCoursewareDrawSync::pageRequestIsAnsweredWithTheDrawingStatus()
{
    makePane(0);
    m_view->page = 3;
    m_pane->onOpenPaint(true, false, false);
    signalling->sent.clear();
    // A statecontrol request (action 5) from a student is answered with two pptcontrol messages to
    // that member, actions 0 and 3, and the second reports the layer as open on page 3.
    deliver("statecontrol", R"({"actionType":5})", kStudent2);
    QCOMPARE(sentSummary(), QStringList({"pptcontrol 0 to 1009", "pptcontrol 3 to 1009"}));
    const QVariantMap status = sentEnvelopes().at(1).content;
    QCOMPARE(status.value("open").toInt(), 1);
    QCOMPARE(status.value("pageId").toInt(), 3);
}

// A member without the drawing right that sends stroke after stroke: refused, and counted into one
// line for the interval rather than logged once per stroke.
void tst_KLCoursewareDrawSync::strokesWithoutTheRightAreLoggedAsCounts()
{
    // Enough refused strokes that per-stroke logging would show up as many lines.
    constexpr int kStrokes = 200;
    makePane(1);
    // Called before the loop, so the single line checked below covers only this loop's strokes.
    KLAgoraTrafficLog::instance().discard();
    // One interval for the whole test, however slow the machine.
    KLAgoraTrafficLog::instance().setIntervalMs(3600 * 1000);
    capturedLines.clear();
    // The previous handler is kept and restored right after the flush, so only lines from the loop
    // and the flush are captured.
    const QtMessageHandler previous = qInstallMessageHandler(captureLine);
    for (int i = 0; i < kStrokes; ++i)
        deliver("doodlecontrol", strokeJson(1, {"-0.5000,-0.5000", "0.5000,-0.5000"}), kStudent2);
    // Writes the counted line now instead of waiting out the hour-long interval.
    KLAgoraTrafficLog::instance().flush();
    qInstallMessageHandler(previous);
    // Puts the normal interval back for the tests that follow.
    KLAgoraTrafficLog::instance().setIntervalMs(KLAgoraTrafficLog::kIntervalMs);
    QCOMPARE(canvas()->pageShapes(1).size(), 0);
    // Exactly one line about this student carries the x200 count, and only one captured line
    // mentions the drawing right at all.
    const QStringList lines = capturedLines.filter(QString("class messages of %1 ").arg(kStudent2));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QString("refused doodlecontrol without the drawing right x%1").arg(kStrokes)),
             qPrintable(lines.first()));
    QVERIFY2(capturedLines.filter("drawing right").size() == 1, qPrintable(capturedLines.join('\n')));
}

// The class is declared in this .cpp file, so its moc output is included here.
QTEST_MAIN(tst_KLCoursewareDrawSync)
#include "tst_klcoursewaredrawsync.moc"
