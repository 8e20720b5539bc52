/*
 * Drives the device and volume settings dialog against fake media and messaging engines, in two
 * roles. Under role 1 the dialog works on this machine: step presses and device picks reach the
 * media engine as setPlayBackVolume, setRecordVolume and setCur* calls and are written to the ini
 * keys, and nothing is sent. Under role 3 it shows a participant's DeviceInfo answer passed to
 * setDevices, and each step or pick becomes one classcontrol SetDevice message to that
 * participant, with no engine call and no stored key. initTestCase wires the fakes into the live
 * manager once. init resets the role, the ini keys, the device lists and the recorded calls and
 * messages before every test.
 */
#include "AgoraFakes.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLVideoSetting.h"
#include "support/EngineDevices.h"

#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr int kOwnUid = 1001;       // a student: 125 * 8 + 1
// The userId carried in every staff-side answer below, and the target and userId that every staff
// message is expected to carry.
constexpr int kInspectedUid = 1017; // another student

// A picker as "Name=id" items, "*" before the selected one: "Cam A=c1,*Cam B=c2".
QString pickerState(const QComboBox* box)
{
    // An empty box gives an empty string. A box whose current index is -1 gives no star, so a row
    // can tell "nothing selected" apart from "first item selected".
    QStringList items;
    // The item data is read with toString, so the id each item stores appears after the '='.
    for (int i = 0; i < box->count(); ++i)
        items.append((i == box->currentIndex() ? "*" : "") + box->itemText(i) + "=" + box->itemData(i).toString());
    return items.join(',');
}

// The "DeviceInfo" device array of "Name=id" entries, "!" before an active one: "Cam=c1,!Cam2=c2".
QVariantList reportedDevices(const QString& text)
{
    QVariantList list;
    // SkipEmptyParts turns an empty text into an empty list, which the staff rows use for a kind
    // with no devices at all.
    for (QString entry : text.split(',', Qt::SkipEmptyParts)) {
        const bool active = entry.startsWith('!');
        if (active)
            entry.remove(0, 1);
        // section('=', 1) keeps everything after the first '=', so only the first '=' splits name
        // from id; "!Cam B=c2" becomes name "Cam B", id "c2", active true.
        list.append(QVariantMap{{"name", entry.section('=', 0, 0)}, {"id", entry.section('=', 1)}, {"active", active}});
    }
    return list;
}

// A content map as it arrives from the wire: through JSON text, so numbers are doubles.
QVariantMap wire(const QByteArray& json)
{
    // Text that is not a JSON object yields an empty map, so a malformed row would reach
    // setDevices as an answer with no fields.
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

// The volume keys and device keys are removed in init, so a test can check with isValid that the
// dialog stored nothing under them.
const QStringList kVolumeKeys{"devices/playbackVolume", "devices/recordVolume"};
const QStringList kDeviceKeys{"devices/audio", "devices/micphone", "devices/camera"};

} // namespace

// Each slot builds its own KLVideoSetting on the stack, so no dialog state carries over between
// tests. Only the shared singletons, the fake engines and the ini keys persist, and init resets
// them.
class tst_KLVideoSetting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void nearestStep_data();
    void nearestStep();
    void volumeStepsInOrder();

    void formAndClose();

    void ownSteps_data();
    void ownSteps();
    void ownFillingAppliesNothing_data();
    void ownFillingAppliesNothing();
    void ownPicks_data();
    void ownPicks();
    void ownChangesArriveWhileTheDialogRuns();

    void staffFillingSendsNothing_data();
    void staffFillingSendsNothing();
    void staffRefillOfAShownDialogSendsNothing();
    void staffPicks_data();
    void staffPicks();
    void staffSteps_data();
    void staffSteps();

private:
    void press(KLVideoSetting& dialog, const QString& label);
    QList<KLAgoraEnvelope::Parsed> sentMessages() const;
    QStringList engineCalls(const QString& prefix) const;

    // Holds the app data path for the whole run, so the ini writes made by the dialog land in a
    // directory that is removed when the test object goes away.
    QTemporaryDir m_data;
    // Its calls list records each applied setting as text, such as setPlayBackVolume(200) for a
    // factor of 2, and the tests compare or filter that list.
    FakeMediaEngine m_engine; // the facade keeps it for the whole run
    // Filled by the factory lambda when joinIm creates the messaging engine. Its sent list holds
    // every outgoing message text.
    FakeImEngine* m_im = nullptr;
};

void tst_KLVideoSetting::initTestCase()
{
    // The override below points into this directory, so it must exist before anything writes
    // configuration.
    QVERIFY(m_data.isValid());
    // From here on KLConfig reads and writes its ini values under the temporary directory.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    KLAppConfig::instance()->getSelfInfo().uid = kOwnUid;
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    FakeMediaEngine* engine = &m_engine;
    // The lambda returns the address of the member fake, so every video manager call in every test
    // reaches the same recorder.
    live.getVideoManager()->setEngineSource([engine] { return engine; });
    // The lambda stores each engine it creates in m_im, which lets the tests read the messages
    // sent through it.
    live.getMessageManager()->setImEngineFactory([this] { return m_im = new FakeImEngine; });
    // Sets up the live manager once for the whole run. The fifth list entry is left empty as
    // given.
    live.initAgora("app1", "signal-token", {"Ann", "Mac", QString::number(kOwnUid), "macOS 10.15", "", "3.4.3"});
    live.joinIm("77", "ignored");
    // joinIm must have called the factory. Otherwise every later m_im access would dereference
    // null.
    QVERIFY(m_im != nullptr);
    // Fakes a successful login under the own uid before any test, as the live session would report
    // it.
    emit m_im->onLoginSuccess(QString::number(kOwnUid));
}

void tst_KLVideoSetting::init()
{
    // Role 1 is the own-machine case. The staff tests switch to role 3 themselves, and this line
    // undoes that for the next test.
    KLAppConfig::instance()->getSelfInfo().role = 1;
    // With the keys removed, getIniValue returns an invalid QVariant until the code under test
    // writes one. The "untouched" and "nothing stored" checks depend on this.
    for (const QString& key : kVolumeKeys + kDeviceKeys)
        KLConfig::removeIniValue(key);
    // Empty device lists, then queryDevices, leave the manager holding no devices. A test that
    // needs devices sets them and queries again.
    m_engine.deviceManager.devices.clear();
    KLAgoraLiveManager::instance().queryDevices();
    // Cleared only after queryDevices, so any calls the query records are not counted against the
    // test.
    m_engine.calls.clear();
    m_im->sent.clear();
}

void tst_KLVideoSetting::cleanupTestCase()
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    // Leaves the class and logs out of messaging while the fakes are still alive.
    live.leaveClass();
    live.getMessageManager()->onLogout();
    // Runs any deleteLater requests now, so the objects they target are deleted before the event
    // loop is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // An empty path clears the override.
    KLConfig::setAppDataPathOverride(QString());
}

void tst_KLVideoSetting::press(KLVideoSetting& dialog, const QString& label)
{
    // The step controls are labels found by object name and driven by a real left click, as a user
    // would press them.
    auto* target = dialog.findChild<QLabel*>(label);
    QVERIFY2(target != nullptr, qPrintable(label));
    QTest::mouseClick(target, Qt::LeftButton);
}

QList<KLAgoraEnvelope::Parsed> tst_KLVideoSetting::sentMessages() const
{
    QList<KLAgoraEnvelope::Parsed> messages;
    // Texts that KLAgoraEnvelope::parse rejects are dropped. staffPicks compares the count against
    // the raw list to catch that.
    for (const QString& text : qAsConst(m_im->sent)) {
        KLAgoraEnvelope::Parsed parsed;
        if (KLAgoraEnvelope::parse(text.toUtf8(), &parsed))
            messages.append(parsed);
    }
    return messages;
}

QStringList tst_KLVideoSetting::engineCalls(const QString& prefix) const
{
    QStringList calls;
    // For example, the prefix "setCur" keeps only the device selections and skips volume calls.
    for (const QString& call : m_engine.calls) {
        if (call.startsWith(prefix))
            calls.append(call);
    }
    return calls;
}

void tst_KLVideoSetting::nearestStep_data()
{
    // Each row pairs an input factor with the volume step nearestStep must return.
    QTest::addColumn<double>("factor");
    QTest::addColumn<float>("step");

    // Every step must map to itself, whatever values volumeSteps holds.
    for (float step : KLVideoSetting::volumeSteps())
        QTest::newRow(qPrintable(QString("step %1").arg(step))) << double(step) << step;
    // A factor exactly halfway between two steps must resolve downward: 0.375 lies between 0.25
    // and 0.5, and 0.25 is expected.
    QTest::newRow("tie 0.375 takes the lower") << 0.375 << 0.25f;
    QTest::newRow("tie 1.5 takes the lower") << 1.5 << 1.0f;
    QTest::newRow("tie 3.5 takes the lower") << 3.5 << 3.0f;
    QTest::newRow("0.6 nearer 0.5") << 0.6 << 0.5f;
    QTest::newRow("0.7 nearer 0.75") << 0.7 << 0.75f;
    QTest::newRow("1.51 nearer 2") << 1.51 << 2.0f;
    QTest::newRow("2.4 nearer 2") << 2.4 << 2.0f;
    // Anything below the first step clamps to 0.25, including zero, negatives and minus infinity.
    QTest::newRow("0 below the steps") << 0.0 << 0.25f;
    QTest::newRow("negative") << -3.0 << 0.25f;
    QTest::newRow("just below the first") << 0.2499 << 0.25f;
    // Anything above the last step clamps to 4, including huge values and infinity.
    QTest::newRow("just above the last") << 4.0001 << 4.0f;
    QTest::newRow("far above") << 1e9 << 4.0f;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 4.0f;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << 0.25f;
    // NaN is expected to give the first step, 0.25.
    QTest::newRow("nan falls to the first") << std::numeric_limits<double>::quiet_NaN() << 0.25f;
}

void tst_KLVideoSetting::nearestStep()
{
    QFETCH(double, factor);
    QFETCH(float, step);
    // An exact float compare is fine here, because the expected values are the step floats
    // themselves.
    QCOMPARE(KLVideoSetting::nearestStep(factor), step);
}

void tst_KLVideoSetting::volumeStepsInOrder()
{
    // The order matters: plus and minus move one entry along this list, for example 1 plus goes to
    // 2 and 2 minus goes to 1.
    QCOMPARE(KLVideoSetting::volumeSteps(), QVector<float>({0.25f, 0.5f, 0.75f, 1.0f, 2.0f, 3.0f, 4.0f}));
}

void tst_KLVideoSetting::formAndClose()
{
    KLVideoSetting dialog(nullptr);
    // The dialog is frameless and translucent at a fixed 370 by 310.
    QCOMPARE(dialog.size(), QSize(370, 310));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
    // A fresh dialog labels both volume rows "x4.0". Labels set by later steps use the shorter
    // form, such as "x4".
    QCOMPARE(dialog.findChild<QLabel*>("labelPlayerVolume")->text(), QString("x4.0"));
    QCOMPARE(dialog.findChild<QLabel*>("labelMicVolume")->text(), QString("x4.0"));
    for (const char* name : {"labelPlayerMin", "labelPlayerPlus", "labelMicMin", "labelMicPlus", "btnClose"})
        QCOMPARE(dialog.findChild<QWidget*>(name)->cursor().shape(), Qt::PointingHandCursor);

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* close = dialog.findChild<QPushButton*>("btnClose");
    QCOMPARE(close->size(), QSize(18, 18));
    // The close button hides the dialog with a Rejected result.
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void tst_KLVideoSetting::ownSteps_data()
{
    // speaker picks the playback row, otherwise the record row. held is the factor the dialog
    // returns after the last press.
    QTest::addColumn<bool>("speaker");
    QTest::addColumn<float>("start");
    QTest::addColumn<QString>("presses"); // "+" and "-", in order
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("iniTexts");
    QTest::addColumn<QStringList>("engine");
    QTest::addColumn<float>("held");

    // Factor 1 plus gives 2, which is applied as setPlayBackVolume(200) because the engine takes
    // the factor times 100, and stored as "2". Plus again gives 3 (300).
    QTest::newRow("speaker at 1, plus twice")
        << true << 1.0f << "++" << QStringList{"x2", "x3"} << QStringList{"2", "3"}
        << QStringList{"setPlayBackVolume(200)", "setPlayBackVolume(300)"} << 3.0f;
    // At the top step, plus keeps 4 but still stores it and applies setRecordVolume(400) once
    // more.
    QTest::newRow("micro at 4, plus stays")
        << false << 4.0f << "+" << QStringList{"x4"} << QStringList{"4"} << QStringList{"setRecordVolume(400)"} << 4.0f;
    QTest::newRow("speaker at 4, plus stays") << true << 4.0f << "+" << QStringList{"x4"} << QStringList{"4"}
                                              << QStringList{"setPlayBackVolume(400)"} << 4.0f;
    QTest::newRow("speaker at 0.25, minus stays") << true << 0.25f << "-" << QStringList{"x0.25"} << QStringList{"0.25"}
                                                  << QStringList{"setPlayBackVolume(25)"} << 0.25f;
    // A start that is not a step moves as if from the first step: 1.5 minus stays at 0.25, and 1.5
    // plus goes to 0.5.
    QTest::newRow("micro at 1.5, minus snaps to 0.25")
        << false << 1.5f << "-" << QStringList{"x0.25"} << QStringList{"0.25"} << QStringList{"setRecordVolume(25)"}
        << 0.25f;
    QTest::newRow("speaker at 1.5, plus snaps to 0.5")
        << true << 1.5f << "+" << QStringList{"x0.5"} << QStringList{"0.5"} << QStringList{"setPlayBackVolume(50)"}
        << 0.5f;
    // An unset factor of 0 also moves from the first step, so plus goes to 0.5.
    QTest::newRow("micro at 0 (unset), plus") << false << 0.0f << "+" << QStringList{"x0.5"} << QStringList{"0.5"}
                                              << QStringList{"setRecordVolume(50)"} << 0.5f;
    // Three minuses walk 1 to 0.75, 0.5, 0.25, and the plus after the floor goes back to 0.5. Each
    // press is applied and stored.
    QTest::newRow("micro at 1, down to the floor")
        << false << 1.0f << "---+" << QStringList{"x0.75", "x0.5", "x0.25", "x0.5"}
        << QStringList{"0.75", "0.5", "0.25", "0.5"}
        << QStringList{"setRecordVolume(75)", "setRecordVolume(50)", "setRecordVolume(25)", "setRecordVolume(50)"}
        << 0.5f;
    QTest::newRow("speaker at 2, minus to 1") << true << 2.0f << "-" << QStringList{"x1"} << QStringList{"1"}
                                              << QStringList{"setPlayBackVolume(100)"} << 1.0f;
}

void tst_KLVideoSetting::ownSteps()
{
    QFETCH(bool, speaker);
    QFETCH(float, start);
    QFETCH(QString, presses);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, iniTexts);
    QFETCH(QStringList, engine);
    QFETCH(float, held);

    KLVideoSetting dialog(nullptr);
    // Setting a starting factor only updates the row. The empty-calls check after it proves that
    // no engine call is made.
    speaker ? dialog.setPlaybackVolume(start) : dialog.setRecordVolume(start);
    auto* value = dialog.findChild<QLabel*>(speaker ? "labelPlayerVolume" : "labelMicVolume");
    const QString key = speaker ? "devices/playbackVolume" : "devices/recordVolume";
    const QString otherKey = speaker ? "devices/recordVolume" : "devices/playbackVolume";
    QVERIFY(m_engine.calls.isEmpty()); // showing a factor applies nothing

    QStringList shown;
    QStringList stored;
    // After each press, the label text and the stored ini text are sampled, so the rows can check
    // every intermediate value.
    for (const QChar sign : presses) {
        const QString label = QString(speaker ? "labelPlayer" : "labelMic") + (sign == '+' ? "Plus" : "Min");
        press(dialog, label);
        shown.append(value->text());
        stored.append(KLConfig::getIniValue(key).toString());
    }
    QCOMPARE(shown, labels);
    QCOMPARE(stored, iniTexts);
    QCOMPARE(m_engine.calls, engine);
    // The getter returns the factor after the last press, which is the same as the last stored
    // value.
    QCOMPARE(speaker ? dialog.getPlaybackVolume() : dialog.getRecordVolume(), held);
    // The other row is untouched and nothing goes out.
    QVERIFY(!KLConfig::getIniValue(otherKey).isValid());
    QCOMPARE(speaker ? dialog.getRecordVolume() : dialog.getPlaybackVolume(), 0.0f);
    QVERIFY(m_im->sent.isEmpty());
}

void tst_KLVideoSetting::ownFillingAppliesNothing_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("savedCamera");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("micphone");
    QTest::addColumn<QString>("audio");

    // Device groups take the form "kind:Name=id,...", separated by ';'. The saved camera id c2 is
    // expected to be the selected camera, and mic and speaker fall on their first entries.
    QTest::newRow("one current per kind") << "cam:Cam A=c1,Cam B=c2;mic:Mic=m1;spk:Out A=s1,Out B=s2"
                                          << "c2"
                                          << "Cam A=c1,*Cam B=c2"
                                          << "*Mic=m1"
                                          << "*Out A=s1,Out B=s2";
    // When the saved id c1 matches two entries, the later one is expected to be selected.
    QTest::newRow("two cameras marked current: the later one") << "cam:Cam A=c1,Cam B=c2,Cam A again=c1"
                                                               << "c1"
                                                               << "Cam A=c1,Cam B=c2,*Cam A again=c1"
                                                               << ""
                                                               << "";
    // A kind with no devices leaves its picker completely empty.
    QTest::newRow("no device of a kind: empty picker") << "spk:Out=s1"
                                                       << ""
                                                       << ""
                                                       << ""
                                                       << "*Out=s1";
    QTest::newRow("no devices at all") << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "";
}

void tst_KLVideoSetting::ownFillingAppliesNothing()
{
    QFETCH(QString, devices);
    QFETCH(QString, savedCamera);
    QFETCH(QString, camera);
    QFETCH(QString, micphone);
    QFETCH(QString, audio);

    // The saved camera is written before queryDevices, so it is already in place when the manager
    // reads the device lists.
    if (!savedCamera.isEmpty())
        KLConfig::setIniValue("devices/camera", savedCamera);
    m_engine.deviceManager.devices = engineDevices(devices);
    KLAgoraLiveManager::instance().queryDevices();
    m_engine.calls.clear();
    // Captured after queryDevices and before the dialog exists, so the comparison below isolates
    // what the dialog itself writes, which must be nothing.
    QVariantMap savedBefore;
    for (const QString& key : kDeviceKeys)
        savedBefore.insert(key, KLConfig::getIniValue(key));

    KLVideoSetting dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Checked after the window is exposed, so that showing the dialog does not alter the selection
    // either.
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("cameraBox")), camera);
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("micphoneBox")), micphone);
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("audioBox")), audio);
    // Filling the pickers from the manager's lists must not apply any device to the engine.
    QCOMPARE(m_engine.calls, QStringList());
    for (const QString& key : kDeviceKeys)
        QCOMPARE(KLConfig::getIniValue(key), savedBefore.value(key));
    QVERIFY(m_im->sent.isEmpty());
}

void tst_KLVideoSetting::ownPicks_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("picker");
    // "index:N" picks in the box, "id:X" selects through setCur*, "rename:T" relabels the shown item
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("applied");
    QTest::addColumn<QString>("iniKey");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("state");

    // Three devices of each kind. queryDevices leaves the first id of each kind as the stored
    // value, which the no-pick rows below expect to find unchanged.
    const QString devices = "cam:Cam A=c1,Cam B=c2;mic:Mic A=m1,Mic B=m2;spk:Out A=s1,Out B=s2";
    QTest::newRow("camera picked in the box") << devices << "cameraBox"
                                              << "index:1" << QStringList{"setCurCameraDevice(c2)"} << "devices/camera"
                                              << "c2"
                                              << "Cam A=c1,*Cam B=c2";
    QTest::newRow("microphone picked in the box")
        << devices << "micphoneBox"
        << "index:1" << QStringList{"setCurMicphone(m2)"} << "devices/micphone"
        << "m2"
        << "Mic A=m1,*Mic B=m2";
    QTest::newRow("speaker by setCurAudio") << devices << "audioBox"
                                            << "id:s2" << QStringList{"setCurAudioDevice(s2)"} << "devices/audio"
                                            << "s2"
                                            << "Out A=s1,*Out B=s2";
    QTest::newRow("camera by setCurCamera") << devices << "cameraBox"
                                            << "id:c2" << QStringList{"setCurCameraDevice(c2)"} << "devices/camera"
                                            << "c2"
                                            << "Cam A=c1,*Cam B=c2";
    // Selecting the id that is already current is not a change: no setCur call is made, and the
    // stored m1 stays.
    QTest::newRow("setCurMicphone with the current id applies nothing")
        << devices << "micphoneBox"
        << "id:m1" << QStringList() << "devices/micphone"
        << "m1"
        << "*Mic A=m1,Mic B=m2";
    // An unknown id leaves the first item current and calls nothing. The same holds for the empty
    // id in the next row.
    QTest::newRow("setCurCamera with an unknown id selects nothing") << devices << "cameraBox"
                                                                     << "id:c9" << QStringList() << "devices/camera"
                                                                     << "c1"
                                                                     << "*Cam A=c1,Cam B=c2";
    QTest::newRow("setCurAudio with an empty id selects nothing") << devices << "audioBox"
                                                                  << "id:" << QStringList() << "devices/audio"
                                                                  << "s1"
                                                                  << "*Out A=s1,Out B=s2";
    // Changing the text of the current item must not count as selecting a device, so nothing is
    // applied.
    QTest::newRow("renaming the shown camera is no pick") << devices << "cameraBox"
                                                          << "rename:Cam Z" << QStringList() << "devices/camera"
                                                          << "c1"
                                                          << "*Cam Z=c1,Cam B=c2";
    // Items that share a name are told apart by id, so c2 is a real change from c1 even though the
    // labels match.
    QTest::newRow("two cameras of one name: the other one is a pick")
        << "cam:USB Camera=c1,USB Camera=c2"
        << "cameraBox"
        << "id:c2" << QStringList{"setCurCameraDevice(c2)"} << "devices/camera"
        << "c2"
        << "USB Camera=c1,*USB Camera=c2";
    QTest::newRow("two speakers of one name picked in the box")
        << "spk:Speakers=s1,Speakers=s2"
        << "audioBox"
        << "index:1" << QStringList{"setCurAudioDevice(s2)"} << "devices/audio"
        << "s2"
        << "Speakers=s1,*Speakers=s2";
}

void tst_KLVideoSetting::ownPicks()
{
    QFETCH(QString, devices);
    QFETCH(QString, picker);
    QFETCH(QString, action);
    QFETCH(QStringList, applied);
    QFETCH(QString, iniKey);
    QFETCH(QString, stored);
    QFETCH(QString, state);

    m_engine.deviceManager.devices = engineDevices(devices);
    KLAgoraLiveManager::instance().queryDevices();
    m_engine.calls.clear();

    KLVideoSetting dialog(nullptr);
    auto* box = dialog.findChild<QComboBox*>(picker);
    // For "id:" this yields an empty string, which is the empty-id row.
    const QString argument = action.section(':', 1);
    // Index actions go through the combo box signal path, and id actions go through the dialog's
    // public setters. Both must lead to the same apply and store.
    if (action.startsWith("index:"))
        box->setCurrentIndex(argument.toInt());
    else if (action.startsWith("rename:"))
        box->setItemText(box->currentIndex(), argument);
    else if (picker == "cameraBox")
        dialog.setCurCamera(argument);
    else if (picker == "micphoneBox")
        dialog.setCurMicphone(argument);
    else
        dialog.setCurAudio(argument);

    // Only the setCur calls are compared, so any volume calls the engine records do not affect
    // these rows.
    QCOMPARE(engineCalls("setCur"), applied);
    // toString on an unset key gives an empty string, so every row must name the value it expects.
    QCOMPARE(KLConfig::getIniValue(iniKey).toString(), stored);
    QCOMPARE(pickerState(box), state);
    QVERIFY(m_im->sent.isEmpty());
}

void tst_KLVideoSetting::ownChangesArriveWhileTheDialogRuns()
{
    // No microphones are given, so only the camera and speaker pickers have content.
    m_engine.deviceManager.devices = engineDevices("cam:Cam A=c1,Cam B=c2;spk:Out A=s1,Out B=s2");
    KLAgoraLiveManager::instance().queryDevices();
    m_engine.calls.clear();

    // As the wall does while a staff member's "SetDevice" comes in during the modal run.
    KLVideoSetting dialog(nullptr);
    // Starting factors are set before exec, as the caller would do before running the dialog.
    dialog.setRecordVolume(2);
    dialog.setPlaybackVolume(1);
    // A zero-delay timer runs inside exec's own event loop, so these setters act on the dialog
    // while it is modal, as a message arriving mid-run would.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.setCurCamera("c2");
        dialog.setCurAudio("s1"); // already current
        dialog.setRecordVolume(0.5f);
        // Clicking close ends exec. Without it the test would block inside the modal loop.
        dialog.findChild<QPushButton*>("btnClose")->click();
    });
    dialog.exec();

    // Only the camera change is applied. s1 was already the current speaker, so setCurAudio makes
    // no call.
    QCOMPARE(engineCalls("setCur"), QStringList{"setCurCameraDevice(c2)"});
    QCOMPARE(KLConfig::getIniValue("devices/camera").toString(), QString("c2"));
    // The later setRecordVolume call replaces the factor of 2, while the playback factor set
    // before exec is kept.
    QCOMPARE(dialog.getRecordVolume(), 0.5f);
    QCOMPARE(dialog.getPlaybackVolume(), 1.0f);
    QCOMPARE(dialog.findChild<QLabel*>("labelMicVolume")->text(), QString("x0.5"));
    QVERIFY(m_im->sent.isEmpty());
}

void tst_KLVideoSetting::staffFillingSendsNothing_data()
{
    QTest::addColumn<QVariantMap>("content");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("micphone");
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("micLabel");
    QTest::addColumn<QString>("audioLabel");
    QTest::addColumn<float>("micVolume");
    QTest::addColumn<float>("audioVolume");

    // Builds a DeviceInfo answer for the inspected uid. Each device kind is given in the
    // reportedDevices text form.
    const auto answer = [](const QString& cam, const QString& mic, const QString& spk, const QVariant& micVolume,
                           const QVariant& audioVolume) {
        return QVariantMap{{"contentType", "DeviceInfo"},
                           {"userId", kInspectedUid},
                           {"queryId", 1003},
                           {"micVolume", micVolume},
                           {"audioVolume", audioVolume},
                           {"devices", QVariantMap{{"camera", reportedDevices(cam)},
                                                   {"micphone", reportedDevices(mic)},
                                                   {"audio", reportedDevices(spk)}}}};
    };
    // The active entries become the current items, and the volume factors show as "x2" and "x1".
    QTest::newRow("full answer") << answer("Cam A=c1,!Cam B=c2", "!Mic=m1", "Out A=s1,!Out B=s2", 2.0, 1.0)
                                 << "Cam A=c1,*Cam B=c2"
                                 << "*Mic=m1"
                                 << "Out A=s1,*Out B=s2"
                                 << "x2"
                                 << "x1" << 2.0f << 1.0f;
    // With two active cameras the later one wins, matching the own-side rule for duplicates.
    QTest::newRow("two active: the later one")
        << answer("!Cam A=c1,Cam B=c2,!Cam C=c3", "", "", 0.25, 4.0) << "Cam A=c1,Cam B=c2,*Cam C=c3"
        << ""
        << ""
        << "x0.25"
        << "x4" << 0.25f << 4.0f;
    // With no active entry the first item is current.
    QTest::newRow("none active: the first one")
        << answer("Cam A=c1,Cam B=c2", "Mic A=m1,Mic B=m2", "", 0.5, 3.0) << "*Cam A=c1,Cam B=c2"
        << "*Mic A=m1,Mic B=m2"
        << ""
        << "x0.5"
        << "x3" << 0.5f << 3.0f;
    QTest::newRow("two cameras of one name")
        << answer("USB Camera=c1,!USB Camera=c2", "", "", 1.0, 1.0) << "USB Camera=c1,*USB Camera=c2"
        << ""
        << ""
        << "x1"
        << "x1" << 1.0f << 1.0f;
    // Values that are not steps, such as 1.5 and 0.3, are shown as received, not snapped to the
    // nearest step.
    QTest::newRow("factor off the steps shown unchanged") << answer("", "", "", 1.5, 0.3) << ""
                                                          << ""
                                                          << ""
                                                          << "x1.5"
                                                          << "x0.3" << 1.5f << 0.3f;
    // Missing keys read as factor 0 and show "x0". No devices means empty pickers.
    QTest::newRow("missing devices and volumes") << QVariantMap{{"userId", kInspectedUid}} << ""
                                                 << ""
                                                 << ""
                                                 << "x0"
                                                 << "x0" << 0.0f << 0.0f;
    // Number text such as "nan" and "inf" is expected to read as 0, not as a non-finite factor.
    QTest::newRow("nan and inf as text read as 0") << answer("", "", "", "nan", "inf") << ""
                                                   << ""
                                                   << ""
                                                   << "x0"
                                                   << "x0" << 0.0f << 0.0f;
    // Values beyond the float range, in either sign, also read as 0.
    QTest::newRow("factor too large for a float reads as 0") << answer("", "", "", 1e300, -1e300) << ""
                                                             << ""
                                                             << ""
                                                             << "x0"
                                                             << "x0" << 0.0f << 0.0f;
    // A devices value that is not an object fills no picker, while the volumes are still read.
    QTest::newRow("devices not an object")
        << wire(R"({"userId":1017,"devices":"camera","micVolume":1,"audioVolume":2})") << ""
        << ""
        << ""
        << "x1"
        << "x2" << 1.0f << 2.0f;
    // A camera value that is an object, not a list, gives no items. Each micphone element that is
    // not an object still becomes an item with empty name and id, the first one current. An
    // "active" value of "yes" is not true, but the single speaker is current anyway.
    QTest::newRow("device lists of the wrong kinds")
        << wire(R"({"userId":1017,"devices":{"camera":{"name":"x","id":"c1"},"micphone":[7,"m",null],)"
                R"("audio":[{"name":"Out","id":"s1","active":"yes"}]},"micVolume":2,"audioVolume":1})")
        << ""
        << "*=,=,="
        << "*Out=s1"
        << "x2"
        << "x1" << 2.0f << 1.0f;
}

void tst_KLVideoSetting::staffFillingSendsNothing()
{
    QFETCH(QVariantMap, content);
    QFETCH(QString, camera);
    QFETCH(QString, micphone);
    QFETCH(QString, audio);
    QFETCH(QString, micLabel);
    QFETCH(QString, audioLabel);
    QFETCH(float, micVolume);
    QFETCH(float, audioVolume);

    // Role 3 is the staff case: the dialog shows and controls another participant instead of this
    // machine.
    KLAppConfig::instance()->getSelfInfo().role = 3;
    // The staff member's own devices are not what the dialog shows.
    m_engine.deviceManager.devices = engineDevices("cam:Own Cam=o1;mic:Own Mic=o2;spk:Own Out=o3");
    KLAgoraLiveManager::instance().queryDevices();
    m_engine.calls.clear();

    KLVideoSetting dialog(nullptr);
    QCOMPARE(dialog.findChild<QComboBox*>("cameraBox")->count(), 0);
    // setDevices only fills the form. The checks below require that no message is sent and no
    // engine call is made.
    dialog.setDevices(content);

    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("cameraBox")), camera);
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("micphoneBox")), micphone);
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("audioBox")), audio);
    QCOMPARE(dialog.findChild<QLabel*>("labelMicVolume")->text(), micLabel);
    QCOMPARE(dialog.findChild<QLabel*>("labelPlayerVolume")->text(), audioLabel);
    QCOMPARE(dialog.getRecordVolume(), micVolume);
    QCOMPARE(dialog.getPlaybackVolume(), audioVolume);
    QCOMPARE(m_im->sent, QStringList());
    QCOMPARE(m_engine.calls, QStringList());
}

void tst_KLVideoSetting::staffRefillOfAShownDialogSendsNothing()
{
    KLAppConfig::instance()->getSelfInfo().role = 3;
    KLVideoSetting dialog(nullptr);
    // The first answer, from uid 1017, selects Cam A.
    dialog.setDevices(wire(R"({"userId":1017,"micVolume":1,"audioVolume":1,"devices":{)"
                           R"("camera":[{"name":"Cam A","id":"c1","active":true},{"name":"Cam B","id":"c2"}]}})"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A later answer replaces what is shown; its active entry is a different index, still no pick.
    dialog.setDevices(wire(R"({"userId":1025,"micVolume":3,"audioVolume":0.5,"devices":{)"
                           R"("camera":[{"name":"Cam X","id":"x1"},{"name":"Cam Y","id":"x2","active":true}],)"
                           R"("audio":[{"name":"Out","id":"s1","active":true}]}})"));
    // The second answer, from uid 1025, replaces every list and moves the selection to index 1,
    // yet it is still not treated as a pick.
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("cameraBox")), QString("Cam X=x1,*Cam Y=x2"));
    QCOMPARE(pickerState(dialog.findChild<QComboBox*>("audioBox")), QString("*Out=s1"));
    QCOMPARE(m_im->sent, QStringList());
    QCOMPARE(m_engine.calls, QStringList());

    // A pick afterwards goes to the participant of the latest answer.
    dialog.findChild<QComboBox*>("cameraBox")->setCurrentIndex(0);
    const QList<KLAgoraEnvelope::Parsed> sent = sentMessages();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().target, 1025);
    QCOMPARE(sent.first().content.value("userId").toInt(), 1025);
    QCOMPARE(sent.first().content.value("deviceId").toString(), QString("x1"));
}

void tst_KLVideoSetting::staffPicks_data()
{
    QTest::addColumn<QString>("picker");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("deviceId");

    // The rows refer to the fixed answer in staffPicks: index 1 of the cameras is c2. Index 0 of
    // the microphones is m1, a change because m2 is active there. Index 2 of the speakers is s3.
    QTest::newRow("another camera") << "cameraBox"
                                    << "index:1"
                                    << "setCamera"
                                    << "c2";
    QTest::newRow("another microphone") << "micphoneBox"
                                        << "index:0"
                                        << "setMicphone"
                                        << "m1";
    QTest::newRow("another speaker") << "audioBox"
                                     << "index:2"
                                     << "setAudio"
                                     << "s3";
    // c3 shares the name "Cam A" with the current c1, and it must still be sent as a change,
    // whether picked by index or by id.
    QTest::newRow("same-named camera") << "cameraBox"
                                       << "index:2"
                                       << "setCamera"
                                       << "c3";
    QTest::newRow("same-named camera by id") << "cameraBox"
                                             << "id:c3"
                                             << "setCamera"
                                             << "c3";
    // An empty type means no message is expected, because s1 is already the shown speaker.
    QTest::newRow("the shown speaker again: nothing") << "audioBox"
                                                      << "id:s1"
                                                      << ""
                                                      << "";
}

void tst_KLVideoSetting::staffPicks()
{
    QFETCH(QString, picker);
    QFETCH(QString, action);
    QFETCH(QString, type);
    QFETCH(QString, deviceId);

    KLAppConfig::instance()->getSelfInfo().role = 3;
    KLVideoSetting dialog(nullptr);
    // Each kind holds one active entry, and both the cameras and the speakers include a repeated
    // name.
    dialog.setDevices(wire(R"({"contentType":"DeviceInfo","userId":1017,"queryId":1003,"micVolume":2,)"
                           R"("audioVolume":1,"devices":{)"
                           R"("camera":[{"name":"Cam A","id":"c1","active":true},{"name":"Cam B","id":"c2"},)"
                           R"({"name":"Cam A","id":"c3"}],)"
                           R"("micphone":[{"name":"Mic A","id":"m1"},{"name":"Mic B","id":"m2","active":true}],)"
                           R"("audio":[{"name":"Out","id":"s1","active":true},{"name":"Out","id":"s2"},)"
                           R"({"name":"Out 3","id":"s3"}]}})"));
    // Filling from the answer must send nothing, so that the count below reflects only the action.
    QVERIFY(m_im->sent.isEmpty());

    auto* box = dialog.findChild<QComboBox*>(picker);
    const QString argument = action.section(':', 1);
    if (action.startsWith("index:"))
        box->setCurrentIndex(argument.toInt());
    else if (picker == "cameraBox")
        dialog.setCurCamera(argument);
    else
        dialog.setCurAudio(argument);

    const QList<KLAgoraEnvelope::Parsed> sent = sentMessages();
    // Equal sizes show that every sent text parsed as an envelope, so none was silently dropped by
    // sentMessages.
    QCOMPARE(sent.size(), m_im->sent.size());
    if (type.isEmpty()) {
        QCOMPARE(sent.size(), 0);
    } else {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().type, QString("classcontrol"));
        QCOMPARE(sent.first().target, kInspectedUid);
        // The whole content map is compared, so any extra or missing field fails the row.
        QCOMPARE(
            sent.first().content,
            QVariantMap(
                {{"contentType", "SetDevice"}, {"userId", kInspectedUid}, {"type", type}, {"deviceId", deviceId}}));
    }
    // Nothing of the staff member's own machine changes.
    QCOMPARE(engineCalls("setCur"), QStringList());
    for (const QString& key : kDeviceKeys)
        QVERIFY2(!KLConfig::getIniValue(key).isValid(), qPrintable(key));
}

void tst_KLVideoSetting::staffSteps_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("volume");
    QTest::addColumn<QString>("shown");

    // Starting factors are mic 2 and speaker 1, so plus and minus move to the neighbouring steps:
    // speaker 2 or 0.75, mic 3 or 1.
    const QByteArray answer = R"({"userId":1017,"micVolume":2,"audioVolume":1})";
    QTest::newRow("speaker plus") << answer << "labelPlayerPlus"
                                  << "audioVolume" << 2.0 << "x2";
    QTest::newRow("speaker minus") << answer << "labelPlayerMin"
                                   << "audioVolume" << 0.75 << "x0.75";
    QTest::newRow("micro plus") << answer << "labelMicPlus"
                                << "micphoneVolume" << 3.0 << "x3";
    QTest::newRow("micro minus") << answer << "labelMicMin"
                                 << "micphoneVolume" << 1.0 << "x1";
    // At the top step plus sends 4 again, just as the own side reapplies 4.
    QTest::newRow("micro at 4, plus sends 4 again")
        << QByteArray(R"({"userId":1017,"micVolume":4,"audioVolume":1})") << "labelMicPlus"
        << "micphoneVolume" << 4.0 << "x4";
    // A missing factor reads as 0 and moves from the first step: minus sends 0.25, and plus on
    // "nan" text sends 0.5.
    QTest::newRow("speaker missing, minus") << QByteArray(R"({"userId":1017})") << "labelPlayerMin"
                                            << "audioVolume" << 0.25 << "x0.25";
    QTest::newRow("speaker nan text, plus") << QByteArray(R"({"userId":1017,"audioVolume":"nan"})") << "labelPlayerPlus"
                                            << "audioVolume" << 0.5 << "x0.5";
}

void tst_KLVideoSetting::staffSteps()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, label);
    QFETCH(QString, type);
    QFETCH(double, volume);
    QFETCH(QString, shown);

    KLAppConfig::instance()->getSelfInfo().role = 3;
    KLVideoSetting dialog(nullptr);
    // The answer passes through wire, so the volumes arrive as the JSON-converted values rather
    // than as typed literals.
    dialog.setDevices(wire(answer));
    // One press sends one SetDevice message whose volume is the new step, expected as a double.
    press(dialog, label);

    const QList<KLAgoraEnvelope::Parsed> sent = sentMessages();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().type, QString("classcontrol"));
    QCOMPARE(sent.first().target, kInspectedUid);
    QCOMPARE(
        sent.first().content,
        QVariantMap({{"contentType", "SetDevice"}, {"userId", kInspectedUid}, {"type", type}, {"volume", volume}}));
    // The local label still follows the step, so the staff member sees the value that was just
    // sent.
    QCOMPARE(
        dialog.findChild<QLabel*>(label.startsWith("labelPlayer") ? "labelPlayerVolume" : "labelMicVolume")->text(),
        shown);
    // Remote control: nothing stored or applied here.
    for (const QString& key : kVolumeKeys)
        QVERIFY2(!KLConfig::getIniValue(key).isValid(), qPrintable(key));
    QCOMPARE(m_engine.calls, QStringList());
}

// Generates main() with a QApplication, which the widget tests need for showing windows and
// sending clicks.
QTEST_MAIN(tst_KLVideoSetting)
#include "tst_klvideosetting.moc"
