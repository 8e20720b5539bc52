// The staff course list's rows, as the mouse uses them, over a course list that a local server crafts:
// presses open the course page or enter the class, the enter button follows the mouse, tooltips show each
// cell's detail as plain text and go when the mouse leaves a tooltip cell of a row or the view, and names
// and phone numbers are never read as markup.
#include "KLScheduleServices.h"
#include "KLSuperCourseDelegate.h"
#include "KLSuperCourseModel.h"
#include "KLSuperLessonListDelegate.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLMainWidget.h"

#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "TestHttpServer.h"

#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QtTest>

namespace {

QJsonObject student(const QString& englishName, const QString& phone, const QString& status)
{
    return QJsonObject{{"englishName", englishName},
                       {"name", "小明"},
                       {"phoneNum", phone},
                       {"studentStatus", status},
                       {"studyConsultantName", "Grace"}};
}

// Course 11 with two students (its first student's phone number is markup), course 12 with one student
// and a teacher status the rows do not know.
QByteArray courseList()
{
    const QJsonArray courses{
        QJsonObject{{"lessonId", 11},
                    {"courseLessonName", "<b>Greetings</b>"},
                    {"courseType", "regular"},
                    {"courseWare", "[57]"},
                    {"tchCourseId", 501},
                    {"startTime", 1800000000000.0},
                    {"endTime", 1800001800000.0},
                    {"teacherName", "<img src=\"file:///etc/passwd\">"},
                    {"teacherStatus", "inclass"},
                    {"studentList", QJsonArray{student("<i>Tom</i>", "<i>13800000001</i>", "normal"),
                                               student("Lily", "13800000002", "late")}}},
        QJsonObject{{"lessonId", 12},
                    {"courseLessonName", "Colours"},
                    {"courseType", "experience"},
                    {"courseWare", "[58]"},
                    {"tchCourseId", 502},
                    {"startTime", 1800003600000.0},
                    {"endTime", 1800005400000.0},
                    {"teacherName", "Jonas"},
                    {"teacherStatus", "strange"},
                    {"studentList", QJsonArray{student("Ben", "13800000003", "wait")}}}};
    return QJsonDocument(QJsonObject{{"status", "1"}, {"data", QJsonObject{{"data", courses}}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

class tst_KLSuperCourseRows : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pressesOnARow_data();
    void pressesOnARow();
    void enterButtonFollowsTheMouse();
    void tooltips_data();
    void tooltips();
    void tooltipGoesWhenTheMouseLeavesTheCells();

private:
    KLSuperCourseDelegate::Cells cellsOf(int row) const;
    void moveTo(const QPoint& point);
    void leaveTheView();
    QColor buttonColour(int row) const;

    TestHttpServer server;
    QDialog host;
    Ui_KLMainWidget ui;
    std::unique_ptr<KLSuperLessonListDelegate> list;
    QList<QUrl> opened;
};

void tst_KLSuperCourseRows::initTestCase()
{
    QVERIFY(server.start());
    server.route("/course/employee/courselist.json",
                 [](const TestHttpRequest&, TestHttpExchange* exchange) { exchange->respond(200, courseList()); });
    KLHttpApi::setBaseUrl(server.baseUrl());
    KLDeployConfig::loadFromJson(QJsonObject{{"backOfficeHost", "office.example"}});
    ui.setupUi(&host);
    ui.stakedWidget->setCurrentWidget(ui.pageJianKe);
    list = std::make_unique<KLSuperLessonListDelegate>(&ui);
    // The page loads by itself shortly after it is built; the rows are used once that load is in.
    QTRY_COMPARE(server.requestCount("/course/employee/courselist.json"), 1);
    QTRY_VERIFY(ui.loadingWidget->isHidden());
    QCOMPARE(list->model()->rowCount(), 2);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
}

void tst_KLSuperCourseRows::init()
{
    opened.clear();
    KLScheduleServices::reset();
    KLScheduleServices::hooks().openUrl = [this](const QUrl& url) {
        opened << url;
        return true;
    };
    // Each function starts with the mouse outside the view, the last tooltip cell one that no function
    // uses (row 1's course name) and no button hovered.
    moveTo(cellsOf(1).courseName.center());
    leaveTheView();
}

void tst_KLSuperCourseRows::cleanupTestCase()
{
    list.reset();
    KLScheduleServices::reset();
}

KLSuperCourseDelegate::Cells tst_KLSuperCourseRows::cellsOf(int row) const
{
    const QModelIndex index = list->model()->index(row);
    const KLSuperCourseInfo course = index.data(Qt::UserRole).value<KLSuperCourseInfo>();
    return KLSuperCourseDelegate::getRenderRect(ui.superListView->visualRect(index), course.students.size());
}

void tst_KLSuperCourseRows::moveTo(const QPoint& point)
{
    // A move without a button, as mouse tracking delivers it to the view's viewport.
    QMouseEvent move(QEvent::MouseMove, point, ui.superListView->viewport()->mapToGlobal(point), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(ui.superListView->viewport(), &move);
}

void tst_KLSuperCourseRows::leaveTheView()
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(ui.superListView, &leave);
}

QColor tst_KLSuperCourseRows::buttonColour(int row) const
{
    // Left of the button's text, inside its rounded rectangle.
    const QPoint centre = cellsOf(row).join.center();
    return ui.superListView->viewport()->grab().toImage().pixelColor(centre.x() - 45, centre.y());
}

void tst_KLSuperCourseRows::pressesOnARow_data()
{
    QTest::addColumn<QString>("cell");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("enters");
    QTest::newRow("left press on the course name") << "course name" << int(Qt::LeftButton) << true << false;
    QTest::newRow("right press on the course name") << "course name" << int(Qt::RightButton) << true << false;
    QTest::newRow("left press on the enter button") << "join" << int(Qt::LeftButton) << false << true;
    QTest::newRow("right press on the enter button") << "join" << int(Qt::RightButton) << false << true;
    QTest::newRow("press on the teacher") << "teacher" << int(Qt::LeftButton) << false << false;
    QTest::newRow("press on the number") << "number" << int(Qt::LeftButton) << false << false;
}

void tst_KLSuperCourseRows::pressesOnARow()
{
    QFETCH(QString, cell);
    QFETCH(int, button);
    QFETCH(bool, opens);
    QFETCH(bool, enters);
    const KLSuperCourseDelegate::Cells cells = cellsOf(0);
    const QPoint point = cell == QLatin1String("course name") ? cells.courseName.center()
                         : cell == QLatin1String("join")      ? cells.join.center()
                         : cell == QLatin1String("teacher")   ? cells.teacher.center()
                                                              : cells.num.center();
    BusRecorder bus({QStringLiteral("EVT_PRE_ENTER_CLASS")});
    QTest::mousePress(ui.superListView->viewport(), Qt::MouseButton(button), Qt::NoModifier, point);
    QTest::mouseRelease(ui.superListView->viewport(), Qt::MouseButton(button), Qt::NoModifier, point);
    QCOMPARE(opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(opened.first(),
                 QUrl("https://office.example/teacherCourse/regularCourse.htm?teacherCourseId=501&subject=regularEnglish"));
    QCOMPARE(bus.events.size(), enters ? 1 : 0);
    if (enters) {
        const QVariantMap map = bus.payloads.first().cast<QVariantMap>();
        QCOMPARE(map.value("tchLessonId").toInt(), 11);
        QCOMPARE(map.value("materialId").toInt(), 57);
    }
}

void tst_KLSuperCourseRows::enterButtonFollowsTheMouse()
{
    KLSuperCourseDelegate* painter = list->painter();
    QSignalSpy redraws(painter, &KLSuperCourseDelegate::updateLessonUI);
    const QColor normal(0, 194, 82);
    const QColor hovered(0x01, 0xB0, 0x4C);
    QCOMPARE(buttonColour(0), normal);
    moveTo(cellsOf(0).join.center());
    QCOMPARE(painter->hoverLesson(), 11);
    QCOMPARE(redraws.size(), 1);
    QCOMPARE(redraws.last().first().toInt(), 11);
    QCOMPARE(buttonColour(0), hovered);
    QCOMPARE(buttonColour(1), normal);
    // Within the same button nothing more is redrawn.
    moveTo(cellsOf(0).join.center() + QPoint(3, 2));
    QCOMPARE(redraws.size(), 1);
    // Onto the other row's button, then off the buttons.
    moveTo(cellsOf(1).join.center());
    QCOMPARE(painter->hoverLesson(), 12);
    QCOMPARE(buttonColour(0), normal);
    QCOMPARE(buttonColour(1), hovered);
    moveTo(cellsOf(1).num.center());
    QCOMPARE(painter->hoverLesson(), 0);
    QCOMPARE(redraws.last().first().toInt(), 12);
    QCOMPARE(buttonColour(1), normal);
}

void tst_KLSuperCourseRows::tooltips_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("below"); // the tooltip's distance below the row's top
    QTest::newRow("first of two students") << 0 << "first student" << "<i>13800000001</i> 正常上课" << 32;
    QTest::newRow("second of two students") << 0 << "second student" << "13800000002 教师迟到" << 64;
    QTest::newRow("only student") << 1 << "first student" << "13800000003 等待上课" << 48;
    QTest::newRow("course name") << 0 << "course name" << "id:11" << 48;
    QTest::newRow("teacher") << 0 << "teacher" << "正在上课" << 48;
    QTest::newRow("teacher with an unknown status") << 1 << "teacher" << "" << 48;
}

void tst_KLSuperCourseRows::tooltips()
{
    QFETCH(int, row);
    QFETCH(QString, cell);
    QFETCH(QString, text);
    QFETCH(int, below);
    const KLSuperCourseDelegate::Cells cells = cellsOf(row);
    const QRect rect = cell == QLatin1String("first student")    ? cells.firstStudent
                       : cell == QLatin1String("second student") ? cells.secondStudent
                       : cell == QLatin1String("course name")    ? cells.courseName
                                                                 : cells.teacher;
    moveTo(rect.center());
    QLabel* tip = list->painter()->tooltip();
    QVERIFY(tip);
    QCOMPARE(tip->text(), text);
    QCOMPARE(tip->textFormat(), Qt::PlainText);
    QCOMPARE(tip->parentWidget(), ui.superListView);
    QCOMPARE(tip->pos(), QPoint(rect.left(), cells.num.top() + below));
    QVERIFY(tip->isVisible());
}

void tst_KLSuperCourseRows::tooltipGoesWhenTheMouseLeavesTheCells()
{
    KLSuperCourseDelegate* painter = list->painter();
    const KLSuperCourseDelegate::Cells cells = cellsOf(0);
    moveTo(cells.firstStudent.center());
    QPointer<QLabel> shown = painter->tooltip();
    QVERIFY(shown);
    // Over the view's empty space below the rows the tooltip stays: only leaving the view removes it.
    const QRect lastRow = ui.superListView->visualRect(list->model()->index(list->model()->rowCount() - 1));
    const QPoint empty(cells.firstStudent.center().x(), lastRow.bottom() + 20);
    QVERIFY(ui.superListView->viewport()->rect().contains(empty));
    QVERIFY(!ui.superListView->indexAt(empty).isValid());
    moveTo(empty);
    QCOMPARE(painter->tooltip(), shown.data());
    // Another cell of a row without a tooltip removes it; the same cell again shows none until another
    // tooltip cell has been visited.
    moveTo(cells.num.center());
    QVERIFY(!painter->tooltip());
    moveTo(cells.firstStudent.center());
    QVERIFY(!painter->tooltip());
    moveTo(cells.teacher.center());
    QVERIFY(painter->tooltip());
    moveTo(cells.firstStudent.center());
    QVERIFY(painter->tooltip());
    QCOMPARE(painter->tooltip()->text(), QStringLiteral("<i>13800000001</i> 正常上课"));
    leaveTheView();
    QVERIFY(!painter->tooltip());
    QTRY_VERIFY(!shown);
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLSuperCourseRows)
#include "tst_klsupercourserows.moc"
