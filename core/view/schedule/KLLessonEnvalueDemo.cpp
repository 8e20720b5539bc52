/*
 * Trial-lesson evaluation dialog. query fetches any stored evaluation for tchLessonId and userId.
 * A stored one (id not 0) is put back into the seven score boxes and seventeen text blanks and
 * left read-only; when none is stored, submit is enabled. scores() and blanks() are the single
 * key-to-widget tables used both for filling from a reply and by buildRecord, so a key changed
 * there changes both directions. onSubmit sends buildRecord with one request at a time; a refused
 * or failed send reopens the button, and a success closes the dialog.
 */
#include "KLLessonEnvalueDemo.h"

#include "KLLessonCommentService.h"
#include "KLScheduleReply.h"
#include "ui_KLLessonEnvalueDemo.h"

#include "KLMessageBox.h"

#include <QtDebug>

KLLessonEnvalueDemo::KLLessonEnvalueDemo(QWidget* parent) : KLCommonDialog(parent), ui(new Ui_KLLessonEnvalueDemo)
{
    ui->setupUi(this);
    // The lesson's and the student's names are server texts: never read as markup.
    ui->labelLessonName->setTextFormat(Qt::PlainText);
    ui->labelUserName->setTextFormat(Qt::PlainText);
    // Stays disabled until the query shows that no evaluation is stored.
    ui->btnSubmit->setEnabled(false);
    setFrameLess();
    connect(ui->btnClose, &QAbstractButton::clicked, this, &QWidget::close);
    connect(ui->btnSubmit, &QAbstractButton::clicked, this, &KLLessonEnvalueDemo::onSubmit);
    // Every score box recomputes the totals on change.
    for (const Score& score : scores())
        connect(score.box, &QComboBox::currentTextChanged, this, &KLLessonEnvalueDemo::onComboxChanged);
}

KLLessonEnvalueDemo::~KLLessonEnvalueDemo() = default;

QVector<KLLessonEnvalueDemo::Score> KLLessonEnvalueDemo::scores() const
{
    // The order in which a stored evaluation is put back.
    return {{"expression", ui->comClarity}, {"grammar", ui->comGramma},        {"interaction", ui->comInteraction},
            {"listening", ui->comListen},   {"pronunciation", ui->comPronoun}, {"speech", ui->comSpeech},
            {"vocabulary", ui->comVocab}};
}

QVector<KLLessonEnvalueDemo::Blank> KLLessonEnvalueDemo::blanks() const
{
    // Grouped keys go in a nested object of "commentDto" named by the group; keys with a null
    // group sit directly in "commentDto".
    return {{"general_Description", "general_Description_1", ui->textDesc_1},
            {"general_Description", "general_Description_2", ui->textDesc_2},
            {"general_Description", "general_Description_3", ui->textDesc_3},
            {"general_Description", "general_Description_4", ui->textDesc_4},
            {"learning_Content", "learning_Content_1", ui->textLearnContent_1},
            {"learning_Content", "learning_Content_2", ui->textLearnContent_2},
            {"learning_Content", "learning_Content_3", ui->textLearnContent_3},
            {"learning_Content", "learning_Content_4", ui->textLearnContent_4},
            {"learning_Content", "learning_Content_5", ui->textLearnContent_5},
            {"suggestion", "suggestion_1", ui->textSuggest_1},
            {"suggestion", "suggestion_2", ui->textSuggest_2},
            {"suggestion", "suggestion_3", ui->textSuggest_3},
            {"suggestion", "suggestion_4", ui->textSuggest_4},
            {"suggestion", "suggestion_5", ui->textSuggest_5},
            {nullptr, "unit", ui->textUint},
            {nullptr, "suitable_level", ui->textSuitable},
            {nullptr, "ending_words", ui->textEndWords}};
}

void KLLessonEnvalueDemo::setLessonName(const QString& name)
{
    lessonName = name;
    ui->labelLessonName->setText(name);
}

void KLLessonEnvalueDemo::setUserName(const QString& name)
{
    userName = name;
    ui->labelUserName->setText(name);
}

int KLLessonEnvalueDemo::scoreOf(const QComboBox* box)
{
    bool ok = false;
    // Text that is not a whole number, such as an empty box, counts 0.
    const int value = box->currentText().toInt(&ok, 10);
    return ok ? value : 0;
}

void KLLessonEnvalueDemo::onComboxChanged(const QString& text)
{
    Q_UNUSED(text)
    const int speak =
        scoreOf(ui->comListen) + scoreOf(ui->comSpeech) + scoreOf(ui->comPronoun) + scoreOf(ui->comInteraction);
    // Four boxes make the speaking subtotal and three the usage one. Scores 5, 4, 3, 5 and 4, 4, 5
    // give 17, 13 and a total of 30.
    const int usage = scoreOf(ui->comClarity) + scoreOf(ui->comGramma) + scoreOf(ui->comVocab);
    ui->labelSpeakTotal->setText(QString::number(speak));
    ui->labelUsageTotal->setText(QString::number(usage));
    ui->labelTotal->setText(QString::number(speak + usage));
}

void KLLessonEnvalueDemo::query()
{
    // queryStarted is never reset, so a dialog queries at most once, even when the send is not
    // made.
    if (queryStarted)
        return;
    queryStarted = true;
    const bool sent = KLLessonCommentService::send(
        this, QStringLiteral("/comment/queryExpireComment/%1/%2").arg(tchLessonId).arg(userId), nullptr,
        [this](const QString& reply) { onQuerySuccess(reply); },
        [this](int type, int code, const QString& message) { onQueryFail(type, code, message); });
    // On false only this warning follows here; the submit button stays disabled.
    if (!sent)
        qWarning() << "the lesson-comment service is not configured as an https address";
}

void KLLessonEnvalueDemo::onQuerySuccess(const QString& reply)
{
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        // A reply that is not a success takes the failure path, which shows the failure text and
        // closes the dialog.
        onQueryFail(1, 0, KLScheduleReply::message(root, QString()));
        return;
    }
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    envalueId = data.value(QStringLiteral("id")).toInt();
    // Id 0 means nothing is stored yet, so the blank form becomes submittable.
    if (envalueId == 0) {
        ui->btnSubmit->setEnabled(true);
        return;
    }
    for (const Score& score : scores())
        score.box->setCurrentIndex(data.value(QLatin1String(score.key)).toInt() - 1);
    const QJsonObject comment = data.value(QStringLiteral("commentDto")).toObject();
    for (const Blank& blank : blanks()) {
        const QJsonObject holder =
            blank.group != nullptr ? comment.value(QLatin1String(blank.group)).toObject() : comment;
        blank.edit->setText(holder.value(QLatin1String(blank.key)).toString());
    }
    // A stored trial evaluation is for reading only.
    ui->btnSubmit->setEnabled(false);
}

void KLLessonEnvalueDemo::onQueryFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    KLMessageBox::info(KLLessonCommentService::queryFailedText());
    // The dialog closes on any query failure, so the form is never edited without its stored
    // state.
    close();
}

QJsonObject KLLessonEnvalueDemo::buildRecord() const
{
    QJsonObject record;
    for (const Score& score : scores())
        record.insert(QLatin1String(score.key), scoreOf(score.box));
    record.insert(QStringLiteral("stdId"), userId);
    record.insert(QStringLiteral("tchId"), teacherUserId);
    record.insert(QStringLiteral("teacherLessonId"), tchLessonId);
    QJsonObject comment;
    // Three group objects are filled by matching each blank's group text against groupNames. All
    // three are inserted even when their blanks are empty.
    QJsonObject groups[3];
    const char* const groupNames[] = {"general_Description", "learning_Content", "suggestion"};
    for (const Blank& blank : blanks()) {
        if (blank.group == nullptr) {
            comment.insert(QLatin1String(blank.key), blank.edit->text());
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            if (qstrcmp(blank.group, groupNames[i]) == 0)
                groups[i].insert(QLatin1String(blank.key), blank.edit->text());
        }
    }
    for (int i = 0; i < 3; ++i)
        comment.insert(QLatin1String(groupNames[i]), groups[i]);
    record.insert(QStringLiteral("commentDto"), comment);
    return record;
}

void KLLessonEnvalueDemo::onSubmit()
{
    // submitPending blocks a second request while one is outstanding. Only failSubmit clears it,
    // because a success closes the dialog.
    if (submitPending)
        return;
    ui->btnSubmit->setEnabled(false);
    const QJsonObject record = buildRecord();
    submitPending = true;
    KLLessonCommentService::send(
        this, QStringLiteral("/comment/addExpire"), &record, [this](const QString& reply) { onSubmitSuccess(reply); },
        [this](int type, int code, const QString& message) { onSubmitFail(type, code, message); });
}

void KLLessonEnvalueDemo::onSubmitSuccess(const QString& reply)
{
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        // Refused: reported as a success, the form would close as saved and what was typed would be lost. It
        // stays as it is; the service's own words are not shown, the form's failure text is.
        failSubmit();
        return;
    }
    KLMessageBox::info(KLLessonCommentService::submittedText());
    close();
}

void KLLessonEnvalueDemo::onSubmitFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    failSubmit();
}

void KLLessonEnvalueDemo::failSubmit()
{
    // Clearing the flag and re-enabling the button let the same typed form be sent again.
    submitPending = false;
    KLMessageBox::info(KLLessonCommentService::submitFailedText());
    ui->btnSubmit->setEnabled(true);
}
