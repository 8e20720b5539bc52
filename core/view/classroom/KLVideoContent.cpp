/*
 * Builds one participant's tile and keeps its bars in step with the media engine. The constructor
 * sets up the form, puts the video view over the content area and hands the title and tool bars to
 * a KLTileOverlay. It then attaches the view to the uid's video, fills the controls and wires the
 * engine's reports and the buttons. Reports change the controls in place and tell the overlay of
 * each label text they set; clicks only emit signals carrying the uid.
 */
#include "KLVideoContent.h"

#include "ui_KLVideoContent.h"

#include "HYVideoRender.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLTileOverlay.h"

#include <QDateTime>
#include <QDebug>

namespace {

KLVideoContent::Clock& prizeClock()
{
    // One clock for every tile, empty until setClock sets one.
    static KLVideoContent::Clock c;
    return c;
}

qint64 now()
{
    // An empty std::function tests false, so with none set the system time is read.
    return prizeClock() ? prizeClock()() : QDateTime::currentMSecsSinceEpoch();
}

// Setting a style sheet re-polishes the widget even when the text is the same, and the reports repeat
// the same level most of the time (ten volume reports a second per participant).
void setStyleSheetIfChanged(QWidget* widget, const QString& styleSheet)
{
    if (widget->styleSheet() != styleSheet)
        widget->setStyleSheet(styleSheet);
}

} // namespace

void KLVideoContent::setClock(Clock clock)
{
    prizeClock() = std::move(clock);
}

KLVideoContent::KLVideoContent(QWidget* parent, int uid)
    : KLCommonWidget(parent), m_ui(new Ui_KLVideoContent), m_uid(uid)
{
    m_ui->setupUi(this);

    // Over the bars, which it paints over its pictures itself; the mouse goes through it to them.
    m_view = new HYVideoRender(m_ui->contentWidget, true);
    m_view->resize(size());

    setRadius(4, 4, 4, 4);
    setStyleSheet("background : transparent;");
    // Made before initVideoContent, which reports label texts to it through m_overlay.
    m_overlay = new KLTileOverlay(m_view, {m_ui->videoTitle, m_ui->videoTools}, this);

    KLAgoraLiveManager::instance().startVideo(m_view, m_uid);

    initVideoContent();

    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // Every tile gets each report; the slots drop those for other participants.
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveVolumeChanged, this, &KLVideoContent::onAgoraLiveVolumeChanged);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveVoiceQuality, this, &KLVideoContent::onAgoraLiveVoiceQuality);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveMicphoneMuted, this, &KLVideoContent::onAgoraLiveMicphoneMuted);

    // For these checkable buttons clicked comes after the state has toggled, so the handlers send
    // the new state.
    connect(m_ui->btnVoiceQuality, &QPushButton::clicked, this, &KLVideoContent::onVoiceClicked);
    connect(m_ui->btnPenColor, &QPushButton::clicked, this, &KLVideoContent::onPaintClicked);
    connect(m_ui->btnReward, &QPushButton::clicked, this, &KLVideoContent::onPrizeClicked);
    connect(m_ui->btnSetting, &QPushButton::clicked, this, &KLVideoContent::onSettingClicked);
    connect(m_ui->btnKickOff, &QPushButton::clicked, this, &KLVideoContent::onKickOffClicked);
}

KLVideoContent::~KLVideoContent()
{
    // Detach first: once this returns no render thread hands the view another frame, so the view can
    // go with the children.
    KLAgoraLiveManager::instance().stopVideo(m_uid);
    // The form's widgets are children of this tile and go with it; this frees only the form's
    // holder.
    delete m_ui;
}

bool KLVideoContent::isOwnTile() const
{
    return m_uid == KLAppConfig::instance()->getSelfInfo().uid;
}

bool KLVideoContent::concernsThisTile(int uid) const
{
    // On the own tile with uid 41, reports for 41 and for 0 count; on any other tile 0 never does.
    return uid == m_uid || (uid == 0 && isOwnTile());
}

void KLVideoContent::initVideoContent()
{
    const KLAppUserInfo user = KLAppConfig::instance()->getRoomUser(m_uid);
    // The viewer's role: 0 enables awards and drawing, 0 or 3 the microphone button, and 3 alone
    // shows removal and device settings on every tile.
    const int ownRole = KLAppConfig::instance()->getSelfInfo().role;
    const bool teacherViewer = ownRole == 0;
    const bool staffViewer = ownRole == 3;

    // A peer's name is shown as it is, never as markup.
    m_ui->labelName->setTextFormat(Qt::PlainText);
    m_ui->labelName->setText(user.name);
    // A new label text sends no event the overlay filters, so it is told here.
    m_overlay->changed(m_ui->labelName);

    m_ui->btnTeacher->setVisible(user.role == 0);
    m_ui->rewardWidget->setVisible(user.role != 0);
    m_ui->penWidget->setVisible(!isOwnTile());
    m_ui->btnSetting->setVisible(staffViewer || isOwnTile());
    m_ui->btnHandup->setVisible(m_handup);
    m_ui->btnReward->setEnabled(teacherViewer);
    m_ui->btnPenColor->setEnabled(teacherViewer);
    m_ui->btnVoiceQuality->setEnabled(teacherViewer || staffViewer);
    m_ui->btnKickOff->setVisible(staffViewer);
}

void KLVideoContent::enableAudio(bool on)
{
    // setChecked emits toggled, which the overlay watches, but not clicked, so no onEnableAudio
    // goes out.
    m_ui->btnVoiceQuality->setChecked(on);
    qDebug() << "enable audio" << (on ? "true" : "false") << "uid" << m_uid;
}

void KLVideoContent::enablePaint(bool on)
{
    m_ui->btnPenColor->setChecked(on);
}

void KLVideoContent::prizeUser(int count)
{
    m_ui->labelReward->setText(QString("X%1").arg(count));
    m_overlay->changed(m_ui->labelReward);
}

void KLVideoContent::showHandup(bool show)
{
    m_handup = show;
    // Showing or hiding sends an event the overlay filters itself.
    m_ui->btnHandup->setVisible(show);
}

void KLVideoContent::setColor(const QString& color)
{
    m_ui->widgetColor->setStyleSheet(QString("background-color : %1;border-radius : 5px;").arg(color));
}

void KLVideoContent::onAgoraLiveVolumeChanged(int uid, int volume)
{
    if (!concernsThisTile(uid))
        return;
    // Volume 50 gives 50 / 34 + 1 = 2, the level 2 icon; 0 to 33 give level 1.
    setStyleSheetIfChanged(m_ui->btnVoiceQuality,
                           QString("QPushButton:checked{ border-image: url(://image/icon_yinliang_on_%1.png); }"
                                   "QPushButton{ border-image: url(://image/icon_yinliang_off.png); }")
                               .arg(volume / 34 + 1));
}

void KLVideoContent::onAgoraLiveVoiceQuality(int quality, int delay, int uid)
{
    // Only the exact uid: unlike the other reports, 0 is not taken for the own tile.
    if (uid != m_uid)
        return;
    // Reports come every two seconds, mostly with the delay they brought last time: the bar's picture is
    // made again only for a new text (a new colour tells the overlay itself).
    const QString delayText = QString::number(delay) + "ms";
    if (m_ui->labelDelay->text() != delayText) {
        m_ui->labelDelay->setText(delayText);
        m_overlay->changed(m_ui->labelDelay);
    }
    // Quality 4 and up is red, 2 and 3 yellow, 0 and 1 white.
    if (quality >= 4)
        setStyleSheetIfChanged(m_ui->labelDelay, "color:#ff0000;font-size : 12px;");
    else if (quality >= 2)
        setStyleSheetIfChanged(m_ui->labelDelay, "color:#ffff00;font-size : 12px;");
    else
        setStyleSheetIfChanged(m_ui->labelDelay, "color:white;font-size : 12px;");
}

void KLVideoContent::onAgoraLiveMicphoneMuted(int uid, bool muted)
{
    if (!concernsThisTile(uid))
        return;
    // Follows the engine without a click, so no onEnableAudio is emitted.
    m_ui->btnVoiceQuality->setChecked(!muted);
}

void KLVideoContent::onVoiceClicked()
{
    emit onEnableAudio(m_ui->btnVoiceQuality->isChecked(), m_uid);
}

void KLVideoContent::onPaintClicked()
{
    emit onEnablePaint(m_ui->btnPenColor->isChecked(), m_uid);
}

void KLVideoContent::onPrizeClicked()
{
    const qint64 t = now();
    // The first click always passes. With the last accepted at 10000, a click at 10999 is dropped
    // and one at 11000 passes; dropped clicks leave m_lastPrizeMs alone.
    if (m_lastPrizeMs != 0 && t - m_lastPrizeMs <= kPrizeSpacingMs)
        return;
    m_lastPrizeMs = t;
    emit onPrizeUser(m_uid);
}

void KLVideoContent::onSettingClicked()
{
    emit onOpenVideoSetting(m_uid);
}

void KLVideoContent::onKickOffClicked()
{
    emit onKickOffUser(m_uid);
}

void KLVideoContent::resizeEvent(QResizeEvent* event)
{
    KLCommonWidget::resizeEvent(event);
    m_view->setSize(size());
}
