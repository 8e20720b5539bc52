#include "AgoraFakes.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "KLVideoItem.h"
#include "KLVideoSetting.h"
#include "KLVideoViewDelegate.h"
#include "WallFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

// The wall's device questions and remote settings, and the modal loops they run: the own device
// dialog, a staff member's view of another participant's devices and the kick-off question. The class
// may end while any of them is open.

namespace {

using F = WallFixture;

QString iniText(const QString& key)
{
    return KLConfig::getIniValue(key).toString();
}

QVariantMap control(const QString& kind, int about, const QVariantMap& more = {})
{
    QVariantMap content = more;
    content.insert("contentType", kind);
    content.insert("userId", about);
    return content;
}

// Runs action on the next turn of the event loop, which is inside the modal loop about to start.
void onceTheLoopRuns(QObject* context, std::function<void()> action)
{
    QTimer::singleShot(0, context, std::move(action));
}

QStringList comboIds(QComboBox* box)
{
    QStringList ids;
    for (int i = 0; i < box->count(); ++i)
        ids.append((i == box->currentIndex() ? "*" : "") + box->itemData(i).toString());
    return ids;
}

// The warnings and messages logged while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        current = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    int count(const QString& start) const
    {
        return static_cast<int>(std::count_if(lines.cbegin(), lines.cend(),
                                              [&start](const QString& line) { return line.startsWith(start); }));
    }
    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (current != nullptr)
            current->lines.append(message);
        if (current != nullptr && current->previous != nullptr)
            current->previous(type, context, message);
    }
    static inline LogCapture* current = nullptr;
    QtMessageHandler previous = nullptr;
};

// Ends a test that would otherwise wait for good on a modal window nobody closes: past its limit it notes
// which windows were open and closes every modal window, on every turn of whatever loop runs, until it is
// destroyed. A test checks expired() at its end, so a break fails with what stayed open instead of
// holding the suite until the runner's time-out.
class ModalWatchdog
{
public:
    explicit ModalWatchdog(int limitMs)
    {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &limit, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible())
                    open.append(QString::fromLatin1(widget->metaObject()->className()));
            }
            if (open.isEmpty())
                open.append(QStringLiteral("nothing visible"));
            sweep.start();
        });
        sweep.setInterval(0);
        QObject::connect(&sweep, &QTimer::timeout, &sweep, [] {
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        });
        limit.start(limitMs);
    }
    bool expired() const { return !open.isEmpty(); }
    QByteArray report() const { return "still open past the limit: " + open.join(QStringLiteral(", ")).toUtf8(); }

private:
    QTimer limit;
    QTimer sweep;
    QStringList open;
};

enum class Loop
{
    KickOffQuestion,
    KickOffFromTheTile,
    OwnDeviceDialog,
    StaffAnswerDialog,
};

enum class Ending
{
    WallDeleted,
    Disponse,
};

} // namespace

Q_DECLARE_METATYPE(Loop)
Q_DECLARE_METATYPE(Ending)

class tst_KLVideoViewDelegateDevices : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answerContent_data();
    void answerContent();
    void ownDialogFactorsReachTheNextAnswer();
    void setDeviceWhileTheOwnDialogIsOpen_data();
    void setDeviceWhileTheOwnDialogIsOpen();
    void staffSeesTheAnswer_data();
    void staffSeesTheAnswer();
    void classEndsInsideAModalLoop_data();
    void classEndsInsideAModalLoop();
    void unaskedDeviceInfoOpensNothing_data();
    void unaskedDeviceInfoOpensNothing();
    void deviceInfoFloodNeverNests();

private:
    std::unique_ptr<WallFixture> m_fixture;
};

void tst_KLVideoViewDelegateDevices::init()
{
    m_fixture = std::make_unique<WallFixture>();
}

void tst_KLVideoViewDelegateDevices::cleanup()
{
    m_fixture.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
}

void tst_KLVideoViewDelegateDevices::answerContent_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<QString>("answer");

    QTest::newRow("speakers, no microphone, one camera")
        << "spk:Out A=s1,Out B=s2;cam:Cam A=c1"
        << QVariantMap{{"devices/recordVolume", "0.5"}, {"devices/playbackVolume", "3"}}
        << R"(1003 {"audioVolume":3,"contentType":"DeviceInfo","devices":{"audio":[{"active":true,"id":"s1","name":"Out A"},{"active":false,"id":"s2","name":"Out B"}],"camera":[{"active":true,"id":"c1","name":"Cam A"}],"micphone":[]},"micVolume":0.5,"queryId":1003,"userId":1001})";
    QTest::newRow("no devices, saved microphone chosen")
        << "mic:Mic A=m1,Mic B=m2" << QVariantMap{{"devices/micphone", "m2"}}
        << R"(1003 {"audioVolume":1,"contentType":"DeviceInfo","devices":{"audio":[],"camera":[],"micphone":[{"active":false,"id":"m1","name":"Mic A"},{"active":true,"id":"m2","name":"Mic B"}]},"micVolume":2,"queryId":1003,"userId":1001})";
}

void tst_KLVideoViewDelegateDevices::answerContent()
{
    QFETCH(QString, devices);
    QFETCH(QVariantMap, ini);

    m_fixture->enter(F::kStudentA, ini, devices);
    m_fixture->makeWall();
    m_fixture->clearSent();
    m_fixture->receive(F::kStaff, control("QueryDevice", F::kStudentA, {{"queryId", F::kStaff}}));
    QFETCH(QString, answer);
    QCOMPARE(m_fixture->sent(), QStringList{answer});
    // To the asker's account alone, by the peer message: the other members never see the device list.
    QCOMPARE(m_fixture->im()->sentTo, QStringList{QString::number(F::kStaff)});
    QVERIFY(WallFixture::engine().stream.sent.isEmpty());
}

// A student's own dialog: the factors chosen in it are the ones the next answer reports.
void tst_KLVideoViewDelegateDevices::ownDialogFactorsReachTheNextAnswer()
{
    m_fixture->enter(F::kStudentA);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    bool ran = false;
    onceTheLoopRuns(wall, [&] {
        KLVideoSetting* dialog = wall->currentVideoSetting();
        QVERIFY(dialog != nullptr);
        QCOMPARE(QApplication::activeModalWidget(), dialog);
        QCOMPARE(dialog->getRecordVolume(), 2.0f);
        QCOMPARE(dialog->getPlaybackVolume(), 1.0f);
        QTest::mousePress(dialog->findChild<QLabel*>("labelPlayerPlus"), Qt::LeftButton);
        QTest::mousePress(dialog->findChild<QLabel*>("labelMicMin"), Qt::LeftButton);
        ran = true;
        dialog->findChild<QPushButton*>("btnClose")->click();
    });
    wall->onOpenVideoSetting(F::kStudentA);
    QVERIFY(ran);
    QCOMPARE(wall->currentVideoSetting(), nullptr);
    QCOMPARE(wall->getPlaybackVolume(), 2.0f);
    QCOMPARE(wall->getRecordVolume(), 1.0f);

    m_fixture->clearSent();
    m_fixture->receive(F::kStaff, control("QueryDevice", F::kStudentA, {{"queryId", F::kStaff}}));
    QCOMPARE(m_fixture->sent().size(), 1);
    QVERIFY2(m_fixture->sent().first().contains(R"("audioVolume":2,)"), qPrintable(m_fixture->sent().first()));
    QVERIFY2(m_fixture->sent().first().contains(R"("micVolume":1,)"), qPrintable(m_fixture->sent().first()));
}

// A staff member's setting arrives while the student's own dialog is open: the dialog shows it and
// applies it, and the factors are stored for the wall too.
void tst_KLVideoViewDelegateDevices::setDeviceWhileTheOwnDialogIsOpen_data()
{
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("shown"); // camera picker ids, microphone label
    QTest::addColumn<float>("record");

    QTest::newRow("camera through the dialog")
        << control("SetDevice", F::kStudentA, {{"type", "setCamera"}, {"deviceId", "c2"}})
        << QStringList{"setCurCameraDevice(c2)"} << "c1,*c2 x2" << 2.0f;
    QTest::newRow("unknown camera") << control("SetDevice", F::kStudentA, {{"type", "setCamera"}, {"deviceId", "c7"}})
                                    << QStringList() << "*c1,c2 x2" << 2.0f;
    QTest::newRow("microphone volume 0.75")
        << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", 0.75}})
        << QStringList{"setRecordVolume(75)"} << "*c1,c2 x0.75" << 0.75f;
    QTest::newRow("microphone volume 7 clamped")
        << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", 7}})
        << QStringList{"setRecordVolume(400)"} << "*c1,c2 x4" << 4.0f;
    QTest::newRow("microphone volume true ignored")
        << control("SetDevice", F::kStudentA, {{"type", "micphoneVolume"}, {"volume", true}}) << QStringList()
        << "*c1,c2 x2" << 2.0f;
}

void tst_KLVideoViewDelegateDevices::setDeviceWhileTheOwnDialogIsOpen()
{
    QFETCH(QVariantMap, content);

    m_fixture->enter(F::kStudentA);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QString shown;
    QStringList calls;
    onceTheLoopRuns(wall, [&] {
        KLVideoSetting* dialog = wall->currentVideoSetting();
        QVERIFY(dialog != nullptr);
        m_fixture->clearCalls();
        m_fixture->receive(F::kStaff, content);
        calls = m_fixture->engineCalls();
        shown = comboIds(dialog->findChild<QComboBox*>("cameraBox")).join(',') + " " +
                dialog->findChild<QLabel*>("labelMicVolume")->text();
        dialog->reject();
    });
    wall->onOpenVideoSetting(F::kStudentA);
    QTEST(calls, "calls");
    QTEST(shown, "shown");
    QTEST(wall->getRecordVolume(), "record");
    QFETCH(float, record);
    QCOMPARE(iniText("devices/recordVolume"), QString::number(record, 'g', 6));
}

void tst_KLVideoViewDelegateDevices::staffSeesTheAnswer_data()
{
    QTest::addColumn<int>("answerer");
    QTest::addColumn<int>("queryId");
    QTest::addColumn<QString>("shown"); // speaker picker ids; empty: no dialog

    QTest::newRow("answer to the own query") << F::kStudentA << F::kStaff << "s1,*s2";
    QTest::newRow("answer naming another asker") << F::kStudentA << 1011 << "";
    QTest::newRow("answer from a uid without a tile") << F::kAbsent << F::kStaff << "";
}

void tst_KLVideoViewDelegateDevices::staffSeesTheAnswer()
{
    QFETCH(int, answerer);
    QFETCH(int, queryId);

    m_fixture->enter(F::kStaff);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    wall->onOpenVideoSetting(answerer); // the question the answer is for
    m_fixture->clearSent();
    const QVariantList speakers{QVariantMap{{"name", "Out A"}, {"id", "s1"}, {"active", false}},
                                QVariantMap{{"name", "Out B"}, {"id", "s2"}, {"active", true}}};
    const QVariantMap answer = control(
        "DeviceInfo", answerer,
        {{"queryId", queryId}, {"audioVolume", 1}, {"micVolume", 2}, {"devices", QVariantMap{{"audio", speakers}}}});
    QString shown;
    bool ran = false;
    onceTheLoopRuns(wall, [&] {
        ran = true;
        if (auto* dialog = qobject_cast<KLVideoSetting*>(QApplication::activeModalWidget())) {
            QCOMPARE(wall->openDialogCount(), 1);
            shown = comboIds(dialog->findChild<QComboBox*>("audioBox")).join(',');
            dialog->reject();
        }
    });
    m_fixture->receive(answerer, answer);
    QTRY_VERIFY(ran);
    QTEST(shown, "shown");
    QCOMPARE(wall->openDialogCount(), 0);
    // Showing the answer sends nothing back.
    QCOMPARE(m_fixture->sent(), QStringList());
}

// The class ends while a modal loop of the wall runs: the loop returns, nothing touches the freed wall
// (AddressSanitizer watches), nothing more is sent, and the dialog goes.
void tst_KLVideoViewDelegateDevices::classEndsInsideAModalLoop_data()
{
    QTest::addColumn<Loop>("loop");
    QTest::addColumn<Ending>("ending");

    QTest::newRow("kick-off question, wall deleted") << Loop::KickOffQuestion << Ending::WallDeleted;
    QTest::newRow("kick-off question, disponse") << Loop::KickOffQuestion << Ending::Disponse;
    QTest::newRow("kick-off from the tile, wall deleted") << Loop::KickOffFromTheTile << Ending::WallDeleted;
    QTest::newRow("kick-off from the tile, disponse") << Loop::KickOffFromTheTile << Ending::Disponse;
    QTest::newRow("own device dialog, wall deleted") << Loop::OwnDeviceDialog << Ending::WallDeleted;
    QTest::newRow("own device dialog, disponse") << Loop::OwnDeviceDialog << Ending::Disponse;
    QTest::newRow("staff answer dialog, wall deleted") << Loop::StaffAnswerDialog << Ending::WallDeleted;
    QTest::newRow("staff answer dialog, disponse") << Loop::StaffAnswerDialog << Ending::Disponse;
}

void tst_KLVideoViewDelegateDevices::classEndsInsideAModalLoop()
{
    QFETCH(Loop, loop);
    QFETCH(Ending, ending);

    const bool staff = loop != Loop::OwnDeviceDialog;
    m_fixture->enter(staff ? F::kStaff : F::kStudentA);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    QPointer<KLVideoViewDelegate> watched(wall);
    if (ending == Ending::WallDeleted)
        m_fixture->releaseWall();
    m_fixture->clearSent();

    QPointer<QDialog> dialog; // the kick-off question lives on the stack of KLMessageBox::info
    bool sawDialog = false;
    bool ended = false;
    auto endTheClass = [&] {
        dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        sawDialog = !dialog.isNull();
        if (ending == Ending::WallDeleted)
            delete wall;
        else
            wall->disponse();
        ended = true;
    };

    switch (loop) {
    case Loop::KickOffQuestion:
    case Loop::KickOffFromTheTile:
        // The question is answered Yes after the class ended: nothing may be sent.
        KLMessageBox::setAnswerHook([&](const QString&) {
            endTheClass();
            return true;
        });
        if (loop == Loop::KickOffQuestion)
            wall->onKickOffUser(F::kStudentA);
        else
            wall->videoItem(F::kStudentA)->findChild<QPushButton*>("btnKickOff")->click();
        break;
    case Loop::OwnDeviceDialog:
        onceTheLoopRuns(&m_fixture->window(), endTheClass);
        wall->onOpenVideoSetting(F::kStudentA);
        break;
    case Loop::StaffAnswerDialog:
        wall->onOpenVideoSetting(F::kStudentA);
        m_fixture->clearSent();
        onceTheLoopRuns(&m_fixture->window(), endTheClass);
        m_fixture->receive(F::kStudentA, control("DeviceInfo", F::kStudentA, {{"queryId", F::kStaff}}));
        break;
    }

    QVERIFY(ended);
    QVERIFY(sawDialog);
    QCOMPARE(watched.isNull(), ending == Ending::WallDeleted);
    if (!watched.isNull()) {
        QCOMPARE(watched->openDialogCount(), 0);
        QCOMPARE(watched->currentVideoSetting(), nullptr);
        QCOMPARE(watched->videoItemCount(), 0);
    }
    QCOMPARE(m_fixture->sent(), QStringList());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_VERIFY(dialog.isNull());
}

// A "DeviceInfo" opens a modal dialog whose picks go back as device settings: a member who sends one
// unasked, naming somebody as its asker, opens nothing anywhere, and the drop is logged once.
void tst_KLVideoViewDelegateDevices::unaskedDeviceInfoOpensNothing_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("asked"); // the uid the own staff machine asked, 0 for none
    QTest::addColumn<int>("sender");
    QTest::addColumn<QVariantMap>("content");

    const auto info = [](int about, int queryId) {
        const QVariantList cameras{QVariantMap{{"name", "Forged"}, {"id", "forged-cam"}, {"active", true}}};
        return control("DeviceInfo", about,
                       {{"queryId", queryId}, {"micVolume", 4}, {"devices", QVariantMap{{"camera", cameras}}}});
    };
    QTest::newRow("student names the teacher") << F::kTeacher << 0 << F::kStudentA << info(F::kStudentA, F::kTeacher);
    QTest::newRow("student names staff who did not ask")
        << F::kStaff << 0 << F::kStudentA << info(F::kStudentA, F::kStaff);
    QTest::newRow("student names another student")
        << F::kStudentB << 0 << F::kStudentA << info(F::kStudentA, F::kStudentB);
    QTest::newRow("student answers the question staff put to another")
        << F::kStaff << F::kStudentB << F::kStudentA << info(F::kStudentA, F::kStaff);
    QTest::newRow("student answers in another's name")
        << F::kStaff << F::kStudentB << F::kStudentA << info(F::kStudentB, F::kStaff);
    QTest::newRow("teacher answers unasked") << F::kStaff << 0 << F::kTeacher << info(F::kTeacher, F::kStaff);
}

void tst_KLVideoViewDelegateDevices::unaskedDeviceInfoOpensNothing()
{
    QFETCH(int, own);
    QFETCH(int, asked);
    QFETCH(int, sender);
    QFETCH(QVariantMap, content);

    m_fixture->enter(own);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    if (asked != 0)
        wall->onOpenVideoSetting(asked);
    m_fixture->clearSent();
    m_fixture->clearCalls();
    const QVariant cameraBefore = KLConfig::getIniValue("devices/camera");

    // A dialog would run a loop of its own; this timer would see it there.
    QPointer<QWidget> opened;
    QTimer watch;
    watch.setInterval(0);
    connect(&watch, &QTimer::timeout, wall, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            opened = modal;
            modal->close();
        }
    });
    watch.start();
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        m_fixture->receive(sender, content);
    watch.stop();

    QVERIFY2(opened.isNull(), "a device dialog opened");
    QCOMPARE(wall->openDialogCount(), 0);
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY(qobject_cast<KLVideoSetting*>(widget) == nullptr);
    QCOMPARE(m_fixture->engineCalls(), QStringList());
    QCOMPARE(m_fixture->sent(), QStringList());
    QCOMPARE(KLConfig::getIniValue("devices/camera"), cameraBefore);
    // A drop the wall decides is logged once, however many follow (the dispatch refuses an answer in
    // another's name before the wall sees it).
    QVERIFY2(log.count("DeviceInfo from") <= 1, qPrintable(log.lines.join('\n')));
}

// A flood of answers while the asked-for dialog is open: no second dialog, no nested loop, one log
// line per sender, and no answer shows once its question was answered.
void tst_KLVideoViewDelegateDevices::deviceInfoFloodNeverNests()
{
    m_fixture->enter(F::kStaff);
    KLVideoViewDelegate* wall = m_fixture->makeWall();
    wall->onOpenVideoSetting(F::kStudentA);
    wall->onOpenVideoSetting(F::kStudentB);
    const QVariantMap fromA = control("DeviceInfo", F::kStudentA, {{"queryId", F::kStaff}});
    const QVariantMap fromB = control("DeviceInfo", F::kStudentB, {{"queryId", F::kStaff}});
    constexpr int kFlood = 300;
    const ModalWatchdog watchdog(20000);

    LogCapture log;
    bool flooding = false;
    bool nested = false;
    int dialogsDuringFlood = 0;
    int openDuringFlood = 0;
    // Runs whenever an event loop turns: during the flood only a nested loop could turn it.
    QTimer watch;
    watch.setInterval(0);
    connect(&watch, &QTimer::timeout, wall, [&] {
        if (flooding) {
            nested = true;
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        }
    });
    bool ran = false;
    onceTheLoopRuns(wall, [&] {
        ran = true;
        QVERIFY(qobject_cast<KLVideoSetting*>(QApplication::activeModalWidget()) != nullptr);
        watch.start();
        flooding = true;
        for (int i = 0; i < kFlood; ++i) {
            m_fixture->receive(F::kStudentA, fromA);
            m_fixture->receive(F::kStudentB, fromB);
        }
        flooding = false;
        openDuringFlood = wall->openDialogCount();
        for (QWidget* widget : QApplication::topLevelWidgets())
            dialogsDuringFlood += qobject_cast<KLVideoSetting*>(widget) != nullptr ? 1 : 0;
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    m_fixture->receive(F::kStudentA, fromA);
    watch.stop();
    QVERIFY2(!watchdog.expired(), watchdog.report().constData());
    QVERIFY(ran);
    QVERIFY(!nested);
    QCOMPARE(openDuringFlood, 1);
    QCOMPARE(dialogsDuringFlood, 1);
    QCOMPARE(wall->openDialogCount(), 0);
    QCOMPARE(log.count("DeviceInfo from 1001"), 1);
    QCOMPARE(log.count("DeviceInfo from 1009"), 1);

    // Both questions are answered: later answers open nothing.
    bool opened = false;
    onceTheLoopRuns(wall, [&] { opened = QApplication::activeModalWidget() != nullptr; });
    m_fixture->receive(F::kStudentB, fromB);
    m_fixture->receive(F::kStudentA, fromA);
    QCoreApplication::processEvents();
    QVERIFY2(!watchdog.expired(), watchdog.report().constData());
    QVERIFY(!opened);
    QCOMPARE(wall->openDialogCount(), 0);
}

QTEST_MAIN(tst_KLVideoViewDelegateDevices)
#include "tst_klvideoviewdelegate_devices.moc"
