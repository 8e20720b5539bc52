#pragma once

#include "KLCommonDialog.h"

#include <QJsonObject>

#include <memory>

class QComboBox;
class QLineEdit;
class Ui_KLLessonEnvalueDemo;

// The teacher's evaluation of one student after a trial lesson: seven scores from 1 to 5 with two
// subtotals and a total, and the blanks of fixed sentence templates. A stored evaluation is shown for
// reading only; otherwise the form is filled in and submitted once. A reply whose "status" is not "1" is
// a failure. Run modally by the teacher list; main thread only.
class KLLessonEnvalueDemo : public KLCommonDialog
{
    Q_OBJECT
public:
    explicit KLLessonEnvalueDemo(QWidget* parent);
    ~KLLessonEnvalueDemo() override;

    void setLessonName(const QString& name);
    void setUserName(const QString& name);
    void setTchLessonId(int id) { tchLessonId = id; }
    void setUserId(int id) { userId = id; }
    void setTeacherUserId(int id) { teacherUserId = id; }
    void query();

    Ui_KLLessonEnvalueDemo* form() const { return ui.get(); }
    int evaluationId() const { return envalueId; }
    // The submitted record as onSubmit builds it.
    QJsonObject buildRecord() const;

public slots:
    void onComboxChanged(const QString& text);
    void onSubmit();
    void onQuerySuccess(const QString& reply);
    void onQueryFail(int errType, int errCode, const QString& err);
    void onSubmitSuccess(const QString& reply);
    void onSubmitFail(int errType, int errCode, const QString& err);

private:
    struct Score
    {
        const char* key;
        QComboBox* box;
    };
    struct Blank
    {
        const char* group; // nullptr: directly in "commentDto"
        const char* key;
        QLineEdit* edit;
    };
    QVector<Score> scores() const;
    QVector<Blank> blanks() const;
    static int scoreOf(const QComboBox* box);
    void failSubmit();

    std::unique_ptr<Ui_KLLessonEnvalueDemo> ui;
    int tchLessonId = 0;
    int teacherUserId = 0;
    int userId = 0;
    int envalueId = 0;
    QString lessonName;
    QString userName;
    bool queryStarted = false;
    bool submitPending = false;
};
