/*
 * Implements the list row, whose stacked widget shows the courseware page or the video page by
 * mode. In Material mode the row reads its record through getMaterialInfo whenever the manager
 * signals about its material. The row-texts helper turns state and progress into the bar value and
 * the label text. In Video mode setRecordInfo, setVideoState and setProgress drive the labels and
 * the painted strip. A single player function, kept in a function-local static, serves every row.
 */
#include "KLMaterialItem.h"

#include "KLMaterialItemProgress.h"
#include "KLMaterialManager.h"
#include "KLMaterialRowTexts.h"
#include "ui_KLMaterialItem.h"

#include <QFileInfo>

namespace {

KLMaterialItem::VideoPlayer& videoPlayer()
{
    static KLMaterialItem::VideoPlayer player;
    return player;
}

} // namespace

KLMaterialItem::KLMaterialItem(QWidget* parent, KLMaterialManager* manager)
    : QWidget(parent), m_manager(manager ? manager : KLMaterialManager::instance()), m_ui(new Ui_KLMaterialItem)
{
    m_ui->setupUi(this);
    // The painted strip is a child of the progress placeholder, 150 by 10, with its top at 20 so
    // that it is centred on y = 25, and it is lowered beneath the placeholder's other children.
    m_progress = new KLMaterialItemProgress(m_ui->progressWidget);
    m_progress->resize(150, 10);
    m_progress->move(0, 25 - m_progress->height() / 2);
    m_progress->lower();

    connect(m_ui->btnViewVideo, &QPushButton::clicked, this, &KLMaterialItem::onViewVideo);
    // Connected for every row whatever its mode; each handler first checks m_hasMaterial.
    connect(m_manager, &KLMaterialManager::onMaterialInfoChanged, this, &KLMaterialItem::onMaterialInfoChanged);
    connect(m_manager, &KLMaterialManager::onMaterialRemoved, this, &KLMaterialItem::onMaterialRemoved);
    connect(m_manager, &KLMaterialManager::onMaterialClear, this, &KLMaterialItem::onMaterialClear);
    // eventFilter only forwards to QWidget, so the name label's events pass unchanged.
    m_ui->labelCoursewareName->installEventFilter(this);
}

KLMaterialItem::~KLMaterialItem()
{
    delete m_ui;
}

void KLMaterialItem::setMode(const KLMaterialMode& mode)
{
    m_mode = mode;
    m_ui->stakedWidget->setCurrentWidget(mode == KLMaterialMode::Material ? m_ui->pageCourseware : m_ui->pageVideo);
}

KLMaterialMode KLMaterialItem::getMode() const
{
    return m_mode;
}

void KLMaterialItem::setCoursewareInfo(const KLCoursewareInfo& info)
{
    m_courseware = info;
    m_hasMaterial = true;
    // Escaped before it is underlined, so a lesson name with '<' or '&' shows as text rather than
    // as markup.
    m_ui->labelCoursewareName->setText(QStringLiteral("<u>%1</u>").arg(info.name.toHtmlEscaped()));
    updateCoursestatus();
}

KLCoursewareInfo KLMaterialItem::getCoursewareInfo() const
{
    return m_courseware;
}

void KLMaterialItem::updateCoursestatus()
{
    // Reading a record stores one for an unknown id; a row without a material (every recording row)
    // must not leave records behind in the manager.
    if (!m_hasMaterial) {
        return;
    }
    const KLMaterialInfo info = m_manager->getMaterialInfo(m_courseware.materialId);
    QProgressBar* bar = m_ui->coursewareDownloadProgress;
    // The value is computed against the bar's own maximum, so the range set in the form holds.
    bar->setValue(KLMaterialRowTexts::courseBarValue(info.state, info.progress, bar->maximum()));
    m_ui->labelCourseStatus->setText(KLMaterialRowTexts::courseStatusText(info.state));
}

void KLMaterialItem::onMaterialInfoChanged(int materialId)
{
    if (m_hasMaterial && materialId == m_courseware.materialId) {
        updateCoursestatus();
    }
}

void KLMaterialItem::onMaterialRemoved(int materialId)
{
    if (m_hasMaterial && materialId == m_courseware.materialId) {
        // The record is gone, so getMaterialInfo makes it anew from disk; the bar is then forced
        // to zero whatever that record says.
        updateCoursestatus();
        m_ui->coursewareDownloadProgress->setValue(0);
    }
}

void KLMaterialItem::onMaterialClear()
{
    if (!m_hasMaterial) {
        return;
    }
    updateCoursestatus();
    // Same as after a removal: the status comes from a fresh record and the bar goes to zero.
    m_ui->coursewareDownloadProgress->setValue(0);
}

bool KLMaterialItem::getIsChecked() const
{
    return m_ui->checkBox->isChecked();
}

void KLMaterialItem::setIsCanCheck(bool canCheck)
{
    m_ui->checkBox->setEnabled(canCheck);
}

void KLMaterialItem::setRecordInfo(const KLVideoRecordInfo& info)
{
    m_record = info;
    const QFileInfo file(info.path);
    m_ui->labelName->setText(file.fileName());
    m_ui->labelName->setToolTip(file.fileName());
    // A missing file shows a size of 0.
    m_ui->labelSize->setText(KLMaterialRowTexts::sizeText(file.exists() ? file.size() : 0));
    // The stored int is cast straight to the upload enum.
    setVideoState(static_cast<KLVideoUploadStates>(info.state));
}

KLVideoRecordInfo KLMaterialItem::getRecordInfo() const
{
    return m_record;
}

void KLMaterialItem::setVideoState(KLVideoUploadStates state)
{
    const QString text = KLMaterialRowTexts::uploadStatusText(static_cast<int>(state));
    // A state with no status text leaves the label and the strip as they were.
    if (text.isEmpty()) {
        return;
    }
    m_ui->labelVideoStatus->setText(text);
    if (state == KLVideoUploadStates::Complete) {
        // Only Complete touches the strip; other states leave its fill alone.
        m_progress->setProgress(1.0f);
    }
}

void KLMaterialItem::setProgress(float progress)
{
    // Zero keeps the current status text, so a fresh row is not marked as uploading; any other
    // value, even one above 1, is.
    if (progress != 0.0f) {
        m_ui->labelVideoStatus->setText(
            KLMaterialRowTexts::uploadStatusText(static_cast<int>(KLVideoUploadStates::Uploading)));
    }
    m_ui->labelProgress->setText(KLMaterialRowTexts::uploadPercentText(progress));
    m_progress->setProgress(progress);
}

void KLMaterialItem::onViewVideo()
{
    // Copies: the player runs a modal loop, in which a new player may be installed and this row may be
    // deleted (the recordings tab drops the rows of uploaded recordings); nothing of the row is touched
    // once the player has returned.
    const VideoPlayer player = videoPlayer();
    const QString path = m_record.path;
    if (player) {
        player(path);
    }
}

void KLMaterialItem::setVideoPlayer(VideoPlayer player)
{
    // Replaces the player for every row; a row already running the old player keeps its own copy.
    videoPlayer() = std::move(player);
}

bool KLMaterialItem::eventFilter(QObject* watched, QEvent* event)
{
    return QWidget::eventFilter(watched, event);
}
