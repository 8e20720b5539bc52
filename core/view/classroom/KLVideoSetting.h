#pragma once

#include "KLAgoraLiveMessageHandler.h"
#include "KLCommonDialog.h"

#include <QVariantMap>
#include <QVector>

#include <memory>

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
    void initView();
    void onCameraBoxChanged(const QString& text);
    void onAudioBoxChanged(const QString& text);
    void onMicphoneBoxChanged(const QString& text);
    void onMinPlaybackVolume();
    void onPlusPlaybackVolume();
    void onMinMicphoneVolume();
    void onPlusMicphoneVolume();

    std::unique_ptr<Ui_KLVideoSetting> m_ui;
    float m_recordVolume = 0;
    float m_playbackVolume = 0;
    int m_inspectedUid = 0; // staff use: whose devices are shown
};
