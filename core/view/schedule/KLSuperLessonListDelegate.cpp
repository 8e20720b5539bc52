/*
 * Drives the staff course-list page. One request fetches all courses into KLSuperCourseModel, the
 * current search is reapplied, and KLSuperCourseDelegate draws the rows. The delegate's signals
 * come back here: opening the back-office page, sending "EVT_PRE_ENTER_CLASS", or repainting a
 * hovered row. An event filter runs the search on Enter in the search box and drops the tooltip
 * when the mouse leaves the list.
 */
#include "KLSuperLessonListDelegate.h"

#include "KLLessonRows.h"
#include "KLScheduleLinks.h"
#include "KLScheduleReply.h"
#include "KLScheduleServices.h"
#include "KLSuperCourseDelegate.h"
#include "KLSuperCourseModel.h"
#include "ui_KLMainWidget.h"

#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "MBEventDispatcher.h"

#include <QJsonArray>
#include <QKeyEvent>
#include <QTimer>
#include <QtDebug>

KLSuperLessonListDelegate::KLSuperLessonListDelegate(Ui_KLMainWidget* form) : KLLessonListDelegate(form)
{
    // Both are parented to the page, which owns and deletes them.
    courseDelegate = new KLSuperCourseDelegate(ui->pageJianKe);
    courseModel = new KLSuperCourseModel(ui->pageJianKe);
    ui->btnMaterial->hide();
    // Tooltips become children of the list view, so their positions use the view's coordinates.
    courseDelegate->setParentWidget(ui->superListView);
    QObject::connect(ui->btnSuperRefresh, &QAbstractButton::clicked, this, [this] { requestSuperListData(); });
    QObject::connect(courseDelegate, &KLSuperCourseDelegate::openLessonID, this,
                     [this](int id) { onOpenLessonID(id); });
    QObject::connect(courseDelegate, &KLSuperCourseDelegate::updateLessonUI, this,
                     [this](int id) { onUpdateLessonUI(id); });
    QObject::connect(courseDelegate, &KLSuperCourseDelegate::joinLessonID, this,
                     [this](int id) { onJoinLessonID(id); });
    for (QAbstractButton* button : {ui->btnUnstart, ui->btnInCourse, ui->btnLeave, ui->btnUnCome})
        QObject::connect(button, &QAbstractButton::clicked, this, [this] { onSecondSelect(); });
    ui->superListView->setModel(courseModel);
    ui->superListView->setItemDelegate(courseDelegate);
    // Without mouse tracking, moves with no button held would not reach editorEvent, and hover and
    // tooltips would stop working.
    ui->superListView->setMouseTracking(true);
    ui->superListView->installEventFilter(this);
    ui->lineEditSearch->installEventFilter(this);
    // The first load is sent half a second after construction and is tied to this object's
    // lifetime.
    QTimer::singleShot(500, this, [this] { requestSuperListData(); });
}

void KLSuperLessonListDelegate::showWeekLessonByDate(QDate date)
{
    // This list is not split by day, so picking a date changes nothing.
    Q_UNUSED(date)
}

void KLSuperLessonListDelegate::refreshDate(QDate date)
{
    Q_UNUSED(date)
}

void KLSuperLessonListDelegate::requestSuperListData()
{
    ui->loadingWidget->show();
    ui->loadingLabel->setText(QStringLiteral("Loading..."));
    KLHttpRequest* request = KLHttpApi::requestSuperCourselist(1, 2000);
    lessonRequest = request;
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onRequestSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this,
                     [this](int type, int code, const QString& message) { onRequestFail(type, code, message); });
}

void KLSuperLessonListDelegate::onRequestSuccess(const QString& reply)
{
    lessonRequest = nullptr;
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning().noquote() << "course list refused:" << KLScheduleReply::message(root, QString());
        ui->loadingWidget->hide();
        KLLessonRows::showLoadFailed();
        return;
    }
    // The course array sits under data.data in this reply.
    const QJsonArray courses = root.value(QStringLiteral("data")).toObject().value(QStringLiteral("data")).toArray();
    courseModel->clear();
    for (const QJsonValue& value : courses)
        courseModel->append(KLSuperCourseInfo::fromJson(value.toObject()));
    // The text and kind already entered are applied to the new courses, so a refresh keeps the
    // current filter.
    onSuperSearch();
    ui->loadingWidget->hide();
}

void KLSuperLessonListDelegate::onRequestFail(int type, int code, const QString& message)
{
    qWarning().noquote() << "course list failed:" << type << code << message;
    lessonRequest = nullptr;
    ui->loadingWidget->hide();
    KLLessonRows::showLoadFailed();
}

void KLSuperLessonListDelegate::onSuperSearch()
{
    courseModel->search(ui->lineEditSearch->text(),
                        KLSuperCourseModel::kindForIndex(ui->comboBoxSearch->currentIndex()));
}

void KLSuperLessonListDelegate::onOpenLessonID(int lessonId)
{
    const KLSuperCourseInfo course = courseModel->getCourseInfoByID(lessonId);
    // An unknown id gives tchCourseId 0 and the link is built from that.
    const QUrl url = KLScheduleLinks::backOfficeCourse(course.tchCourseId);
    if (url.isValid())
        KLScheduleServices::hooks().openUrl(url);
    else
        qWarning() << "no https back-office host configured; course page not opened";
}

void KLSuperLessonListDelegate::onJoinLessonID(int lessonId)
{
    const KLSuperCourseInfo course = courseModel->getCourseInfoByID(lessonId);
    QVariantMap map;
    // The course's lessonId is sent as the teacher-lesson id for entering the class.
    map.insert(QStringLiteral("tchLessonId"), course.lessonId);
    map.insert(QStringLiteral("materialId"), course.materialId);
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_PRE_ENTER_CLASS"), MBAny(map));
}

void KLSuperLessonListDelegate::onUpdateLessonUI(int lessonId)
{
    courseModel->refresh(lessonId);
}

void KLSuperLessonListDelegate::onSecondSelect() {}

bool KLSuperLessonListDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->lineEditSearch && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            onSuperSearch();
    } else if (watched == ui->superListView && event->type() == QEvent::Leave) {
        // The view hands the painter every press and move over a row (with mouse tracking on); over empty
        // space the tooltip stays until the mouse leaves the view.
        courseDelegate->removeTooltips();
    }
    // The base class is always called, so the key press and leave event still reach their widgets.
    return QObject::eventFilter(watched, event);
}
