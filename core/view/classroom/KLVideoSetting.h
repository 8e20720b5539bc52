#pragma once

#include "KLAgoraLiveDeviceType.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLCommonDialog.h"

#include <QVariantMap>
#include <QVector>

#include <memory>

class QComboBox;
class Ui_KLVideoSetting;

// The device and volume dialog of the classroom. Own use (any role but staff): the pickers list this
// machine's devices and every pick or volume step is applied through the live-class control and
// stored in config.ini at once. Staff use: the dialog shows what another participant's client reported
// in a "DeviceInfo" answer (setDevices), and every pick or step is sent to that participant as a
// "classcontrol" "SetDevice" message; filling the pickers sends nothing.
//
// A message handler only in order to send: never registered, it accepts no type. Main thread only.
class KLVideoSetting : public KLCommonDialog, public KLAgoraLiveMessageHandler
{
    Q_OBJECT

public:
    explicit KLVideoSetting(QWidget* parent);
    ~KLVideoSetting() override;

    // The seven volume factors a step moves between, lowest first: 0.25, 0.5, 0.75, 1, 2, 3, 4.
    static const QVector<float>& volumeSteps();
    // The step nearest to a finite factor (the lower one on a tie); factors outside the steps give the
    // first or the last.
    static float nearestStep(double factor);

    // Staff use: the content of a "DeviceInfo" answer.
    void setDevices(const QVariantMap& content);

    // Select the item whose device id equals id; an id that no item has changes nothing. Selecting
    // another item than the current one is a pick.
    void setCurCamera(const QString& id);
    void setCurMicphone(const QString& id);
    void setCurAudio(const QString& id);

    // Store a factor and show it.
    void setRecordVolume(float factor);
    void setPlaybackVolume(float factor);
    float getRecordVolume() const;
    float getPlaybackVolume() const;

    bool supportType(const QString& type) override;
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Sets a flag for its scope and restores what it was.
    class FillGuard
    {
    public:
        explicit FillGuard(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
        ~FillGuard() { m_flag = m_was; }
        FillGuard(const FillGuard&) = delete;
        FillGuard& operator=(const FillGuard&) = delete;

    private:
        bool& m_flag;
        bool m_was;
    };

    void initView();
    void onCameraBoxChanged(int index);
    void onAudioBoxChanged(int index);
    void onMicphoneBoxChanged(int index);
    void onMinPlaybackVolume();
    void onPlusPlaybackVolume();
    void onMinMicphoneVolume();
    void onPlusMicphoneVolume();

    void selectById(QComboBox* box, const QString& id);
    void pick(QComboBox* box, int index, KLAgoraLiveDeviceType kind, const char* setDeviceType);
    static float stepDown(float factor);
    static float stepUp(float factor);
    void applyPlaybackVolume(float factor);
    void applyRecordVolume(float factor);
    void sendVolume(const char* setDeviceType, float factor);

    std::unique_ptr<Ui_KLVideoSetting> m_ui;
    float m_recordVolume = 0;
    float m_playbackVolume = 0;
    int m_inspectedUid = 0; // staff use: whose devices are shown
    bool m_filling = false; // the pickers are being filled: index changes are no picks
};
