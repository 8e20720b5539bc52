#include "KLLessonEnvalueNormal.h"

#include "KLLessonCommentService.h"
#include "KLScheduleReply.h"
#include "ui_KLLessonEnvalueNormal.h"

#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLMessageBox.h"

#include <QJsonObject>
#include <QtDebug>

namespace {
const QString kQueryFailed = QStringLiteral("query evaluation failed,pls re-try!");
const QString kSubmitFailed = QStringLiteral("update evaluation failed,pls re-try!");
const QString kSubmitted = QStringLiteral("update evaluation success!");
} // namespace

KLLessonEnvalueNormal::KLLessonEnvalueNormal(QWidget* parent) : KLCommonDialog(parent), ui(new Ui_KLLessonEnvalueNormal)
{
    ui->setupUi(this);
    setFrameLess();
    for (QTextEdit* box : {ui->learnComment, ui->goodComment, ui->betterComment})
        box->setAcceptRichText(false);
    connect(ui->btnClose, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ui->btnSubmit, &QAbstractButton::clicked, this, &KLLessonEnvalueNormal::onSubmitResult);
    ui->btnSubmit->setEnabled(false);
}

KLLessonEnvalueNormal::~KLLessonEnvalueNormal() = default;

void KLLessonEnvalueNormal::setLessonName(const QString& name)
{
    lessonName = name;
    ui->labelLessonName->setText(name);
}

void KLLessonEnvalueNormal::setUserName(const QString& name)
{
    userName = name;
    ui->labelUserName->setText(name);
}

void KLLessonEnvalueNormal::queryData()
{
    if (queryPending)
        return;
    const QString url = KLLessonCommentService::address(
        QStringLiteral("/comment/queryRegularComment/%1/%2").arg(tchLessonId).arg(userId));
    queryPending = true;
    if (url.isEmpty()) {
        qWarning() << "the lesson-comment service is not configured as an https address";
        QMetaObject::invokeMethod(
            this, [this] { onQueryFail(1, 0, QString()); }, Qt::QueuedConnection);
        return;
    }
    KLHttpRequest* request = KLHttpApi::requestByUrl(url);
    connect(request, &KLHttpRequest::onSuccess, this, &KLLessonEnvalueNormal::onQuerySuccess);
    connect(request, &KLHttpRequest::onFail, this, &KLLessonEnvalueNormal::onQueryFail);
}

void KLLessonEnvalueNormal::onQuerySuccess(const QString& reply)
{
    queryPending = false;
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        onQueryFail(1, 0, KLScheduleReply::message(root, QString()));
        return;
    }
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    learnText = data.value(QStringLiteral("learnComment")).toString();
    goodText = data.value(QStringLiteral("goodComment")).toString();
    betterText = data.value(QStringLiteral("betterComment")).toString();
    envalueId = data.value(QStringLiteral("id")).toInt();
    // Plain text: a stored comment is shown exactly as it was typed, markup included.
    ui->learnComment->setPlainText(learnText);
    ui->goodComment->setPlainText(goodText);
    ui->betterComment->setPlainText(betterText);
    ui->btnSubmit->setEnabled(true);
}

void KLLessonEnvalueNormal::onQueryFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    queryPending = false;
    KLMessageBox::info(kQueryFailed);
    close();
}

void KLLessonEnvalueNormal::onSubmitResult()
{
    if (submitPending)
        return;
    learnText = ui->learnComment->toPlainText();
    goodText = ui->goodComment->toPlainText();
    betterText = ui->betterComment->toPlainText();
    ui->btnSubmit->setEnabled(false);
    QJsonObject body{{QStringLiteral("learnComment"), learnText},   {QStringLiteral("goodComment"), goodText},
                     {QStringLiteral("betterComment"), betterText}, {QStringLiteral("stdId"), userId},
                     {QStringLiteral("tchId"), teacherUserId},      {QStringLiteral("teacherLessonId"), tchLessonId}};
    if (envalueId != 0)
        body.insert(QStringLiteral("id"), envalueId);
    const QString url = KLLessonCommentService::address(QStringLiteral("/comment/addOrUpdateRegular"));
    submitPending = true;
    if (url.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this] { onSubmitFail(1, 0, QString()); }, Qt::QueuedConnection);
        return;
    }
    KLHttpRequest* request = KLHttpApi::requestByPost(url, body);
    connect(request, &KLHttpRequest::onSuccess, this, &KLLessonEnvalueNormal::onSubmitSuccess);
    connect(request, &KLHttpRequest::onFail, this, &KLLessonEnvalueNormal::onSubmitFail);
}

void KLLessonEnvalueNormal::onSubmitSuccess(const QString& reply)
{
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        // A refused save keeps the form open with what the teacher typed.
        failSubmit(KLScheduleReply::message(root, kSubmitFailed));
        return;
    }
    ui->btnSubmit->setEnabled(true);
    submitPending = false;
    KLMessageBox::info(kSubmitted);
    close();
}

void KLLessonEnvalueNormal::onSubmitFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    failSubmit(kSubmitFailed);
}

void KLLessonEnvalueNormal::failSubmit(const QString& message)
{
    ui->btnSubmit->setEnabled(true);
    submitPending = false;
    KLMessageBox::info(message);
}
