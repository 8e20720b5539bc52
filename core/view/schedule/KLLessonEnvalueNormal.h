#pragma once

#include "KLCommonDialog.h"

#include <QPointer>

#include <memory>

class KLHttpRequest;
class Ui_KLLessonEnvalueNormal;

// The teacher's comment on one student after a regular lesson: three free texts, queried from the
// lesson-comment service on opening, then added or updated ("id" when one is stored). Stored texts are
// shown as plain text, as typed. A reply whose "status" is not "1" is a failure. Run modally by the
// teacher list; main thread only.
class KLLessonEnvalueNormal : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLLessonEnvalueNormal(QWidget* parent);
    ~KLLessonEnvalueNormal() override;

    void setLessonName(const QString& name);
    void setUserName(const QString& name);
    void setTchLessonId(int id) { tchLessonId = id; }
    void setUserId(int id) { userId = id; }
    void setTeacherUserID(int id) { teacherUserId = id; }
    void queryData();

    Ui_KLLessonEnvalueNormal* form() const { return ui.get(); }
    int evaluationId() const { return envalueId; }

public slots:
    void onSubmitResult();
    void onQuerySuccess(const QString& reply);
    void onQueryFail(int errType, int errCode, const QString& err);
    void onSubmitSuccess(const QString& reply);
    void onSubmitFail(int errType, int errCode, const QString& err);

private:
    void failSubmit();

    std::unique_ptr<Ui_KLLessonEnvalueNormal> ui;
    int tchLessonId = 0;
    int userId = 0;
    int teacherUserId = 0;
    int envalueId = 0;
    QString lessonName;
    QString userName;
    QString learnText;
    QString goodText;
    QString betterText;
    bool queryPending = false;
    bool submitPending = false;
};
