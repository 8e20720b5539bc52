/*
 * Checks that the classroom window sends a leave report to the school service only when it is left
 * through its Close button, and not after a kick-off or a synchronised quit. initTestCase logs in
 * once as the teacher and picks one of that teacher's lessons. init and cleanup give each data row
 * a fresh WallFixture and an empty request log. Each row opens a window, triggers one exit, and
 * waits for the room event and the window's deletion. It then uses a later server-time request as
 * a marker that any earlier report has already arrived.
 */
#include "QClassRoomWidget.h"

#include "DevcloudSchool.h"
#include "FakeWebView.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLCoursewareView.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLLogger.h"
#include "KLMessageBox.h"
#include "MBEventDispatcher.h"
#include "QtAVStandInSeam.h"
#include "SchoolData.h"
#include "SchoolServer.h"
#include "WallFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <memory>

// The classroom window's leave report, as devcloud's school service receives it: sent by the Close
// button's way out only, with the own live uid and the lesson id, and accepted by the server.

namespace {

const QString kTeacherAccount = QStringLiteral("teacher@tolvane.test");

// Listens for the room event for as long as it exists and records each payload text; the
// destructor unregisters, so the dispatcher never calls back into a counter that has gone out of
// scope at the end of leaveReport.
struct RoomEventCounter
{
    RoomEventCounter()
    {
        MBEventDispatcher::instance()->addEventListener(QClassRoomWidget::roomEventName(),
                                                        &RoomEventCounter::onRoomEvent, this);
    }
    ~RoomEventCounter()
    {
        MBEventDispatcher::instance()->removeEventListener(QClassRoomWidget::roomEventName(),
                                                           &RoomEventCounter::onRoomEvent, this);
    }
    void onRoomEvent(const QString&, const MBAny& payload)
    {
        texts.append(payload.cast<QString>());
        // The QPointer is null if the widget is already gone; deleteLater only takes effect once
        // deferred deletes are processed, which the QTRY check on window.isNull() waits for.
        if (window)
            window->deleteLater();
    }
    QPointer<QClassRoomWidget> window;
    QStringList texts;
};

// Returns, in recorded order, the requests whose path matches exactly, or an empty list if none
// does.
QList<RecordedRequest> requestsTo(const QList<RecordedRequest>& all, const QByteArray& path)
{
    QList<RecordedRequest> found;
    for (const RecordedRequest& request : all) {
        if (request.path == path)
            found.append(request);
    }
    return found;
}

} // namespace

class tst_QClassRoomWidgetLeave : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void leaveReport_data();
    void leaveReport();

private:
    DevcloudSchool m_devcloud;
    SchoolUser m_teacher;
    int m_lessonId = 0;
    QString m_token;
    std::unique_ptr<WallFixture> m_fixture;
};

void tst_QClassRoomWidgetLeave::initTestCase()
{
    // Saves QtTest's handler, lets the logger singleton be built, then reinstalls QtTest's
    // handler, so any handler the logger installs does not stay in place for the rest of the run.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    KLLogger::instance();
    qInstallMessageHandler(testHandler);
    QtAVStandInSeam::useFakeBackend();
    KLCoursewareView::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });

    QString error;
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
    m_teacher = m_devcloud.user(kTeacherAccount);
    QCOMPARE(m_teacher.role, 0);

    // Logged in as the teacher, as the login window would be.
    KLHttpRequest* login = KLHttpApi::login(kTeacherAccount, m_devcloud.password(kTeacherAccount),
                                            KLDeployConfig::current().appKey(0), "teacher", "00:11:22:33:44:55");
    QSignalSpy loggedIn(login, &KLHttpRequest::onSuccess);
    QVERIFY(loggedIn.wait(20000));
    // The success signal's first argument is the reply text; the token is read from its data.token
    // field and used for every later request.
    const QJsonObject reply = QJsonDocument::fromJson(loggedIn.first().first().toString().toUtf8()).object();
    m_token = reply.value("data").toObject().value("token").toString();
    QVERIFY(!m_token.isEmpty());
    KLHttpApi::setToken(m_token);

    // Takes the first lesson in the snapshot taught by this teacher; if there is none, m_lessonId
    // stays 0 and the check below fails.
    for (const SchoolLesson& lesson : m_devcloud.server().snapshot().lessons) {
        if (lesson.teacherId == m_teacher.id) {
            m_lessonId = lesson.tchLessonId;
            break;
        }
    }
    QVERIFY(m_lessonId != 0);
}

void tst_QClassRoomWidgetLeave::init()
{
    m_fixture = std::make_unique<WallFixture>();
    m_devcloud.clearRequests();
}

void tst_QClassRoomWidgetLeave::cleanup()
{
    m_fixture.reset();
    // Destroys any window still waiting on deleteLater before the next row builds its fixture.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    KLMessageBox::setAnswerHook(nullptr);
}

void tst_QClassRoomWidgetLeave::leaveReport_data()
{
    QTest::addColumn<QString>("exit");
    QTest::addColumn<bool>("reported");
    QTest::newRow("close") << "close" << true;
    QTest::newRow("kick-off") << "kick-off" << false;
    QTest::newRow("synchronised quit") << "sync" << false;
}

void tst_QClassRoomWidgetLeave::leaveReport()
{
    QFETCH(QString, exit);
    QFETCH(bool, reported);

    m_fixture->enter(m_teacher.liveUid());
    KLConfig::setIniValue("captureFrame", "FALSE");
    // The channel holds the lesson id as text, e.g. lesson 42 becomes "42", which is the "id"
    // value the leave body is compared with below.
    KLAppConfig::instance()->getRoomInfo().channel = QString::number(m_lessonId);
    RoomEventCounter events;
    auto* window = new QClassRoomWidget(nullptr);
    events.window = window;
    // Every message box shown on the way out gets true as its answer instead of waiting for a
    // user.
    KLMessageBox::setAnswerHook([](const QString&) { return true; });

    if (exit == "close")
        QTest::mouseClick(window->findChild<QPushButton*>("btnOver"), Qt::LeftButton);
    else if (exit == "kick-off")
        m_fixture->receive(WallFixture::kStaff, {{"contentType", "kickOff"}, {"userId", m_teacher.liveUid()}});
    else
        emit KLAgoraLiveNotify::instance().onAgoraLiveSyncQuit("over");
    // Each exit path must raise exactly one room event.
    QTRY_COMPARE(events.texts.size(), 1);
    QTRY_VERIFY(events.window.isNull());

    // Ask for the server's time after the exit; once its answer is in, a leave report sent before it
    // has long been received.
    KLHttpRequest* marker = KLHttpApi::requestNowTime();
    QSignalSpy markerDone(marker, &KLHttpRequest::onFinish);
    QVERIFY(markerDone.wait(20000));
    // Only the reported row polls for the request; the other rows rely on the marker alone before
    // checking for zero.
    if (reported)
        QTRY_COMPARE(requestsTo(m_devcloud.requests(), "/course/lesson/agoraLeave.json").size(), 1);

    const QList<RecordedRequest> leaves = requestsTo(m_devcloud.requests(), "/course/lesson/agoraLeave.json");
    QCOMPARE(leaves.size(), reported ? 1 : 0);
    if (!reported)
        return;
    const RecordedRequest& leave = leaves.first();
    QCOMPARE(leave.method, QByteArray("POST"));
    QCOMPARE(leave.header("Auth-Token"), m_token.toUtf8());
    const QJsonObject body = QJsonDocument::fromJson(leave.body).object();
    QCOMPARE(body, (QJsonObject{{"uid", m_teacher.liveUid()}, {"id", QString::number(m_lessonId)}}));

    // devcloud took it: the teacher's attendance left "in class" and the leave is on its report list.
    const auto attendance = [this] { return m_devcloud.server().snapshot().lesson(m_lessonId)->teacherStatus; };
    // Polled, because the server may apply the leave after the request is logged; on failure the
    // message shows the actual status.
    QTRY_VERIFY2(attendance() == "temp_leave" || attendance() == "normal", qPrintable(attendance()));
    const SchoolData data = m_devcloud.server().snapshot();
    bool listed = false;
    // listed becomes true if any report matches the kind, the lesson id and the teacher's id.
    for (const QJsonObject& report : data.reports) {
        listed = listed || (report.value("kind") == "leave" && report.value("tchLessonId") == m_lessonId &&
                            report.value("userId") == m_teacher.id);
    }
    QVERIFY(listed);
}

QTEST_MAIN(tst_QClassRoomWidgetLeave)
#include "tst_qclassroomwidget_leave.moc"
