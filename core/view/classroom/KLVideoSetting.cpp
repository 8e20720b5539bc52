/*
 * Runs the device and volume dialog in one of two modes, chosen by the own role. For any role but
 * staff, it lists this machine's devices from the live manager and applies each pick or volume
 * step locally. For staff, it shows a participant's reported devices and sends each pick or step
 * to that participant as a SetDevice message. Picker changes reach pick through
 * currentIndexChanged; the m_filling flag, set by FillGuard while initView or setDevices fills a
 * picker, keeps those fills from counting as picks. The four minus and plus labels act as buttons
 * through the event filter, moving a factor one entry along volumeSteps and handing it to the
 * apply methods.
 */
#include "KLVideoSetting.h"

#include "ui_KLVideoSetting.h"

#include "KLAgoraLiveManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QComboBox>
#include <QEvent>
#include <QJsonObject>
#include <QLabel>
#include <QVariantList>

#include <cmath>
#include <limits>

namespace {

// Compared with the role in the own self info; this one number decides every own-versus-staff
// branch in this dialog.
constexpr int kStaffRole = 3;

// Read afresh on each call, so the mode follows the self info as it is at that moment.
bool isStaff()
{
    return KLAppConfig::instance()->getSelfInfo().role == kStaffRole;
}

// Factors are written and shown in the shortest form with six significant digits: 2, 0.25, 1.5.
QString factorText(float factor)
{
    return QString::number(static_cast<double>(factor), 'g', 6);
}

// Selects the last entry marked current, or the first one when none is.
template <typename Entries, typename IsCurrent> int activeIndex(const Entries& entries, IsCurrent isCurrent)
{
    // Example: flags false, true, true give 2; all false, or an empty list, give 0, which callers
    // only apply when the list is not empty.
    int active = 0;
    for (int i = 0; i < entries.size(); ++i) {
        if (isCurrent(entries.at(i)))
            active = i;
    }
    return active;
}

} // namespace

KLVideoSetting::KLVideoSetting(QWidget* parent) : KLCommonDialog(parent), m_ui(std::make_unique<Ui_KLVideoSetting>())
{
    m_ui->setupUi(this);
    // Filled before the pickers are connected: the list as found is no choice of the user.
    initView();

    // Closing ends a running exec; the caller reads the stored factors whatever the result.
    connect(m_ui->btnClose, &QPushButton::clicked, this, &QDialog::close);
    // The index, not the text: two devices may share a name, and switching between them is a pick.
    connect(m_ui->cameraBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &KLVideoSetting::onCameraBoxChanged);
    connect(m_ui->audioBox, qOverload<int>(&QComboBox::currentIndexChanged), this, &KLVideoSetting::onAudioBoxChanged);
    connect(m_ui->micphoneBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &KLVideoSetting::onMicphoneBoxChanged);

    setFrameLess();
    // These labels are not buttons; eventFilter below catches their presses and maps each label to
    // a volume step.
    for (QLabel* label : {m_ui->labelMicMin, m_ui->labelMicPlus, m_ui->labelPlayerMin, m_ui->labelPlayerPlus})
        label->installEventFilter(this);
}

KLVideoSetting::~KLVideoSetting() = default;

const QVector<float>& KLVideoSetting::volumeSteps()
{
    // All seven are exact in binary, so a factor stored from this list and later compared with ==
    // in stepDown or stepUp still matches.
    static const QVector<float> steps{0.25f, 0.5f, 0.75f, 1.0f, 2.0f, 3.0f, 4.0f};
    return steps;
}

float KLVideoSetting::nearestStep(double factor)
{
    const QVector<float>& steps = volumeSteps();
    // Written so that NaN falls to the first step rather than through every comparison.
    if (!(factor > steps.first()))
        return steps.first();
    for (int i = 0; i + 1 < steps.size(); ++i) {
        const double low = steps.at(i);
        const double high = steps.at(i + 1);
        if (factor <= high)
            return (high - factor < factor - low) ? steps.at(i + 1) : steps.at(i);
    }
    // Reached only by factors above the last step, +infinity included.
    return steps.last();
}

void KLVideoSetting::initView()
{
    // Staff pickers stay empty here; only a participant's answer fills them, through setDevices.
    if (isStaff())
        return;
    // Held for the whole fill: clear, addItem and setCurrentIndex each emit currentIndexChanged,
    // and without the guard the first device listed would be applied as if picked.
    const FillGuard guard(m_filling);
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    const struct
    {
        KLAgoraLiveDeviceType kind;
        QComboBox* box;
    } pickers[] = {{KLAgoraLiveDeviceCamera, m_ui->cameraBox},
                   {KLAgoraLiveDeviceMicphone, m_ui->micphoneBox},
                   {KLAgoraLiveDeviceSpeaker, m_ui->audioBox}};
    for (const auto& picker : pickers) {
        // Each device's id is kept as item data, which selectById and pick read back; the name is
        // only shown.
        const QList<KLAgoraLiveDevice> devices = live.getAllDeviceByType(picker.kind);
        picker.box->clear();
        for (const KLAgoraLiveDevice& device : devices)
            picker.box->addItem(device.name, device.id);
        // With no devices the picker stays cleared at index -1.
        if (!devices.isEmpty())
            picker.box->setCurrentIndex(activeIndex(devices, [](const KLAgoraLiveDevice& d) { return d.current; }));
    }
}

void KLVideoSetting::setDevices(const QVariantMap& content)
{
    // Kept past this call: every later pick or volume step in this dialog is addressed to this
    // uid.
    m_inspectedUid = content.value("userId").toInt();
    {
        // The reported state is shown, not chosen: nothing goes back to the participant while it fills,
        // whether the pickers were empty or already held an earlier answer.
        const FillGuard guard(m_filling);
        const QVariantMap devices = content.value("devices").toMap();
        const struct
        {
            const char* key;
            QComboBox* box;
        } pickers[] = {{"camera", m_ui->cameraBox}, {"micphone", m_ui->micphoneBox}, {"audio", m_ui->audioBox}};
        for (const auto& picker : pickers) {
            // A missing key yields an empty list and leaves that picker cleared; each entry is
            // read for its name, id and active fields.
            const QVariantList entries = devices.value(picker.key).toList();
            picker.box->clear();
            for (const QVariant& entry : entries) {
                const QVariantMap device = entry.toMap();
                // The id is read as text whatever type it arrived as, since the pickers compare
                // and send ids as strings.
                picker.box->addItem(device.value("name").toString(), device.value("id").toString());
            }
            if (!entries.isEmpty())
                picker.box->setCurrentIndex(
                    activeIndex(entries, [](const QVariant& e) { return e.toMap().value("active").toBool(); }));
        }
    }
    // A factor that is not a finite float (a peer can send the text "nan", or 1e300) would show as
    // "xnan" or "xinf" and stick there; it reads as a missing factor does.
    const auto reported = [&content](const char* key) {
        const double factor = content.value(key).toDouble();
        if (!std::isfinite(factor) || std::fabs(factor) > std::numeric_limits<float>::max())
            return 0.0f;
        return static_cast<float>(factor);
    };
    // Example: a missing micVolume reads as 0 and shows x0; since 0 is no step, a press from there
    // goes to 0.5 up or 0.25 down.
    setRecordVolume(reported("micVolume"));
    setPlaybackVolume(reported("audioVolume"));
}

void KLVideoSetting::setCurCamera(const QString& id)
{
    selectById(m_ui->cameraBox, id);
}

void KLVideoSetting::setCurMicphone(const QString& id)
{
    selectById(m_ui->micphoneBox, id);
}

void KLVideoSetting::setCurAudio(const QString& id)
{
    selectById(m_ui->audioBox, id);
}

void KLVideoSetting::selectById(QComboBox* box, const QString& id)
{
    // The first item with the id wins, so of two items sharing an id the later one is never
    // selected here.
    for (int i = 0; i < box->count(); ++i) {
        if (box->itemData(i).toString() == id) {
            // Another index is a pick (through currentIndexChanged); the current one changes nothing.
            box->setCurrentIndex(i);
            return;
        }
    }
}

void KLVideoSetting::setRecordVolume(float factor)
{
    m_recordVolume = factor;
    // Example: 0.25 shows as x0.25 and 2 as x2.
    m_ui->labelMicVolume->setText(QString("x%1").arg(factorText(factor)));
}

void KLVideoSetting::setPlaybackVolume(float factor)
{
    m_playbackVolume = factor;
    m_ui->labelPlayerVolume->setText(QString("x%1").arg(factorText(factor)));
}

float KLVideoSetting::getRecordVolume() const
{
    return m_recordVolume;
}

float KLVideoSetting::getPlaybackVolume() const
{
    return m_playbackVolume;
}

bool KLVideoSetting::supportType(const QString& /*type*/)
{
    // Accepts no type; onRcv below is empty to match.
    return false;
}

void KLVideoSetting::onRcv(const QString& /*type*/, const QVariantMap& /*content*/, int /*sender*/, int /*target*/) {}

bool KLVideoSetting::eventFilter(QObject* watched, QEvent* event)
{
    // Acts on the press, so each press steps once; the watched label decides which factor moves
    // and in which direction.
    if (event->type() == QEvent::MouseButtonPress) {
        if (watched == m_ui->labelPlayerMin)
            onMinPlaybackVolume();
        else if (watched == m_ui->labelPlayerPlus)
            onPlusPlaybackVolume();
        else if (watched == m_ui->labelMicMin)
            onMinMicphoneVolume();
        else if (watched == m_ui->labelMicPlus)
            onPlusMicphoneVolume();
    }
    // The press goes on to the label.
    return KLCommonDialog::eventFilter(watched, event);
}

void KLVideoSetting::onCameraBoxChanged(int index)
{
    pick(m_ui->cameraBox, index, KLAgoraLiveDeviceCamera, "setCamera");
}

void KLVideoSetting::onAudioBoxChanged(int index)
{
    pick(m_ui->audioBox, index, KLAgoraLiveDeviceSpeaker, "setAudio");
}

void KLVideoSetting::onMicphoneBoxChanged(int index)
{
    pick(m_ui->micphoneBox, index, KLAgoraLiveDeviceMicphone, "setMicphone");
}

void KLVideoSetting::pick(QComboBox* box, int index, KLAgoraLiveDeviceType kind, const char* setDeviceType)
{
    // Filling, and clearing (index -1), are not picks.
    if (m_filling || index < 0)
        return;
    const QString id = box->itemData(index).toString();
    // Staff: nothing changes on this machine. The inspected participant receives the type key
    // (setCamera, setMicphone or setAudio) and the id, addressed to its uid.
    if (isStaff()) {
        send("classcontrol",
             QJsonObject{{"contentType", "SetDevice"},
                         {"userId", m_inspectedUid},
                         {"type", QString::fromLatin1(setDeviceType)},
                         {"deviceId", id}},
             m_inspectedUid);
        return;
    }
    // Own use: the live manager switches the device at once; kind, not the type key, selects which
    // device.
    KLAgoraLiveManager::instance().setCurDeviceByType(kind, id);
}

float KLVideoSetting::stepDown(float factor)
{
    const QVector<float>& steps = volumeSteps();
    const int at = steps.indexOf(factor); // exact: a factor between the steps matches none
    // Example: 1 steps down to 0.75 and 0.25 stays 0.25; a factor that is no step, such as 0 or
    // 1.4, goes to 0.25.
    return at <= 0 ? steps.first() : steps.at(at - 1);
}

float KLVideoSetting::stepUp(float factor)
{
    const QVector<float>& steps = volumeSteps();
    const int at = steps.indexOf(factor);
    // A factor that is no step goes to 0.5, the second step, whatever its size: 3.5 steps up to
    // 0.5.
    if (at < 0)
        return steps.at(1);
    // 4, the last step, stays 4.
    return at == steps.size() - 1 ? steps.last() : steps.at(at + 1);
}

void KLVideoSetting::onMinPlaybackVolume()
{
    applyPlaybackVolume(stepDown(m_playbackVolume));
}

void KLVideoSetting::onPlusPlaybackVolume()
{
    applyPlaybackVolume(stepUp(m_playbackVolume));
}

void KLVideoSetting::onMinMicphoneVolume()
{
    applyRecordVolume(stepDown(m_recordVolume));
}

void KLVideoSetting::onPlusMicphoneVolume()
{
    applyRecordVolume(stepUp(m_recordVolume));
}

void KLVideoSetting::applyPlaybackVolume(float factor)
{
    // Shown first in both modes. Staff then send the factor to the inspected participant; everyone
    // else stores and applies it locally.
    setPlaybackVolume(factor);
    if (isStaff()) {
        sendVolume("audioVolume", factor);
        return;
    }
    // Written in the form factorText gives, so the stored text reads back with toFloat to the same
    // step.
    KLConfig::setIniValue("devices/playbackVolume", factorText(factor));
    KLAgoraLiveManager::instance().addjustPlaybackVolume(factor);
}

void KLVideoSetting::applyRecordVolume(float factor)
{
    setRecordVolume(factor);
    if (isStaff()) {
        sendVolume("micphoneVolume", factor);
        return;
    }
    KLConfig::setIniValue("devices/recordVolume", factorText(factor));
    KLAgoraLiveManager::instance().addjustRecordVolume(factor);
}

void KLVideoSetting::sendVolume(const char* setDeviceType, float factor)
{
    // The volume goes as a JSON double; the receiving delegate snaps it to the nearest step before
    // use.
    send("classcontrol",
         QJsonObject{{"contentType", "SetDevice"},
                     {"userId", m_inspectedUid},
                     {"type", QString::fromLatin1(setDeviceType)},
                     {"volume", static_cast<double>(factor)}},
         m_inspectedUid);
}
