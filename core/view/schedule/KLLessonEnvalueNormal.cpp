/*
 * Regular-lesson comment dialog. queryData asks the comment service for the stored texts of
 * tchLessonId and userId. Any successful reply, stored comment or not, fills the three boxes and
 * enables submit, while a failure closes the dialog. onSubmitResult sends the current texts and
 * adds "id" only when the query returned one, so id 0 asks for an add and any other id for an
 * update. Each request has a pending flag that blocks repeats until its reply.
 */
#include "KLLessonEnvalueNormal.h"

#include "KLLessonCommentService.h"
#include "KLScheduleReply.h"
#include "ui_KLLessonEnvalueNormal.h"

#include "KLMessageBox.h"

#include <QJsonObject>
#include <QtDebug>

KLLessonEnvalueNormal::KLLessonEnvalueNormal(QWidget* parent) : KLCommonDialog(parent), ui(new Ui_KLLessonEnvalueNormal)
{
    ui->setupUi(this);
    // The lesson's and the student's names are server texts: never read as markup.
    ui->labelLessonName->setTextFormat(Qt::PlainText);
    ui->labelUserName->setTextFormat(Qt::PlainText);
    setFrameLess();
    // Pasted rich text is dropped, so what is seen is what toPlainText sends.
    for (QTextEdit* box : {ui->learnComment, ui->goodComment, ui->betterComment})
        box->setAcceptRichText(false);
    connect(ui->btnClose, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ui->btnSubmit, &QAbstractButton::clicked, this, &KLLessonEnvalueNormal::onSubmitResult);
    // Enabled only after a successful query, so a submit never goes out before the stored comment
    // is loaded.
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
    // Unlike the trial form, this flag is cleared on either reply, so queryData can run again.
    if (queryPending)
        return;
    queryPending = true;
    const bool sent = KLLessonCommentService::send(
        this, QStringLiteral("/comment/queryRegularComment/%1/%2").arg(tchLessonId).arg(userId), nullptr,
        [this](const QString& reply) { onQuerySuccess(reply); },
        [this](int type, int code, const QString& message) { onQueryFail(type, code, message); });
    if (!sent)
        qWarning() << "the lesson-comment service is not configured as an https address";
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
    // A missing "id" gives 0, which later makes the submit an add.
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
    KLMessageBox::info(KLLessonCommentService::queryFailedText());
    close();
}

void KLLessonEnvalueNormal::onSubmitResult()
{
    if (submitPending)
        return;
    // The texts are taken at the moment of the click; edits made while the request is pending are
    // not part of it.
    learnText = ui->learnComment->toPlainText();
    goodText = ui->goodComment->toPlainText();
    betterText = ui->betterComment->toPlainText();
    ui->btnSubmit->setEnabled(false);
    QJsonObject body{{QStringLiteral("learnComment"), learnText},   {QStringLiteral("goodComment"), goodText},
                     {QStringLiteral("betterComment"), betterText}, {QStringLiteral("stdId"), userId},
                     {QStringLiteral("tchId"), teacherUserId},      {QStringLiteral("teacherLessonId"), tchLessonId}};
    // For example, id 37 from the query makes this an update of comment 37, and 0 leaves "id" out.
    if (envalueId != 0)
        body.insert(QStringLiteral("id"), envalueId);
    submitPending = true;
    KLLessonCommentService::send(
        this, QStringLiteral("/comment/addOrUpdateRegular"), &body,
        [this](const QString& reply) { onSubmitSuccess(reply); },
        [this](int type, int code, const QString& message) { onSubmitFail(type, code, message); });
}

void KLLessonEnvalueNormal::onSubmitSuccess(const QString& reply)
{
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        // A refused save is no success: reported as one, the form would close as saved and what the teacher
        // typed would be lost. It stays open; the service's own words are not shown, the form's failure text is.
        failSubmit();
        return;
    }
    // Reset before closing, the same way as in failSubmit.
    ui->btnSubmit->setEnabled(true);
    submitPending = false;
    KLMessageBox::info(KLLessonCommentService::submittedText());
    close();
}

void KLLessonEnvalueNormal::onSubmitFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    failSubmit();
}

void KLLessonEnvalueNormal::failSubmit()
{
    // The boxes keep their text, so the teacher can send again.
    ui->btnSubmit->setEnabled(true);
    submitPending = false;
    KLMessageBox::info(KLLessonCommentService::submitFailedText());
}
