#pragma once

#include "KLCommonDialog.h"

#include <QPointer>

#include <memory>

class HYCpuVideoRender;
class KLMicphoneRender;
class QComboBox;
class QListView;
class QMovie;
class Ui_KLTestMainWidget;

// The device test window: a network page that turns to the tests after a fixed delay, then a speaker
// test (the "test.mp3" beside the executable played on the chosen output), a microphone test (its level
// on a bar) and a camera test (its picture in a view), each answered YES or NO, and a result page. All
// device work goes through the live-class control. The answers stay in the window: nothing is stored,
// sent or restarted when it closes, whatever the result page's notice says.
//
// Created without parent, run modally, destroyed after the run. Main thread only.
class QTestMainWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    static constexpr int kDefaultNetworkCheckMs = 1000;

    explicit QTestMainWidget(QWidget* parent);
    ~QTestMainWidget() override;

    // Fills the box with the devices of the kind (0 speaker, 1 microphone, 2 camera) and selects the last
    // one flagged current (the first when none is); returns the number of devices.
    int initDeviceListByType(QComboBox* box, int kind);
    bool isSpeakerTestRunning() const { return m_speakerTesting; }

    // Test seam: how long the network page shows, for every window made afterwards (<= 0 restores 1000 ms).
    static void setNetworkCheckMs(int ms);

public slots:
    void closeWindow();
    void slot_speakerClicked();
    void slot_micClicked();
    void slot_cameraClicked();
    void slot_playSpeaker();
    void slot_canHear();
    void slot_cannotHear();
    void slot_canSee();
    void slot_cannotSee();
    void slot_canSee1();
    void slot_cannotSee1();
    void slot_testAgain();
    void slot_speakerChanged(int index);
    void slot_micChanged(int index);
    void slot_cameraChanged(int index);
    void onSwitchCaptureMode(bool checked);
    void slot_micVolumeChanged(int userId, int volume);
    void onTestNetworkSuccess(const QString& result);
    void onTestNetworkFail(int type, int code, const QString& message);
    void showNetworkTestResult();
    void slot_netTestOver(const QString& result);
    void stopAll();

private:
    void httpNetworkTest();
    void speakerTest();
    void stopSpeakerTest();
    void startCameraTest();
    void stopCameraTest();
    void setTiles(bool speaker, bool mic, bool camera);
    void answer(int device, bool works);
    void dropNetworkAnimation();

    std::unique_ptr<Ui_KLTestMainWidget> m_ui;
    KLMicphoneRender* m_level = nullptr;
    QListView* m_speakerView = nullptr;
    QListView* m_micView = nullptr;
    QListView* m_cameraView = nullptr;
    HYCpuVideoRender* m_cameraRender = nullptr;
    std::unique_ptr<QMovie> m_networkMovie;
    bool m_speakerTesting = false;
    bool m_cameraTesting = false; // the camera view is the engine's local view
};
