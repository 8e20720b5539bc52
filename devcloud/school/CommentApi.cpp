/*
 * Serves the comment routes, which read and write teachers' evaluations of students as JSON
 * records in two SchoolData lists, trialComments and regularComments. Each handler first parses
 * and checks the request body outside the store. It then runs the permission check, the lookup and
 * the change inside one store read or write callback, so the check and the change see the same
 * data. Records are found by the pair of lesson id and student id, and new ids come from the
 * shared counter data.nextId. A trial evaluation is refused once one exists for the pair, while a
 * regular one is replaced in place.
 */
#include "CommentApi.h"

#include "SchoolLog.h"
#include "SchoolStore.h"

#include <QJsonObject>

namespace {

using Access = ApiDispatcher::Access;
using Body = ApiDispatcher::Body;

// The seven scores that every trial evaluation must carry, each an integer from 1 to 5. addTrial
// rejects the request at the first one that is missing or out of range.
const char* const kScores[] = {"vocabulary", "expression",    "grammar",    "listening",
                               "speech",     "pronunciation", "interaction"};

struct TextGroup
{
    const char* key;
    const char* prefix;
    int count;
};
// Each group becomes a nested object of numbered texts: "suggestion" holds suggestion_1 to
// suggestion_5. Keys the group does not list are dropped rather than stored.
const TextGroup kGroups[] = {{"general_Description", "general_Description_", 4},
                             {"learning_Content", "learning_Content_", 5},
                             {"suggestion", "suggestion_", 5}};
// Plain strings at the top level of the trial comment, beside the three groups.
const char* const kDirectTexts[] = {"unit", "suitable_level", "ending_words"};
// The texts of a regular comment. Unlike the trial texts, each one is required.
const char* const kRegularTexts[] = {"learnComment", "goodComment", "betterComment"};

// A text field of object, "" when absent; false when present and not a text or too long.
bool optionalText(const QJsonObject& object, const QString& key, QString* value)
{
    // An absent key counts as empty and is accepted. A JSON null is present but not a string, so
    // it is refused. The length is counted in QString UTF-16 units.
    const QJsonValue field = object.value(key);
    if (field.isUndefined()) {
        value->clear();
        return true;
    }
    if (!field.isString() || field.toString().size() > CommentApi::maxTextLength)
        return false;
    *value = field.toString();
    return true;
}

// The comment of a trial evaluation with exactly the fields the form has; false on a wrong type.
bool normalisedTrialComment(const QJsonValue& value, QJsonObject* comment, QString* badKey)
{
    // A missing commentDto is undefined rather than an object, so the trial comment as a whole is
    // required even though every text inside it is optional.
    if (!value.isObject()) {
        *badKey = QStringLiteral("commentDto");
        return false;
    }
    const QJsonObject given = value.toObject();
    QJsonObject result;
    for (const TextGroup& group : kGroups) {
        const QJsonValue groupValue = given.value(QLatin1String(group.key));
        if (!groupValue.isUndefined() && !groupValue.isObject()) {
            *badKey = QLatin1String(group.key);
            return false;
        }
        // An absent group reads as an empty object, so all its numbered keys are stored as "".
        const QJsonObject texts = groupValue.toObject();
        QJsonObject normalised;
        for (int i = 1; i <= group.count; ++i) {
            const QString key = QLatin1String(group.prefix) + QString::number(i);
            QString text;
            if (!optionalText(texts, key, &text)) {
                *badKey = key;
                return false;
            }
            normalised.insert(key, text);
        }
        result.insert(QLatin1String(group.key), normalised);
    }
    for (const char* key : kDirectTexts) {
        QString text;
        if (!optionalText(given, QLatin1String(key), &text)) {
            *badKey = QLatin1String(key);
            return false;
        }
        result.insert(QLatin1String(key), text);
    }
    *comment = result;
    return true;
}

// Who may read the evaluation of student in lesson: its teacher, that student and staff.
ApiReply checkReader(const SchoolData& data, const ApiCall& call, int tchLessonId, int studentId)
{
    const SchoolLesson* lesson = data.lesson(tchLessonId);
    if (!lesson)
        return ApiReply::notFound(QStringLiteral("no such lesson"));
    // Staff may read any evaluation, a teacher only those of their own lesson, and a student only
    // their own. Permission is checked before membership, so a caller without access gets
    // forbidden rather than learning whether the student attends.
    const bool allowed = call.user.role == SchoolUser::Staff ||
                         (call.user.role == SchoolUser::Teacher && lesson->teacherId == call.user.id) ||
                         (call.user.role == SchoolUser::Student && call.user.id == studentId);
    if (!allowed)
        return ApiReply::forbidden();
    if (!lesson->hasStudent(studentId))
        return ApiReply::notFound(QStringLiteral("no such student in this lesson"));
    return ApiReply::ok();
}

// Only the lesson's own teacher writes, and only as themselves.
ApiReply checkWriter(const SchoolData& data, const ApiCall& call, int tchLessonId, int teacherId, int studentId)
{
    // The tchId from the body must be the caller's own id. This is checked before the lesson
    // lookup, so a foreign tchId is forbidden even when the lesson does not exist.
    if (call.user.role != SchoolUser::Teacher || teacherId != call.user.id)
        return ApiReply::forbidden();
    const SchoolLesson* lesson = data.lesson(tchLessonId);
    if (!lesson)
        return ApiReply::notFound(QStringLiteral("no such lesson"));
    if (lesson->teacherId != call.user.id)
        return ApiReply::forbidden();
    if (!lesson->hasStudent(studentId))
        return ApiReply::notFound(QStringLiteral("no such student in this lesson"));
    return ApiReply::ok();
}

// A linear scan that returns the first match, or -1. toInt gives 0 for a missing field, so a
// record without ids matches only lesson 0 and student 0.
int indexOf(const QVector<QJsonObject>& records, int tchLessonId, int studentId)
{
    for (int i = 0; i < records.size(); ++i) {
        const QJsonObject& record = records.at(i);
        if (record.value(QStringLiteral("teacherLessonId")).toInt() == tchLessonId &&
            record.value(QStringLiteral("stdId")).toInt() == studentId)
            return i;
    }
    return -1;
}

bool readIds(const ApiCall& call, int* tchLessonId, int* teacherId, int* studentId, ApiReply* error)
{
    if (!call.integer("teacherLessonId", tchLessonId)) {
        *error = ApiDispatcher::badField("teacherLessonId", "a number");
        return false;
    }
    if (!call.integer("tchId", teacherId)) {
        *error = ApiDispatcher::badField("tchId", "a number");
        return false;
    }
    if (!call.integer("stdId", studentId)) {
        *error = ApiDispatcher::badField("stdId", "a number");
        return false;
    }
    return true;
}

} // namespace

CommentApi::CommentApi(const SchoolContext& context) : m_context(context), m_dispatcher(context) {}

void CommentApi::registerRoutes(httplib::Server& server)
{
    const std::string base = basePath().toStdString();
    // The two captures are the teacher lesson id and then the student id, which query reads as
    // captures 0 and 1.
    m_dispatcher.get(server, base + "/comment/queryExpireComment/([0-9]+)/([0-9]+)", Access::Account,
                     [this](const ApiCall& call) { return query(call, &SchoolData::trialComments); });
    m_dispatcher.post(server, base + "/comment/addExpire", Access::Account, Body::Object,
                      [this](const ApiCall& call) { return addTrial(call); });
    m_dispatcher.get(server, base + "/comment/queryRegularComment/([0-9]+)/([0-9]+)", Access::Account,
                     [this](const ApiCall& call) { return query(call, &SchoolData::regularComments); });
    m_dispatcher.post(server, base + "/comment/addOrUpdateRegular", Access::Account, Body::Object,
                      [this](const ApiCall& call) { return addOrUpdateRegular(call); });
}

ApiReply CommentApi::query(const ApiCall& call, QVector<QJsonObject> SchoolData::*comments) const
{
    int tchLessonId = 0;
    int studentId = 0;
    if (!call.captureInt(0, &tchLessonId) || !call.captureInt(1, &studentId))
        return ApiReply::badRequest(QStringLiteral("the lesson and student ids must be numbers"));
    return m_context.store->read([&](const SchoolData& data) {
        const ApiReply allowed = checkReader(data, call, tchLessonId, studentId);
        if (!allowed.isOk())
            return allowed;
        // The member pointer selects which list to search, so one handler serves both the trial
        // and the regular query routes.
        const int index = indexOf(data.*comments, tchLessonId, studentId);
        // No evaluation yet: an empty object, which the form reads as "none stored".
        return ApiReply::ok(index < 0 ? QJsonObject() : (data.*comments).at(index));
    });
}

ApiReply CommentApi::addTrial(const ApiCall& call) const
{
    int tchLessonId = 0;
    int teacherId = 0;
    int studentId = 0;
    ApiReply error;
    // Every field is checked before the store is touched, so a malformed body never reaches the
    // write callback.
    if (!readIds(call, &tchLessonId, &teacherId, &studentId, &error))
        return error;
    // The record is built complete outside the store. Only id and submittedAt are added inside it,
    // because they depend on the stored data and on the time of the call.
    QJsonObject record{{QStringLiteral("teacherLessonId"), tchLessonId},
                       {QStringLiteral("tchId"), teacherId},
                       {QStringLiteral("stdId"), studentId}};
    for (const char* key : kScores) {
        int score = 0;
        if (!call.integer(key, &score) || score < 1 || score > 5)
            return ApiDispatcher::badField(key, "a number from 1 to 5");
        record.insert(QLatin1String(key), score);
    }
    QJsonObject comment;
    QString badKey;
    if (!normalisedTrialComment(call.body.value(QStringLiteral("commentDto")), &comment, &badKey))
        return ApiReply::badRequest(QStringLiteral("\"%1\" must be a text or an object of texts").arg(badKey));
    record.insert(QStringLiteral("commentDto"), comment);

    return m_context.store->write([&](SchoolData& data) {
        const ApiReply allowed = checkWriter(data, call, tchLessonId, teacherId, studentId);
        if (!allowed.isOk())
            return allowed;
        // A second trial submission for the same lesson and student is refused, and the first
        // stays unchanged.
        if (indexOf(data.trialComments, tchLessonId, studentId) >= 0)
            return ApiReply::refused(QStringLiteral("this evaluation was submitted already"));
        // Post-increment: if nextId is 41, this record gets 41 and the counter moves to 42.
        const int id = data.nextId++;
        record.insert(QStringLiteral("id"), id);
        // Stored as a double because JSON numbers are doubles; an integer conversion could
        // overflow for epoch milliseconds.
        record.insert(QStringLiteral("submittedAt"), double(call.nowMs));
        data.trialComments.append(record);
        qCInfo(lcSchool) << "trial evaluation" << id << "of student" << studentId << "in lesson" << tchLessonId;
        return ApiReply::ok(QJsonObject{{QStringLiteral("id"), id}});
    });
}

ApiReply CommentApi::addOrUpdateRegular(const ApiCall& call) const
{
    int tchLessonId = 0;
    int teacherId = 0;
    int studentId = 0;
    ApiReply error;
    if (!readIds(call, &tchLessonId, &teacherId, &studentId, &error))
        return error;
    QJsonObject texts;
    for (const char* key : kRegularTexts) {
        QString text;
        if (!call.text(key, &text) || text.size() > maxTextLength)
            return ApiDispatcher::badField(key, "a text");
        texts.insert(QLatin1String(key), text);
    }
    int givenId = 0;
    // The id is optional. When it is absent or 0, the comment is matched by the lesson and student
    // pair alone, so a call without an id still updates an existing comment.
    if (call.body.contains(QLatin1String("id")) && !call.integer("id", &givenId))
        return ApiDispatcher::badField("id", "a number");

    return m_context.store->write([&](SchoolData& data) {
        const ApiReply allowed = checkWriter(data, call, tchLessonId, teacherId, studentId);
        if (!allowed.isOk())
            return allowed;
        const int index = indexOf(data.regularComments, tchLessonId, studentId);
        // An id names the stored comment it updates; one that does not match it names nothing of this
        // lesson and student.
        if (givenId != 0 &&
            (index < 0 || data.regularComments.at(index).value(QStringLiteral("id")).toInt() != givenId))
            return ApiReply::notFound(QStringLiteral("no such evaluation"));
        // A new record takes a fresh id from the shared counter. An existing record keeps its id,
        // lesson, teacher and student fields, and only its three texts and submittedAt are
        // overwritten.
        QJsonObject record = index < 0 ? QJsonObject{{QStringLiteral("id"), data.nextId++},
                                                     {QStringLiteral("teacherLessonId"), tchLessonId},
                                                     {QStringLiteral("tchId"), teacherId},
                                                     {QStringLiteral("stdId"), studentId}}
                                       : data.regularComments.at(index);
        for (auto it = texts.begin(); it != texts.end(); ++it)
            record.insert(it.key(), it.value());
        record.insert(QStringLiteral("submittedAt"), double(call.nowMs));
        if (index < 0)
            data.regularComments.append(record);
        else
            data.regularComments[index] = record;
        // The id is read back from the record so that both the created and the updated branch
        // report the same field.
        const int id = record.value(QStringLiteral("id")).toInt();
        qCInfo(lcSchool) << "regular evaluation" << id << "of student" << studentId << "in lesson" << tchLessonId;
        return ApiReply::ok(QJsonObject{{QStringLiteral("id"), id}});
    });
}
