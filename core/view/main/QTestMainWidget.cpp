/*
 * Runs the device check dialog. Page 0 plays a network animation, and after a delay page 2 shows
 * speaker, microphone and camera tiles that the user answers in turn; each answer marks its tile
 * and result row and moves on to the next test, ending on page 3. Device lists come from the
 * shared live engine, and changing an entry makes it the engine's current device. The capture mode
 * radios persist to the ini key devices/captureMode. Two flags, m_speakerTesting and
 * m_cameraTesting, record which engine tests are running, so the stop paths and the destructor
 * know what to end.
 */
#include "QTestMainWidget.h"

#include "ui_KLTestMainWidget.h"

#include "KLMicphoneRender.h"

#include "HYCpuVideoRender.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QCoreApplication>
#include <QListView>
#include <QMovie>
#include <QTimer>
#include <QtDebug>

namespace {

// Tile backgrounds: white for the active tile, grey for the others (see setTiles).
const QString kGrey = QStringLiteral("background:rgb(240,240,240);");
const QString kWhite = QStringLiteral("background:white;");
const QString kCaptureModeKey = QStringLiteral("devices/captureMode");

// Shared by every dialog; setNetworkCheckMs changes it for checks started later.
int& networkCheckMs()
{
    static int ms = QTestMainWidget::kDefaultNetworkCheckMs;
    return ms;
}

// The catalogue holds these texts under the plain object context, shared with other windows.
QString translated(const char* text)
{
    return QObject::tr(text);
}

KLAgoraLiveManager& live()
{
    return KLAgoraLiveManager::instance();
}

} // namespace

QTestMainWidget::QTestMainWidget(QWidget* parent)
    : KLCommonDialog(parent), m_ui(std::make_unique<Ui_KLTestMainWidget>())
{
    // The engine is asked for its devices before the lists below read them.
    m_ui->setupUi(this);
    live().queryDevices();

    // The camera preview draws into this render, a child of widgetVideo sized to it once.
    m_cameraRender = new HYCpuVideoRender(m_ui->widgetVideo);
    m_cameraRender->resize(m_ui->widgetVideo->size());

    setFrameLess();

    // Own list views are given to the three boxes; the loop below removes the frame and shadow
    // from their popup windows.
    m_speakerView = new QListView(this);
    m_micView = new QListView(this);
    m_cameraView = new QListView(this);
    m_ui->cmbSpeaker->setView(m_speakerView);
    m_ui->cmbMic->setView(m_micView);
    m_ui->cmbCamera->setView(m_cameraView);
    m_level = new KLMicphoneRender(m_ui->pageTestMic);
    m_level->setGeometry(120, 190, 275, 24);

    // The style sheet draws the rounded list; the popup window around it must not add a frame or shadow.
    for (QComboBox* box : {m_ui->cmbSpeaker, m_ui->cmbMic, m_ui->cmbCamera}) {
        QWidget* popup = box->view()->window();
        popup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        popup->setAttribute(Qt::WA_TranslucentBackground);
    }

    initDeviceListByType(m_ui->cmbSpeaker, 0);
    initDeviceListByType(m_ui->cmbMic, 1);
    // A camera count of 0 puts the no-camera picture in its place.
    if (initDeviceListByType(m_ui->cmbCamera, 2) == 0)
        m_ui->labelNoCamera->setStyleSheet(QStringLiteral("background-image:url(:/image/detect/img_nocamera.png);"));

    m_ui->stackedWidgetMain->setCurrentIndex(0);
    m_ui->stackedWidgetTest->setCurrentIndex(0);

    // gpuMode is written only when unset: "TRUE" for role 0, "FALSE" for any other role. An
    // existing value is never changed here.
    if (KLConfig::getIniValue(QStringLiteral("gpuMode")).toString().isEmpty()) {
        const bool teacher = KLAppConfig::instance()->getSelfInfo().role == 0;
        KLConfig::setIniValue(QStringLiteral("gpuMode"), teacher ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    }
    const QVariant storedMode = KLConfig::getIniValue(kCaptureModeKey);
    // A missing capture mode, or the stored value 3, is reset to 0 before the radios are set from
    // it.
    if (!storedMode.isValid() || storedMode.toUInt() == 3)
        KLConfig::setIniValue(kCaptureModeKey, 0);
    // The radios are set before their toggled signals are connected, so this does not run
    // onSwitchCaptureMode.
    switch (KLConfig::getIniValue(kCaptureModeKey).toInt()) {
    case 2: m_ui->radioMF->setChecked(true); break;
    case 1: m_ui->radioVFM->setChecked(true); break;
    case 0: m_ui->radioDS->setChecked(true); break;
    default: break;
    }
    m_ui->groupBox->hide();
    // Each result row stands alone: an exclusive radio button could not be unchecked again after Again.
    for (QRadioButton* row : {m_ui->rbtnSpeaker, m_ui->rbtnMicrophone, m_ui->rbtnCamera})
        row->setAutoExclusive(false);

    connect(m_ui->btnClose, &QPushButton::clicked, this, &QTestMainWidget::closeWindow);
    connect(m_ui->btnFinish, &QPushButton::clicked, this, &QTestMainWidget::closeWindow);
    connect(m_ui->btnSpeaker, &QPushButton::clicked, this, &QTestMainWidget::slot_speakerClicked);
    connect(m_ui->btnMic, &QPushButton::clicked, this, &QTestMainWidget::slot_micClicked);
    connect(m_ui->btnCamera, &QPushButton::clicked, this, &QTestMainWidget::slot_cameraClicked);
    connect(m_ui->btnTestSpeaker, &QPushButton::clicked, this, &QTestMainWidget::slot_playSpeaker);
    connect(m_ui->btnCanHear, &QPushButton::clicked, this, &QTestMainWidget::slot_canHear);
    connect(m_ui->btnCannotHear, &QPushButton::clicked, this, &QTestMainWidget::slot_cannotHear);
    connect(m_ui->btnCanSee, &QPushButton::clicked, this, &QTestMainWidget::slot_canSee);
    connect(m_ui->btnCannotSee, &QPushButton::clicked, this, &QTestMainWidget::slot_cannotSee);
    connect(m_ui->btnCanSee1, &QPushButton::clicked, this, &QTestMainWidget::slot_canSee1);
    connect(m_ui->btnCannotSee1, &QPushButton::clicked, this, &QTestMainWidget::slot_cannotSee1);
    connect(m_ui->btnTestAgain, &QPushButton::clicked, this, &QTestMainWidget::slot_testAgain);
    // The device lists were filled before these connections, so the initial selections do not
    // switch devices.
    connect(m_ui->cmbSpeaker, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &QTestMainWidget::slot_speakerChanged);
    connect(m_ui->cmbMic, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &QTestMainWidget::slot_micChanged);
    connect(m_ui->cmbCamera, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &QTestMainWidget::slot_cameraChanged);
    connect(m_ui->radioDS, &QRadioButton::toggled, this, &QTestMainWidget::onSwitchCaptureMode);
    connect(m_ui->radioMF, &QRadioButton::toggled, this, &QTestMainWidget::onSwitchCaptureMode);
    connect(m_ui->radioVFM, &QRadioButton::toggled, this, &QTestMainWidget::onSwitchCaptureMode);
    // Volume reports from the engine move the level bar whichever page is shown.
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveVolumeChanged, this,
            &QTestMainWidget::slot_micVolumeChanged);

    m_networkMovie = std::make_unique<QMovie>(QStringLiteral(":/image/detect/Network.gif"));
    m_ui->labelChkNet->setScaledContents(true);
    m_ui->labelChkNet->setMovie(m_networkMovie.get());
    // The animation runs on page 0 until showNetworkTestResult moves to page 2 after
    // networkCheckMs.
    m_networkMovie->start();
    httpNetworkTest();
}

QTestMainWidget::~QTestMainWidget()
{
    // Destroyed without Finish or the close button: the engine must not keep drawing into the camera
    // view, which goes with this window.
    if (m_cameraTesting)
        stopCameraTest();
    // The label must not keep the movie it shows past the movie's life.
    m_ui->labelChkNet->setMovie(nullptr);
}

void QTestMainWidget::startCameraTest()
{
    live().testCamera(m_cameraRender);
    // The flag records that the engine draws into m_cameraRender; the destructor reads it.
    m_cameraTesting = true;
}

void QTestMainWidget::stopCameraTest()
{
    live().stopTestCamera();
    m_cameraTesting = false;
}

void QTestMainWidget::setNetworkCheckMs(int ms)
{
    // Zero or a negative value restores the default.
    networkCheckMs() = ms > 0 ? ms : kDefaultNetworkCheckMs;
}

int QTestMainWidget::initDeviceListByType(QComboBox* box, int kind)
{
    // A kind of 0, 1 or 2 is passed for the speaker, microphone and camera lists respectively.
    const QList<KLAgoraLiveDevice> devices = live().getAllDeviceByType(static_cast<KLAgoraLiveDeviceType>(kind));
    int selected = 0;
    for (int i = 0; i < devices.size(); ++i) {
        const KLAgoraLiveDevice& device = devices.at(i);
        box->addItem(device.name, device.id);
        // The device name also serves as the item's tooltip.
        box->setItemData(i, device.name, Qt::ToolTipRole);
        // The engine's current device is selected; if none is flagged, index 0 is selected.
        if (device.current)
            selected = i;
    }
    if (!devices.isEmpty())
        box->setCurrentIndex(selected);
    return devices.size();
}

void QTestMainWidget::httpNetworkTest()
{
    // Reports success at once with an empty result; the result page then appears after the delay.
    onTestNetworkSuccess(QString());
}

void QTestMainWidget::onTestNetworkSuccess(const QString& result)
{
    qInfo() << "network test:" << result;
    // With the dialog as context, the timer is dropped if the dialog is destroyed first.
    QTimer::singleShot(networkCheckMs(), this, &QTestMainWidget::showNetworkTestResult);
}

void QTestMainWidget::onTestNetworkFail(int, int, const QString&)
{
    m_ui->labelTest->setStyleSheet(QStringLiteral("color:red;"));
    m_ui->labelTest->setText(translated("Network test failed !"));
}

void QTestMainWidget::dropNetworkAnimation()
{
    // Returns at once after the first call, since the movie is reset below.
    if (!m_networkMovie)
        return;
    m_networkMovie->stop();
    // The label is detached before the movie it shows is freed.
    m_ui->labelChkNet->setMovie(nullptr);
    m_networkMovie.reset();
}

void QTestMainWidget::showNetworkTestResult()
{
    dropNetworkAnimation();
    m_ui->stackedWidgetMain->setCurrentIndex(2);
    m_ui->labelTitle->setText(tr("Device Check"));
}

void QTestMainWidget::slot_netTestOver(const QString& result)
{
    dropNetworkAnimation();
    // An empty result shows page 1; any other result shows page 2.
    m_ui->stackedWidgetMain->setCurrentIndex(result.isEmpty() ? 1 : 2);
    m_ui->labelTitle->setText(QStringLiteral("Device Check"));
}

void QTestMainWidget::stopAll()
{
    // Only the speaker stop checks its own flag; the microphone and camera stops are called
    // unconditionally.
    stopSpeakerTest();
    live().stopTestMicphone();
    stopCameraTest();
}

void QTestMainWidget::closeWindow()
{
    stopAll();
    close();
}

void QTestMainWidget::speakerTest()
{
    if (m_speakerTesting)
        return;
    // Plays test.mp3 from the application's directory; the speaker list is locked while it plays.
    live().testPlayback(QCoreApplication::applicationDirPath() + QStringLiteral("/test.mp3"));
    m_ui->btnTestSpeaker->setText(translated("Click to stop the audio"));
    m_ui->cmbSpeaker->setEnabled(false);
    m_speakerTesting = true;
}

void QTestMainWidget::stopSpeakerTest()
{
    if (!m_speakerTesting)
        return;
    qDebug() << "run here !!!";
    live().stopTestPlayback();
    m_ui->btnTestSpeaker->setText(translated("Click to play the audio"));
    m_ui->cmbSpeaker->setEnabled(true);
    m_speakerTesting = false;
}

void QTestMainWidget::slot_playSpeaker()
{
    if (m_speakerTesting)
        stopSpeakerTest();
    else
        speakerTest();
}

void QTestMainWidget::setTiles(bool speaker, bool mic, bool camera)
{
    m_ui->widgetSpeaker->setStyleSheet(speaker ? kWhite : kGrey);
    m_ui->widgetMic->setStyleSheet(mic ? kWhite : kGrey);
    m_ui->widgetCamera->setStyleSheet(camera ? kWhite : kGrey);
}

void QTestMainWidget::slot_speakerClicked()
{
    // The speaker and mic tiles stop every test first; the camera tile does not.
    stopAll();
    setTiles(true, false, false);
    m_ui->stackedWidgetTest->setCurrentIndex(0);
}

void QTestMainWidget::slot_micClicked()
{
    stopAll();
    setTiles(false, true, false);
    m_ui->stackedWidgetTest->setCurrentIndex(1);
    // Entering the mic page starts the engine's mic test, whose volume reports drive the level
    // bar.
    live().testMicphone();
}

void QTestMainWidget::slot_cameraClicked()
{
    setTiles(false, false, true);
    m_ui->stackedWidgetTest->setCurrentIndex(2);
    // Starts the camera preview without stopping the other tests.
    startCameraTest();
}

void QTestMainWidget::slot_speakerChanged(int)
{
    // Playback stops before the speaker device changes and is not restarted.
    stopSpeakerTest();
    live().setCurDeviceByType(KLAgoraLiveDeviceType(0), m_ui->cmbSpeaker->currentData().toString());
}

void QTestMainWidget::slot_micChanged(int)
{
    live().setCurDeviceByType(KLAgoraLiveDeviceType(1), m_ui->cmbMic->currentData().toString());
    // Restarts the mic test on the newly chosen device.
    live().testMicphone();
}

void QTestMainWidget::slot_cameraChanged(int)
{
    // The preview is stopped, switched and restarted, even when the camera page is not shown.
    stopCameraTest();
    live().setCurDeviceByType(KLAgoraLiveDeviceType(2), m_ui->cmbCamera->currentData().toString());
    startCameraTest();
}

void QTestMainWidget::onSwitchCaptureMode(bool checked)
{
    // A change between radios fires toggled for the unchecked one and for the checked one; only
    // the checked one acts.
    if (!checked)
        return;
    const QObject* from = sender();
    // The sender gives the mode: radioDS is 0, radioVFM is 1, and any other sender (radioMF) is 2.
    const int mode = from == m_ui->radioDS ? 0 : from == m_ui->radioVFM ? 1 : 2;
    // Choosing the mode that is already stored does nothing.
    if (mode == KLConfig::getIniValue(kCaptureModeKey).toInt())
        return;
    KLConfig::setIniValue(kCaptureModeKey, mode);
    stopCameraTest();
    live().setCaptureMode(mode);
    startCameraTest();
}

void QTestMainWidget::slot_micVolumeChanged(int, int volume)
{
    // The volume is divided by 100, so a report of 50 sets the level to 0.5.
    m_level->setLevel(volume / 100.0);
}

void QTestMainWidget::answer(int device, bool works)
{
    // Device index 0, 1 or 2 selects the same entry in all three arrays; the tile's image name
    // joins that entry with "correct" or "error".
    static const char* const images[] = {"speaker", "microphone", "camera"};
    QPushButton* tiles[] = {m_ui->btnSpeaker, m_ui->btnMic, m_ui->btnCamera};
    QRadioButton* rows[] = {m_ui->rbtnSpeaker, m_ui->rbtnMicrophone, m_ui->rbtnCamera};
    tiles[device]->setStyleSheet(QStringLiteral("border:none; border-image: url(:/image/detect/btn_%1_%2.png);")
                                     .arg(QLatin1String(images[device]),
                                          works ? QStringLiteral("correct") : QStringLiteral("error")));
    // Checked marks a device that does not work.
    rows[device]->setChecked(!works);
    rows[device]->setText(works ? translated("Normal  ") : translated("Abnormal"));
}

void QTestMainWidget::slot_canHear()
{
    // Each answer moves on: the speaker answer leads to the mic page, the mic answer to the camera
    // page, and the camera answer to summary page 3.
    answer(0, true);
    slot_micClicked();
}

void QTestMainWidget::slot_cannotHear()
{
    answer(0, false);
    slot_micClicked();
}

void QTestMainWidget::slot_canSee()
{
    answer(1, true);
    slot_cameraClicked();
}

void QTestMainWidget::slot_cannotSee()
{
    answer(1, false);
    slot_cameraClicked();
}

void QTestMainWidget::slot_canSee1()
{
    answer(2, true);
    // Page 3 shows the results.
    m_ui->stackedWidgetMain->setCurrentIndex(3);
}

void QTestMainWidget::slot_cannotSee1()
{
    answer(2, false);
    m_ui->stackedWidgetMain->setCurrentIndex(3);
}

void QTestMainWidget::slot_testAgain()
{
    // Stops every test and returns to page 2; the tiles and result rows keep their marks until
    // they are answered again.
    stopAll();
    m_ui->stackedWidgetMain->setCurrentIndex(2);
}
