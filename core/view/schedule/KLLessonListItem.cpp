/*
 * One lesson row: poster, title, level, two time ranges, up to three user columns with avatars,
 * material download state, and enter, record, preview and delete buttons. setInfo fills it from a
 * KLAppLessonInfo; updateRecordInfo alone refreshes the stored info, the record and preview
 * buttons and the users. A one-second timer drives tick, which sets the enter button and countdown
 * from the server time and unlocks the second and third avatars; eventFilter turns clicks on them
 * into onEnvalueUser. Material state comes from KLScheduleMaterials and is redrawn on its change,
 * removal and clear signals.
 */
#include "KLLessonListItem.h"

#include "KLLessonClock.h"
#include "KLLessonProgressWidget.h"
#include "KLRowModalScope.h"
#include "KLScheduleLinks.h"
#include "KLScheduleMaterials.h"
#include "KLScheduleServices.h"
#include "KLWeekCalendar.h"
#include "ui_KLLessonListItem.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "MBEventDispatcher.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPointer>
#include <QVariantMap>
#include <QtDebug>

KLLessonListItem::KLLessonListItem(QWidget* parent) : QWidget(parent), ui(new Ui_KLLessonListItem)
{
    ui->setupUi(this);
    // Titles, levels and names are server texts, the names edited by other users: never read as markup.
    for (QLabel* label : {ui->labelTitle, ui->txtLevel, ui->labelName_1, ui->labelName_2, ui->labelName_3})
        label->setTextFormat(Qt::PlainText);

    // Lowered so the left panel's other widgets stay on top of the poster.
    posterView = new KLNetworkImagerViewer(ui->widgetleft);
    posterView->setDefaultUrl(QStringLiteral(":/image/main/home_Image_blank.png"));
    posterView->setGeometry(0, 0, 340, 255);
    posterView->lower();

    // Stacked under btnPpt so the button stays clickable over the progress.
    progressView = new KLLessonProgressWidget(ui->widgetPppt);
    progressView->resize(ui->widgetPppt->size());
    progressView->stackUnder(ui->btnPpt);

    // Killed in the destructor; each expiry calls tick.
    timerId = startTimer(1000, Qt::CoarseTimer);

    KLScheduleMaterials* materials = KLScheduleMaterials::instance();
    connect(ui->btnDownload, &QAbstractButton::clicked, this, &KLLessonListItem::onDownloadMaterial);
    connect(materials, &KLScheduleMaterials::onMaterialInfoChanged, this, &KLLessonListItem::onMaterialInfoChanged);
    connect(materials, &KLScheduleMaterials::onMaterialRemoved, this, &KLLessonListItem::onMaterialRemoved);
    connect(materials, &KLScheduleMaterials::onMaterialClear, this, &KLLessonListItem::onMaterialClear);
    connect(ui->btnPpt, &QAbstractButton::clicked, this, &KLLessonListItem::onPreviewPPT);
    connect(ui->btnDelete, &QAbstractButton::clicked, this, &KLLessonListItem::onDeletePPT);
    connect(ui->btnEnter, &QAbstractButton::clicked, this, &KLLessonListItem::onJoinClass);
    connect(ui->btnRecord, &QAbstractButton::clicked, this, &KLLessonListItem::onPreviewRecords);
    connect(ui->btnPrew, &QAbstractButton::clicked, this, &KLLessonListItem::onPreviewLesson);

    // Disabled until tick sees count.evaluate; the filter lets this row see presses on them.
    for (QWidget* avatar : {ui->avatar_1, ui->avatar_2, ui->avatar_3}) {
        avatar->setEnabled(false);
        avatar->installEventFilter(this);
    }
}

KLLessonListItem::~KLLessonListItem()
{
    killTimer(timerId);
}

void KLLessonListItem::setInfo(const KLAppLessonInfo& info)
{
    updateRecordInfo(info);
    // Only the first URL is taken; later setInfo calls keep the poster already set.
    if (posterView->getUrl().isEmpty())
        posterView->setNetworkUrl(info.posterUrl);
    ui->labelTitle->setText(info.name);
    ui->txtLevel->setText(info.courseLevel);
    ui->labelLocalTime->setText(KLWeekCalendar::localRange(info.startTime, info.endTime));
    ui->labelBeijingTime->setText(KLWeekCalendar::beijingRange(info.startTime, info.endTime));
    ui->user_1->hide();
    ui->user_2->hide();
    ui->user_3->hide();
    // Stays hidden until a tick finds a countdown to show.
    ui->txtTimeCount->hide();
    setUserView();
    setMaterialView();
}

void KLLessonListItem::updateRecordInfo(const KLAppLessonInfo& info)
{
    lessonInfo = info;
    const qint64 now = KLAppConfig::instance()->getNowTime();
    // The record button needs the server time, at least one video and a lesson already over, with
    // endTime strictly before now.
    ui->btnRecord->setVisible(now != 0 && !info.videoFiles.isEmpty() && info.endTime < now);
    ui->btnPrew->setVisible(!info.previewUrl.isEmpty());
    setUserView();
}

void KLLessonListItem::setUserView()
{
    ui->user_1->hide();
    ui->user_2->hide();
    ui->user_3->hide();
    // Half the avatar width after taking 2px off; for example, 50 wide gives 24px.
    const QString radius = QStringLiteral("border-radius : %1px;").arg((ui->avatar_1->width() - 2) / 2);
    QWidget* const columns[] = {ui->user_1, ui->user_2, ui->user_3};
    QWidget* const frames[] = {ui->avatar_1, ui->avatar_2, ui->avatar_3};
    QLayout* const layouts[] = {ui->avatarLayout_1, ui->avatarLayout_2, ui->avatarLayout_3};
    QLabel* const names[] = {ui->labelName_1, ui->labelName_2, ui->labelName_3};
    QLabel* const ages[] = {ui->labelAge_1, ui->labelAge_2, ui->labelAge_3};
    for (const KLAppUserInfo& user : qAsConst(lessonInfo.users)) {
        int column = -1;
        // A role-0 user takes the first column, without an age. Other users fill the second and
        // then the third column, and any beyond those two are skipped.
        if (user.role == 0) {
            column = 0;
            ui->user_1->show();
            ui->labelAge_1->hide();
            ui->labelName_1->setText(user.name);
        } else {
            if (ui->user_2->isHidden())
                column = 1;
            else if (ui->user_3->isHidden())
                column = 2;
            else
                continue;
            columns[column]->show();
            ages[column]->setText(QStringLiteral("%1 age").arg(user.age));
            names[column]->setText(user.name);
            // Age 0 hides the age label.
            ages[column]->setVisible(user.age != 0);
        }
        // One viewer per column, created once. Later calls change names and ages but not the image
        // of a column already made.
        if (avatarViews[size_t(column)] == nullptr) {
            auto* view = new KLNetworkImagerViewer(frames[column]);
            view->appendStyleCss(radius);
            view->setDefaultUrl(QStringLiteral(":image/main/img_head.png"));
            view->setNetworkUrl(user.avatarUrl);
            view->show();
            layouts[column]->addWidget(view);
            avatarViews[size_t(column)] = view;
        }
    }
}

void KLLessonListItem::setMaterialView()
{
    const KLScheduleMaterials::Info info = KLScheduleMaterials::instance()->getMaterialInfo(lessonInfo.materialId);
    // Only the Complete state counts as downloaded; then delete replaces download and the progress
    // shows full.
    const bool complete = info.state == KLScheduleMaterials::Complete;
    ui->btnDownload->setVisible(!complete);
    ui->btnDelete->setVisible(complete);
    progressView->setProgress(complete ? 1.f : info.progress);
}

void KLLessonListItem::onDownloadMaterial()
{
    KLScheduleMaterials::instance()->queueDownload(lessonInfo.materialId);
}

namespace {

// Listeners get the lesson and material ids in a QVariantMap; both the courseware preview and the
// enter button go through here.
void fireLessonEvent(const QString& name, const KLAppLessonInfo& info)
{
    QVariantMap map;
    map.insert(QStringLiteral("tchLessonId"), info.tchLessonId);
    map.insert(QStringLiteral("materialId"), info.materialId);
    MBEventDispatcher::instance()->dispatchEvent(name, MBAny(map));
}

} // namespace

void KLLessonListItem::onPreviewPPT()
{
    fireLessonEvent(QStringLiteral("EVT_PREVIEW_COURSEWARE"), lessonInfo);
}

void KLLessonListItem::onJoinClass()
{
    fireLessonEvent(QStringLiteral("EVT_PRE_ENTER_CLASS"), lessonInfo);
}

void KLLessonListItem::onDeletePPT()
{
    // Taken before the question: the row may be gone when it returns.
    const int materialId = lessonInfo.materialId;
    bool yes = false;
    {
        // The scope covers only the question and ends before any file is touched.
        KLRowModalScope modal;
        yes = KLMessageBox::info(QCoreApplication::translate("QObject", "Do you want to delete this PPT ?"));
    }
    if (!yes)
        return;
    KLScheduleMaterials* materials = KLScheduleMaterials::instance();
    const KLScheduleMaterials::Info info = materials->getMaterialInfo(materialId);
    // The zip is removed when it exists, and the whole folder holding the HTML entry is deleted;
    // then the material store forgets the id.
    if (!info.zipPath.isEmpty() && QFile::exists(info.zipPath))
        QFile::remove(info.zipPath);
    if (!info.htmlPath.isEmpty())
        KLConfig::rmdir(QFileInfo(info.htmlPath).absolutePath());
    materials->remove(materialId);
}

void KLLessonListItem::onPreviewRecords()
{
    // Copied before the viewer runs, as the material id is in onDeletePPT.
    const QStringList videos = lessonInfo.videoFiles;
    KLRowModalScope modal;
    KLScheduleServices::hooks().runVideoViewer(videos);
}

void KLLessonListItem::onPreviewLesson()
{
    const QUrl url = KLScheduleLinks::previewPage(lessonInfo.previewUrl);
    // previewPage gives an invalid URL for a link it refuses; only a valid one is opened.
    if (url.isValid())
        KLScheduleServices::hooks().openUrl(url);
    else
        qWarning() << "preview page refused for lesson" << lessonInfo.tchLessonId;
}

void KLLessonListItem::onMaterialInfoChanged(int materialId)
{
    // Rows showing other materials ignore the change.
    if (materialId == lessonInfo.materialId)
        setMaterialView();
}

void KLLessonListItem::onMaterialRemoved(int materialId)
{
    if (materialId == lessonInfo.materialId)
        setMaterialView();
}

void KLLessonListItem::onMaterialClear()
{
    // Every row redraws on a clear.
    setMaterialView();
}

void KLLessonListItem::tick()
{
    const qint64 now = KLAppConfig::instance()->getNowTime();
    // Until the server time is known, the button keeps its form text.
    if (now == 0)
        return;
    const KLLessonClock::EntryState state = KLLessonClock::entryState(now, lessonInfo.startTime, lessonInfo.endTime);
    const QString text = KLLessonClock::stateText(state);
    // Waiting is translated in this class's context; other state texts are looked up under
    // "QObject".
    ui->btnEnter->setText(state == KLLessonClock::EntryState::Waiting
                              ? QCoreApplication::translate("KLLessonListItem", "Waiting")
                              : QCoreApplication::translate("QObject", text.toUtf8().constData()));
    // Only the Enter state lets the user join.
    ui->btnEnter->setEnabled(state == KLLessonClock::EntryState::Enter);
    // Hidden on each tick and shown again only while count.visible, so the countdown disappears in
    // a state without one.
    ui->txtTimeCount->hide();
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    const KLLessonClock::Count count = KLLessonClock::count(now, lessonInfo.startTime, lessonInfo.endTime, role);
    if (count.visible) {
        ui->txtTimeCount->setText(count.text);
        ui->txtTimeCount->show();
        // A style sheet re-polishes the label: set only when it changes, not on every tick.
        if (ui->txtTimeCount->styleSheet() != count.style)
            ui->txtTimeCount->setStyleSheet(count.style);
    }
    // This only enables; once unlocked, the avatars stay clickable in this row.
    if (count.evaluate) {
        ui->avatar_2->setEnabled(true);
        ui->avatar_3->setEnabled(true);
    }
}

void KLLessonListItem::timerEvent(QTimerEvent* event)
{
    Q_UNUSED(event)
    tick();
}

bool KLLessonListItem::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        // The second and third avatars map to the users at index 1 and 2, and only when enabled
        // and the list is long enough.
        if (object == ui->avatar_2 && ui->avatar_2->isEnabled() && lessonInfo.users.size() >= 2)
            emit onEnvalueUser(lessonInfo.tchLessonId, lessonInfo.users.at(1).uid);
        else if (object == ui->avatar_3 && ui->avatar_3->isEnabled() && lessonInfo.users.size() >= 3)
            emit onEnvalueUser(lessonInfo.tchLessonId, lessonInfo.users.at(2).uid);
    }
    // The press is passed on, not consumed.
    return QWidget::eventFilter(object, event);
}
