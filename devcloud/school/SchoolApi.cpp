/*
 * Implements the school's JSON endpoints. registerRoutes() binds each POST path to a handler
 * through ApiDispatcher with an access level and a body kind; each handler receives an ApiCall
 * carrying the parsed body, the caller's user, token, source, time and base address. Handlers
 * check their fields first and answer badField on the first bad one, then the caller's role, then
 * read or write the school data inside the store's read() or write() callbacks, whose return value
 * becomes the reply. Sessions, the login guard, verification codes, live tokens and secrets are
 * shared through m_context.
 */
#include "SchoolApi.h"

#include "ClientDeploy.h"
#include "ClientUploadNodes.h"
#include "LiveLogBudget.h"
#include "LiveTokens.h"
#include "LoginGuard.h"
#include "SchoolClock.h"
#include "SchoolLog.h"
#include "SchoolSecrets.h"
#include "SchoolStore.h"
#include "SessionTable.h"
#include "VerificationCodes.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>

namespace {

using Access = ApiDispatcher::Access;
using Body = ApiDispatcher::Body;

constexpr qint64 kDayMs = 24 * 3600 * 1000;

// The status written on entering a lesson; leaving writes "temp_leave" or "normal" instead.
const QString kStatusInClass = QStringLiteral("inclass");

// Compares UTF-8 bytes and ORs every byte difference, so the loop runs over the whole length
// whatever byte differs first; only a length difference returns early.
bool constantTimeEquals(const QString& a, const QString& b)
{
    const QByteArray left = a.toUtf8();
    const QByteArray right = b.toUtf8();
    if (left.size() != right.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < left.size(); ++i)
        diff |= static_cast<unsigned char>(left.at(i) ^ right.at(i));
    return diff == 0;
}

// Lower-case hex only: a digest in upper case is refused.
bool isMd5Hex(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(text).hasMatch();
}

// The lower-case hex MD5 digest of the UTF-8 text, the same form the stored password digests are
// compared in.
QString md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Whole seconds, rounded up: the wait a refusal names.
qint64 secondsOf(qint64 ms)
{
    // E.g. 1 ms gives 1 s, 1000 ms gives 1 s, 1001 ms gives 2 s.
    return (ms + 999) / 1000;
}

QString coursewareText(int materialId)
{
    // Material id 7 becomes "[7]".
    return QStringLiteral("[%1]").arg(materialId);
}

qint64 startOfLocalDay(const QDate& date)
{
    // Local-time start of date, in milliseconds since the epoch.
    return date.startOfDay().toMSecsSinceEpoch();
}

QJsonObject versionDetails()
{
    // No newer version: the client's version check lets it go on.
    return QJsonObject{{QStringLiteral("updateStatus"), QStringLiteral("0")},
                       {QStringLiteral("externalLink"), QString()},
                       {QStringLiteral("versionDesc"), QString()},
                       {QStringLiteral("versionName"), QStringLiteral("3.4.3")}};
}

QJsonObject teacherJson(const SchoolUser& teacher, const QString& baseUrl)
{
    // The avatar address goes through SchoolData::publicUrl with the call's baseUrl, like every
    // other file address in these answers.
    return QJsonObject{{QStringLiteral("id"), teacher.id},
                       {QStringLiteral("firstName"), teacher.firstName},
                       {QStringLiteral("profilePictureUrl"), SchoolData::publicUrl(teacher.avatar, baseUrl)}};
}

QJsonObject studentJson(const SchoolUser& student, const QString& baseUrl)
{
    return QJsonObject{{QStringLiteral("id"), student.id},
                       {QStringLiteral("englishName"), student.englishName},
                       {QStringLiteral("name"), student.name},
                       {QStringLiteral("profilePictureUrl"), SchoolData::publicUrl(student.avatar, baseUrl)},
                       {QStringLiteral("age"), student.age}};
}

// Student ids that name no user are skipped, so the list can be shorter than lesson.studentIds.
QJsonArray studentList(const SchoolData& data, const SchoolLesson& lesson, const QString& baseUrl)
{
    QJsonArray students;
    for (int id : lesson.studentIds) {
        if (const SchoolUser* student = data.user(id))
            students.append(studentJson(*student, baseUrl));
    }
    return students;
}

QJsonObject teacherOf(const SchoolData& data, const SchoolLesson& lesson, const QString& baseUrl)
{
    const SchoolUser* teacher = data.user(lesson.teacherId);
    // An empty object when the lesson's teacher id names no user.
    return teacher ? teacherJson(*teacher, baseUrl) : QJsonObject();
}

QJsonArray wareFiles(const QStringList& addresses, const QString& baseUrl)
{
    QJsonArray files;
    for (const QString& address : addresses)
        files.append(QJsonObject{{QStringLiteral("wareUrl"), SchoolData::publicUrl(address, baseUrl)}});
    return files;
}

QJsonObject studentProfile(const SchoolData& data, const SchoolUser& student, const ApiCall& call)
{
    // The class days the date strip marks: every day with a lesson of the student, and the other
    // days of this week as days without.
    QMap<qint64, bool> classDays;
    // Days are local: dayOfWeek() counts Monday as 1 and Sunday as 7, so on a Wednesday (3) monday
    // is today minus 2 days.
    const QDate today = QDateTime::fromMSecsSinceEpoch(call.nowMs).date();
    const QDate monday = today.addDays(1 - today.dayOfWeek());
    for (int day = 0; day < 7; ++day)
        classDays.insert(startOfLocalDay(monday.addDays(day)), false);
    // Keyed by day start, the map merges lessons on the same day and yields the days in ascending
    // order; a lesson on a day of this week overwrites its false.
    for (const SchoolLesson& lesson : data.lessons) {
        if (lesson.hasStudent(student.id))
            classDays.insert(startOfLocalDay(QDateTime::fromMSecsSinceEpoch(lesson.startMs).date()), true);
    }
    QJsonArray dates;
    for (auto it = classDays.cbegin(); it != classDays.cend(); ++it)
        dates.append(QJsonObject{{QStringLiteral("date"), double(it.key())}, {QStringLiteral("hasClass"), it.value()}});

    return QJsonObject{{QStringLiteral("id"), student.id},
                       {QStringLiteral("name"), student.name},
                       {QStringLiteral("englishName"), student.englishName},
                       {QStringLiteral("profilePictureUrl"), SchoolData::publicUrl(student.avatar, call.baseUrl)},
                       {QStringLiteral("sex"), student.sex},
                       {QStringLiteral("age"), student.age},
                       {QStringLiteral("birthday"), double(student.birthdayMs)},
                       {QStringLiteral("school"), student.school},
                       {QStringLiteral("address"), student.address},
                       {QStringLiteral("grade"), student.grade},
                       {QStringLiteral("studentLevel"), student.studentLevel},
                       {QStringLiteral("provinceCode"), student.provinceCode},
                       {QStringLiteral("cityCode"), student.cityCode},
                       {QStringLiteral("areaCode"), student.areaCode},
                       {QStringLiteral("phoneNum"), student.phone},
                       {QStringLiteral("classDateList"), dates}};
}

QJsonObject lessonSummary(const SchoolLesson& lesson, const QString& baseUrl)
{
    // Both lessonId and tchLessonId are sent; the courseware is the material id in brackets, not a
    // name.
    return QJsonObject{{QStringLiteral("id"), lesson.lessonId},
                       {QStringLiteral("tchLessonId"), lesson.tchLessonId},
                       {QStringLiteral("name"), lesson.name},
                       {QStringLiteral("englishName"), lesson.englishName},
                       {QStringLiteral("type"), lesson.type},
                       {QStringLiteral("courseware"), coursewareText(lesson.materialId)},
                       {QStringLiteral("posterUrl"), SchoolData::publicUrl(lesson.poster, baseUrl)},
                       {QStringLiteral("startTime"), double(lesson.startMs)},
                       {QStringLiteral("endTime"), double(lesson.endMs)}};
}

// Lessons sorted by start, then by id, so every list answers in a stable order.
QVector<const SchoolLesson*> sortedLessons(const SchoolData& data)
{
    // Pointers into data.lessons: valid only while data.lessons is not changed, so they are used
    // within the same store callback.
    QVector<const SchoolLesson*> lessons;
    for (const SchoolLesson& lesson : data.lessons)
        lessons.append(&lesson);
    std::sort(lessons.begin(), lessons.end(), [](const SchoolLesson* a, const SchoolLesson* b) {
        // Equal start times fall back to tchLessonId, so two lessons starting together always list
        // in the same order.
        return a->startMs != b->startMs ? a->startMs < b->startMs : a->tchLessonId < b->tchLessonId;
    });
    return lessons;
}

bool mayRead(const SchoolUser& user, const SchoolLesson& lesson)
{
    // Staff may read every lesson; teachers and students only those takesPart() admits.
    return user.role == SchoolUser::Staff || SchoolData::takesPart(user, lesson);
}

// The lesson named by a decimal text (the API sends some ids as text).
bool parseLessonId(const QString& text, int* id)
{
    // One to nine digits, so toInt() cannot overflow: "007" gives 7, while "-1", "+1" and "" are
    // refused.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *id = text.toInt();
    return true;
}

} // namespace

// The dispatcher is built from the same context the handlers use.
SchoolApi::SchoolApi(const SchoolContext& context) : m_context(context), m_dispatcher(context) {}

void SchoolApi::registerRoutes(httplib::Server& server)
{
    // Each handler is wrapped in a lambda that captures this, so this object must outlive the
    // server's routes; the path gets its leading "/" here.
    const auto route = [&](const char* path, Access access, Body body,
                           ApiReply (SchoolApi::*handler)(const ApiCall&) const) {
        m_dispatcher.post(server, std::string("/") + path, access, body,
                          [this, handler](const ApiCall& call) { return (this->*handler)(call); });
    };
    // Only login and nowtime are public; sendcode and findpass take any session, so the guest
    // token an empty-account login opens can reach them.
    route("auth/login.json", Access::Public, Body::Object, &SchoolApi::login);
    route("teacher/info.json", Access::Account, Body::EmptyOrObject, &SchoolApi::teacherInfo);
    route("student/info.json", Access::Account, Body::EmptyOrObject, &SchoolApi::studentInfo);
    route("student/edit.json", Access::Account, Body::Object, &SchoolApi::editStudent);
    route("serve/course/file/getmaterial.json", Access::Account, Body::Object, &SchoolApi::materialInfo);
    route("course/lesson/detail.json", Access::Account, Body::Object, &SchoolApi::lessonDetail);
    route("course/lesson/agoraEnter.json", Access::Account, Body::Object, &SchoolApi::enterLesson);
    route("course/lesson/agoraLeave.json", Access::Account, Body::Object, &SchoolApi::leaveLesson);
    route("serve/agora/sign.json", Access::Account, Body::Object, &SchoolApi::signalingToken);
    route("course/employee/courselist.json", Access::Account, Body::Object, &SchoolApi::staffCourses);
    route("student/date/lesson/list.json", Access::Account, Body::Object, &SchoolApi::studentDayLessons);
    route("teacher/lesson/list.json", Access::Account, Body::Object, &SchoolApi::teacherLessons);
    // The two upload routes share recordingUploaded(), told apart by the audio flag.
    m_dispatcher.post(server, "/serve/course/video/upload.json", Access::Account, Body::Object,
                      [this](const ApiCall& call) { return recordingUploaded(call, false); });
    m_dispatcher.post(server, "/serve/course/audio/upload.json", Access::Account, Body::Object,
                      [this](const ApiCall& call) { return recordingUploaded(call, true); });
    route("serve/sendcode.json", Access::AnySession, Body::Object, &SchoolApi::sendCode);
    route("serve/student/findpass.json", Access::AnySession, Body::Object, &SchoolApi::resetPassword);
    route("serve/debugLog/report.json", Access::Account, Body::Object, &SchoolApi::logReport);
    route("serve/nowtime.json", Access::Public, Body::EmptyOrObject, &SchoolApi::nowTime);
}

ApiReply SchoolApi::login(const ApiCall& call) const
{
    QString account, password, appKey, userType;
    if (!call.text("account", &account))
        return ApiDispatcher::badField("account", "a text");
    if (!call.text("password", &password))
        return ApiDispatcher::badField("password", "a text");
    if (!call.text("appKey", &appKey))
        return ApiDispatcher::badField("appKey", "a text");
    if (!call.text("userType", &userType))
        return ApiDispatcher::badField("userType", "a text");
    // An unrecognised userType gives a negative role and is refused before the app key is looked
    // at.
    const int role = SchoolUser::roleOfUserType(userType);
    if (role < 0)
        return ApiReply::refused(QStringLiteral("unknown user type"));
    // Each role has its own application key, compared over its whole length.
    if (!constantTimeEquals(appKey, m_context.secrets->appKey(role)))
        return ApiReply::refused(QStringLiteral("invalid application key"));

    if (account.isEmpty()) {
        // The student edition logs in without an account to ask for a password reset; that token
        // opens the reset endpoints and nothing else.
        if (role != SchoolUser::Student || !constantTimeEquals(password, md5(QString())))
            return ApiReply::refused(QStringLiteral("wrong account or password"));
        // The guest session lives SessionTable::guestLifetimeMs from now and records the caller's
        // source.
        const QString token = m_context.sessions->open(
            {0, role, true, call.nowMs + SessionTable::guestLifetimeMs, call.source}, call.nowMs);
        // Anyone may log in so: a source holding its share of guest sessions gets no more, and no
        // other guest's session ends for it.
        if (token.isEmpty())
            return ApiReply::refused(QStringLiteral("too many password resets under way, try again later"));
        qCInfo(lcSchool) << "anonymous login for a password reset";
        return ApiReply::ok(QJsonObject{{QStringLiteral("token"), token},
                                        {QStringLiteral("uid"), 0},
                                        {QStringLiteral("userType"), userType},
                                        {QStringLiteral("verDet"), versionDetails()}});
    }

    // The matching user is copied out inside read(), so it stays usable after the store's callback
    // returns.
    SchoolUser user;
    const bool found = m_context.store->read([&](const SchoolData& data) {
        const SchoolUser* match = data.userByLogin(account, role);
        if (match)
            user = *match;
        return match != nullptr;
    });
    // Guessing is paused per account and source (LoginGuard); a paused attempt is refused before its
    // password is looked at, so it tells nothing.
    const QString guarded =
        found ? QStringLiteral("user:%1").arg(user.id) : QStringLiteral("name:%1/%2").arg(account.toLower()).arg(role);
    // A found account is guarded by its user id, whatever login reached it; an unknown one by its
    // lower-cased name and role, so "Ann" and "ann" share a count and guessing unknown names is
    // paused too.
    const qint64 waitMs = m_context.logins->waitMs(guarded, call.source, call.nowMs);
    if (waitMs > 0)
        return ApiReply::refused(QStringLiteral("too many wrong passwords, try again in %1 s").arg(secondsOf(waitMs)));
    // The same answer for an unknown account and a wrong password, and the digest compared in full
    // either way, so neither tells which accounts exist.
    const bool passwordMatches = constantTimeEquals(password, found ? user.passwordMd5 : md5(QStringLiteral("-")));
    // Only real attempts are counted; a paused attempt returned earlier and adds nothing.
    if (!found || !passwordMatches) {
        m_context.logins->failed(guarded, call.source, call.nowMs);
        return ApiReply::refused(QStringLiteral("wrong account or password"));
    }
    // Lifts this source's pause for this account; other sources stay paused for it.
    m_context.logins->succeeded(guarded, call.source);
    // An account session lives SessionTable::lifetimeMs from now and records the caller's source.
    const QString token = m_context.sessions->open(
        {user.id, role, false, call.nowMs + SessionTable::lifetimeMs, call.source}, call.nowMs);
    qCInfo(lcSchool) << "login of user" << user.id << "as" << qPrintable(userType);
    return ApiReply::ok(QJsonObject{{QStringLiteral("token"), token},
                                    {QStringLiteral("uid"), user.id},
                                    {QStringLiteral("userType"), userType},
                                    {QStringLiteral("verDet"), versionDetails()}});
}

ApiReply SchoolApi::teacherInfo(const ApiCall& call) const
{
    // A student or staff session gets forbidden here; the answer is built from call.user with no
    // store read.
    if (call.user.role != SchoolUser::Teacher)
        return ApiReply::forbidden();
    QJsonObject info = teacherJson(call.user, call.baseUrl);
    info.insert(QStringLiteral("account"), call.user.account);
    return ApiReply::ok(info);
}

ApiReply SchoolApi::studentInfo(const ApiCall& call) const
{
    if (call.user.role != SchoolUser::Student)
        return ApiReply::forbidden();
    // The class-day strip needs every lesson, so the profile is built inside read().
    return ApiReply::ok(
        m_context.store->read([&](const SchoolData& data) { return studentProfile(data, call.user, call); }));
}

ApiReply SchoolApi::editStudent(const ApiCall& call) const
{
    if (call.user.role != SchoolUser::Student)
        return ApiReply::forbidden();
    int id = 0;
    if (!call.integer("id", &id))
        return ApiDispatcher::badField("id", "a number");
    // A student edits only its own profile: any other id is forbidden, even one that exists.
    if (id != call.user.id)
        return ApiReply::forbidden();

    // Every field is optional; one that is there must have its type. The course level is the
    // school's to set and is not taken from the client. The texts are bounded: they travel to the
    // teacher's lesson lists with every lesson.
    struct TextField
    {
        const char* key;
        // The SchoolUser member the field fills, so one loop checks and copies every text field.
        QString SchoolUser::*member;
        int maxChars;
    };
    const TextField textFields[] = {
        {"name", &SchoolUser::name, maxNameChars},
        {"englishName", &SchoolUser::englishName, maxNameChars},
        {"school", &SchoolUser::school, maxProfileTextChars},
        {"address", &SchoolUser::address, maxProfileTextChars},
        {"grade", &SchoolUser::grade, maxProfileTextChars},
        {"provinceCode", &SchoolUser::provinceCode, maxProfileTextChars},
        {"cityCode", &SchoolUser::cityCode, maxProfileTextChars},
        {"areaCode", &SchoolUser::areaCode, maxProfileTextChars},
        {"profilePictureUrl", &SchoolUser::avatar, maxAddressChars},
    };
    // Edits go to a copy of call.user, and the store is written only after every field has passed,
    // so one bad field leaves the stored profile unchanged.
    SchoolUser edited = call.user;
    for (const TextField& field : textFields) {
        if (!call.body.contains(QLatin1String(field.key)))
            continue;
        QString value;
        // A key present with a non-text value refuses the whole edit, as does a name of
        // maxNameChars + 1 characters.
        if (!call.text(field.key, &value) || value.size() > field.maxChars) {
            const QByteArray kind = "a text of at most " + QByteArray::number(field.maxChars) + " characters";
            return ApiDispatcher::badField(field.key, kind.constData());
        }
        edited.*field.member = value;
    }
    // Whoever lists the student downloads the picture: only the picture host's, or the one stored.
    if (call.body.contains(QLatin1String("profilePictureUrl")) && !isPictureAddress(call, edited.avatar))
        return ApiDispatcher::badField("profilePictureUrl", "an https address on the picture host");
    // A picture on this service's own origin (an avatar uploaded below the picture host, a seeded
    // picture) is kept relative to it, so the stored address survives a new port.
    if (!call.baseUrl.isEmpty() && edited.avatar.startsWith(call.baseUrl))
        edited.avatar = SchoolData::localUrl(edited.avatar.mid(call.baseUrl.size()));
    // Exactly "male" or "female", letter case included.
    if (call.body.contains(QLatin1String("sex"))) {
        QString sex;
        if (!call.text("sex", &sex) || (sex != QLatin1String("male") && sex != QLatin1String("female")))
            return ApiDispatcher::badField("sex", "\"male\" or \"female\"");
        edited.sex = sex;
    }
    // number() and integer() write straight into the copy; on failure the copy is dropped without
    // being stored.
    if (call.body.contains(QLatin1String("birthday")) && !call.number("birthday", &edited.birthdayMs))
        return ApiDispatcher::badField("birthday", "a number");
    if (call.body.contains(QLatin1String("age")) && !call.integer("age", &edited.age))
        return ApiDispatcher::badField("age", "a number");

    return m_context.store->write([&](SchoolData& data) {
        // The user is looked up again inside write(); one that has gone meanwhile gets
        // notLoggedIn.
        SchoolUser* stored = data.user(call.user.id);
        if (!stored)
            return ApiReply::notLoggedIn();
        const QString passwordMd5 = stored->passwordMd5; // a profile edit never touches the password
        *stored = edited;
        stored->passwordMd5 = passwordMd5;
        qCInfo(lcSchool) << "profile of student" << stored->id << "changed";
        // The answer is the profile as stored, built within the same write.
        return ApiReply::ok(studentProfile(data, *stored, call));
    });
}

bool SchoolApi::isPictureAddress(const ApiCall& call, const QString& address) const
{
    // The address the current avatar is published at passes as it is, so sending back an unchanged
    // profile is accepted.
    if (address == SchoolData::publicUrl(call.user.avatar, call.baseUrl))
        return true;
    // The picture host is read from the deployment description ClientDeploy builds for the call's
    // baseUrl.
    const QString host = ClientDeploy::make(call.baseUrl, *m_context.secrets, QString())
                             .value(QStringLiteral("upyunPictureHost"))
                             .toString();
    if (!host.startsWith(QLatin1String("https://")) || !address.startsWith(host + QLatin1Char('/')))
        return false;
    // An object name: plain segments only, so the address cannot leave the picture host's folder or
    // carry a query.
    static const QRegularExpression objectName(QStringLiteral("^[A-Za-z0-9_~.-]+(/[A-Za-z0-9_~.-]+)*$"));
    // E.g. the host followed by "/avatars/7.png" leaves "avatars/7.png", which passes.
    const QString name = address.mid(host.size() + 1);
    if (!objectName.match(name).hasMatch())
        return false;
    // The pattern allows dots, so "." and ".." segments are refused here; a name such as "a..b"
    // stays allowed.
    const QStringList segments = name.split(QLatin1Char('/'));
    return !segments.contains(QStringLiteral(".")) && !segments.contains(QStringLiteral(".."));
}

bool SchoolApi::isUploadNodeHost(const ApiCall& call, const QString& host) const
{
    // host must equal some node's webUrl exactly; the caller trims trailing slashes first.
    const QJsonArray nodes = ClientUploadNodes::make(ClientDeploy::make(call.baseUrl, *m_context.secrets, QString()));
    return std::any_of(nodes.begin(), nodes.end(), [&host](const QJsonValue& node) {
        return node.toObject().value(QStringLiteral("webUrl")).toString() == host;
    });
}

ApiReply SchoolApi::materialInfo(const ApiCall& call) const
{
    int id = 0;
    if (!call.integer("id", &id))
        return ApiDispatcher::badField("id", "a number");
    return m_context.store->read([&](const SchoolData& data) {
        const SchoolMaterial* material = data.material(id);
        if (!material)
            return ApiReply::notFound(QStringLiteral("no such courseware"));
        // Access follows lessons: a teacher or student may read a material only when some lesson
        // they take part in uses it.
        const bool allowed = call.user.role == SchoolUser::Staff ||
                             std::any_of(data.lessons.cbegin(), data.lessons.cend(), [&](const SchoolLesson& lesson) {
                                 return lesson.materialId == id && SchoolData::takesPart(call.user, lesson);
                             });
        if (!allowed)
            return ApiReply::forbidden();
        const QString zipUrl = call.baseUrl + QStringLiteral("files/") + material->relativePath;
        // "url" names the package's page; cut before its last "/" and with ".zip" appended it is the
        // zip again, which is how clients use it when "zipUrl" is empty.
        QString pageUrl = zipUrl;
        // chop(4) drops the last four characters whatever they are: relativePath "a/pkg.zip" gives
        // zipUrl ending "files/a/pkg.zip" and a page ending "files/a/pkg/template.html".
        pageUrl.chop(4);
        pageUrl += QStringLiteral("/template.html");
        return ApiReply::ok(QJsonObject{{QStringLiteral("id"), material->id},
                                        {QStringLiteral("fileName"), material->fileName},
                                        {QStringLiteral("zipUrl"), zipUrl},
                                        {QStringLiteral("url"), pageUrl}});
    });
}

ApiReply SchoolApi::lessonDetail(const ApiCall& call) const
{
    int id = 0;
    if (!call.integer("id", &id))
        return ApiDispatcher::badField("id", "a number");
    return m_context.store->read([&](const SchoolData& data) {
        const SchoolLesson* lesson = data.lesson(id);
        if (!lesson)
            return ApiReply::notFound(QStringLiteral("no such lesson"));
        if (!mayRead(call.user, *lesson))
            return ApiReply::forbidden();
        QJsonObject summary = lessonSummary(*lesson, call.baseUrl);
        // Recording addresses go through publicUrl like pictures.
        summary.insert(QStringLiteral("videoFiles"), wareFiles(lesson->videoFiles, call.baseUrl));
        summary.insert(QStringLiteral("audioFiles"), wareFiles(lesson->audioFiles, call.baseUrl));
        summary.insert(QStringLiteral("courseLevel"), lesson->courseLevel);
        return ApiReply::ok(QJsonObject{{QStringLiteral("type"), lesson->type},
                                        {QStringLiteral("lesson"), summary},
                                        {QStringLiteral("teacher"), teacherOf(data, *lesson, call.baseUrl)},
                                        {QStringLiteral("studentList"), studentList(data, *lesson, call.baseUrl)}});
    });
}

ApiReply SchoolApi::enterLesson(const ApiCall& call) const
{
    int id = 0;
    int uid = 0;
    if (!call.integer("id", &id))
        return ApiDispatcher::badField("id", "a number");
    if (!call.integer("uid", &uid))
        return ApiDispatcher::badField("uid", "a number");
    // The uid must be the caller's own live uid, so a channel key is only ever made for the
    // caller.
    if (uid != call.user.liveUid())
        return ApiReply::forbidden();
    // write() rather than read(): entering records the caller's status on the lesson.
    return m_context.store->write([&](SchoolData& data) {
        SchoolLesson* lesson = data.lesson(id);
        if (!lesson)
            return ApiReply::notFound(QStringLiteral("no such lesson"));
        if (!mayRead(call.user, *lesson))
            return ApiReply::forbidden();
        // The channel is the teacher-lesson id in decimal, the name LessonRoster reads as this
        // lesson's channel; the key's expiry is in seconds, liveCredentialSecs after now.
        const QString channel = QString::number(lesson->tchLessonId);
        const QString key = m_context.liveTokens->channelKey(m_context.secrets->liveAppId, channel, quint32(uid),
                                                             call.nowMs / 1000 + liveCredentialSecs);
        // Staff enter without any status change.
        if (call.user.role == SchoolUser::Teacher)
            lesson->teacherStatus = kStatusInClass;
        else if (call.user.role == SchoolUser::Student)
            lesson->studentStatus.insert(call.user.id, kStatusInClass);
        qCInfo(lcSchool) << "user" << call.user.id << "enters lesson" << lesson->tchLessonId;
        return ApiReply::ok(QJsonObject{
            {QStringLiteral("channelKey"), key}, {QStringLiteral("channel"), channel}, {QStringLiteral("uid"), uid}});
    });
}

ApiReply SchoolApi::leaveLesson(const ApiCall& call) const
{
    int uid = 0;
    QString idText;
    int id = 0;
    if (!call.integer("uid", &uid))
        return ApiDispatcher::badField("uid", "a number");
    // Here the lesson id arrives as decimal text, unlike the number enterLesson takes.
    if (!call.text("id", &idText) || !parseLessonId(idText, &id))
        return ApiDispatcher::badField("id", "a lesson id in decimal text");
    if (uid != call.user.liveUid())
        return ApiReply::forbidden();
    return m_context.store->write([&](SchoolData& data) {
        SchoolLesson* lesson = data.lesson(id);
        if (!lesson)
            return ApiReply::notFound(QStringLiteral("no such lesson"));
        if (!mayRead(call.user, *lesson))
            return ApiReply::forbidden();
        // Leaving before endMs is a temporary leave; at or after endMs the status becomes
        // "normal".
        const QString status = call.nowMs < lesson->endMs ? QStringLiteral("temp_leave") : QStringLiteral("normal");
        if (call.user.role == SchoolUser::Teacher)
            lesson->teacherStatus = status;
        else if (call.user.role == SchoolUser::Student)
            lesson->studentStatus.insert(call.user.id, status);
        // Every leave is reported, staff included, though only teachers and students change a
        // status.
        data.addReport(QJsonObject{{QStringLiteral("kind"), QStringLiteral("leave")},
                                   {QStringLiteral("userId"), call.user.id},
                                   {QStringLiteral("tchLessonId"), id},
                                   {QStringLiteral("at"), double(call.nowMs)}});
        return ApiReply::ok();
    });
}

ApiReply SchoolApi::signalingToken(const ApiCall& call) const
{
    int account = 0;
    if (!call.integer("account", &account))
        return ApiDispatcher::badField("account", "a number");
    // The token names the live uid it is for; nobody gets one for someone else's.
    if (account != call.user.liveUid())
        return ApiReply::forbidden();
    // The signalling account is the live uid in decimal, with the same expiry as channel keys.
    const QString token = m_context.liveTokens->signalingToken(m_context.secrets->liveAppId, QString::number(account),
                                                               call.nowMs / 1000 + liveCredentialSecs);
    return ApiReply::ok(QJsonObject{{QStringLiteral("token"), token}, {QStringLiteral("account"), account}});
}

ApiReply SchoolApi::staffCourses(const ApiCall& call) const
{
    if (call.user.role != SchoolUser::Staff)
        return ApiReply::forbidden();
    int page = 0;
    int pageSize = 0;
    if (!call.integer("currentPage", &page))
        return ApiDispatcher::badField("currentPage", "a number");
    // At most 5000 lessons per page, so one request cannot ask for an unbounded list.
    if (!call.integer("pageSize", &pageSize) || pageSize < 1 || pageSize > 5000)
        return ApiDispatcher::badField("pageSize", "a number from 1 to 5000");
    page = std::max(page, 1); // pages count from 1; 0 is taken as the first
    return m_context.store->read([&](const SchoolData& data) {
        const QVector<const SchoolLesson*> lessons = sortedLessons(data);
        QJsonArray courses;
        // Computed in qint64 so a huge page number cannot overflow: page 3 of size 50 starts at
        // 100, and a page past the end gives an empty list with the real total.
        const qint64 first = qint64(page - 1) * pageSize;
        for (qint64 i = first; i < lessons.size() && i < first + pageSize; ++i) {
            const SchoolLesson& lesson = *lessons.at(int(i));
            QJsonArray students;
            for (int studentId : lesson.studentIds) {
                const SchoolUser* student = data.user(studentId);
                if (!student)
                    continue;
                // value() yields the default status for a student the lesson has none for.
                students.append(QJsonObject{{QStringLiteral("englishName"), student->englishName},
                                            {QStringLiteral("name"), student->name},
                                            {QStringLiteral("phoneNum"), student->phone},
                                            {QStringLiteral("studentStatus"), lesson.studentStatus.value(studentId)},
                                            {QStringLiteral("studyConsultantName"), student->studyConsultantName}});
            }
            // A teacher id that names no user gives an empty teacherName.
            const SchoolUser* teacher = data.user(lesson.teacherId);
            courses.append(QJsonObject{{QStringLiteral("courseLessonName"), lesson.name},
                                       {QStringLiteral("courseType"), lesson.type},
                                       {QStringLiteral("courseWare"), coursewareText(lesson.materialId)},
                                       {QStringLiteral("startTime"), double(lesson.startMs)},
                                       {QStringLiteral("endTime"), double(lesson.endMs)},
                                       {QStringLiteral("lessonId"), lesson.tchLessonId},
                                       {QStringLiteral("tchCourseId"), lesson.tchCourseId},
                                       {QStringLiteral("teacherName"), teacher ? teacher->firstName : QString()},
                                       {QStringLiteral("teacherStatus"), lesson.teacherStatus},
                                       {QStringLiteral("studentList"), students}});
        }
        return ApiReply::ok(QJsonObject{{QStringLiteral("data"), courses},
                                        {QStringLiteral("total"), lessons.size()},
                                        {QStringLiteral("currentPage"), page},
                                        {QStringLiteral("pageSize"), pageSize}});
    });
}

ApiReply SchoolApi::studentDayLessons(const ApiCall& call) const
{
    if (call.user.role != SchoolUser::Student)
        return ApiReply::forbidden();
    qint64 date = 0;
    if (!call.number("date", &date))
        return ApiDispatcher::badField("date", "a number");
    int page = 0;
    // pageSize defaults to 100 and page to the first when the client leaves them out.
    int pageSize = 100;
    if (call.body.contains(QLatin1String("currentPage")) && !call.integer("currentPage", &page))
        return ApiDispatcher::badField("currentPage", "a number");
    if (call.body.contains(QLatin1String("pageSize")) &&
        (!call.integer("pageSize", &pageSize) || pageSize < 1 || pageSize > 1000))
        return ApiDispatcher::badField("pageSize", "a number from 1 to 1000");
    // Pages count from 1; 0 or a negative page is taken as the first.
    page = std::max(page, 1);

    // The local calendar day the date falls on: days of 23 or 25 hours included.
    const QDate day = QDateTime::fromMSecsSinceEpoch(date).date();
    const qint64 dayStart = startOfLocalDay(day);
    // The range is half-open: a lesson starting exactly at dayEnd belongs to the next day.
    const qint64 dayEnd = startOfLocalDay(day.addDays(1));
    return m_context.store->read([&](const SchoolData& data) {
        QVector<const SchoolLesson*> mine;
        // Filtering the sorted list keeps each page in start order.
        for (const SchoolLesson* lesson : sortedLessons(data)) {
            if (lesson->hasStudent(call.user.id) && lesson->startMs >= dayStart && lesson->startMs < dayEnd)
                mine.append(lesson);
        }
        QJsonArray courses;
        const qint64 first = qint64(page - 1) * pageSize;
        for (qint64 i = first; i < mine.size() && i < first + pageSize; ++i) {
            const SchoolLesson& lesson = *mine.at(int(i));
            QJsonObject course{{QStringLiteral("courseLevel"), lesson.courseLevel},
                               {QStringLiteral("lesson"), lessonSummary(lesson, call.baseUrl)},
                               {QStringLiteral("teacher"), teacherOf(data, lesson, call.baseUrl)},
                               {QStringLiteral("studentList"), studentList(data, lesson, call.baseUrl)}};
            if (!lesson.previewPage.isEmpty()) {
                // The client prefixes "http://" to host and url itself.
                const QString pageAddress = SchoolData::publicUrl(lesson.previewPage, call.baseUrl);
                // url is the page address from baseUrl's last character on: for a baseUrl of 10
                // characters ending in "/", it starts at that slash, leaving the path on its own.
                course.insert(
                    QStringLiteral("previewDto"),
                    QJsonObject{{QStringLiteral("fileResource"),
                                 QJsonObject{{QStringLiteral("host"), call.hostAndPort},
                                             {QStringLiteral("url"), pageAddress.mid(call.baseUrl.size() - 1)}}}});
            }
            courses.append(course);
        }
        // total counts every lesson of that day, not only those on this page.
        return ApiReply::ok(
            QJsonObject{{QStringLiteral("courseList"), courses}, {QStringLiteral("total"), mine.size()}});
    });
}

ApiReply SchoolApi::teacherLessons(const ApiCall& call) const
{
    if (call.user.role != SchoolUser::Teacher)
        return ApiReply::forbidden();
    qint64 start = 0;
    qint64 end = 0;
    if (!call.number("startTime", &start))
        return ApiDispatcher::badField("startTime", "a number");
    // Lessons count when startTime <= startMs < endTime; maxListSpanMs bounds the span.
    if (!call.number("endTime", &end) || end <= start || end - start > maxListSpanMs)
        return ApiDispatcher::badField("endTime", "a number after startTime, at most 62 days later");
    return m_context.store->read([&](const SchoolData& data) {
        // One entry per course, in the order of each course's first lesson.
        QVector<int> courseOrder;
        // The maps only find courses by id; courseOrder keeps the order of first lessons, which
        // the maps' id order would lose.
        QMap<int, QJsonObject> courses;
        QMap<int, QJsonArray> courseLessons;
        for (const SchoolLesson* lesson : sortedLessons(data)) {
            if (lesson->teacherId != call.user.id || lesson->startMs < start || lesson->startMs >= end)
                continue;
            if (!courses.contains(lesson->tchCourseId)) {
                courseOrder.append(lesson->tchCourseId);
                courses.insert(lesson->tchCourseId, QJsonObject{{QStringLiteral("tchCourseId"), lesson->tchCourseId},
                                                                {QStringLiteral("courseName"), lesson->courseName},
                                                                {QStringLiteral("courseLevel"), lesson->courseLevel}});
            }
            // operator[] creates a course's lesson array on its first lesson.
            courseLessons[lesson->tchCourseId].append(lessonSummary(*lesson, call.baseUrl));
        }
        QJsonArray list;
        for (int courseId : qAsConst(courseOrder)) {
            QJsonObject course = courses.value(courseId);
            course.insert(QStringLiteral("subLessonList"), courseLessons.value(courseId));
            list.append(course);
        }
        return ApiReply::ok(QJsonObject{{QStringLiteral("courseList"), list}});
    });
}

ApiReply SchoolApi::recordingUploaded(const ApiCall& call, bool audio) const
{
    QString url, fileName, host, lessonText;
    qint64 fileSize = 0;
    int videoId = 0;
    int id = 0;
    // The address is kept in the lesson's state and the report: bounded like any address.
    if (!call.text("url", &url) || !url.startsWith(QLatin1Char('/')) || url.size() > maxAddressChars)
        return ApiDispatcher::badField("url", "a path beginning with \"/\" of at most 2048 characters");
    // fileName must be non-empty and bounded like an address.
    if (!call.text("fileName", &fileName) || fileName.isEmpty() || fileName.size() > maxAddressChars)
        return ApiDispatcher::badField("fileName", "a text of at most 2048 characters");
    if (!call.text("host", &host) || host.size() > maxAddressChars)
        return ApiDispatcher::badField("host", "a text of at most 2048 characters");
    if (!call.text("teacherLessonId", &lessonText) || !parseLessonId(lessonText, &id))
        return ApiDispatcher::badField("teacherLessonId", "a lesson id in decimal text");
    if (!call.number("fileSize", &fileSize) || fileSize < 0)
        return ApiDispatcher::badField("fileSize", "a number");
    // Only audio uploads name the video they belong to; video reports carry tchVideoId 0.
    if (audio && !call.integer("tchVideoId", &videoId))
        return ApiDispatcher::badField("tchVideoId", "a number");
    // Fields are checked before the role, so a non-teacher sending a bad field gets badField
    // rather than forbidden.
    if (call.user.role != SchoolUser::Teacher)
        return ApiReply::forbidden();
    // Trailing slashes go so a host sent with a final "/" still equals a node's webUrl without
    // one.
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    // Students are handed host and url as the lesson's recording: only this service's storage.
    if (!isUploadNodeHost(call, host))
        return ApiDispatcher::badField("host", "the address of one of the upload nodes");
    return m_context.store->write([&](SchoolData& data) {
        SchoolLesson* lesson = data.lesson(id);
        if (!lesson)
            return ApiReply::notFound(QStringLiteral("no such lesson"));
        // Only the lesson's own teacher may attach recordings to it.
        if (lesson->teacherId != call.user.id)
            return ApiReply::forbidden();
        QStringList& files = audio ? lesson->audioFiles : lesson->videoFiles;
        const QString address = host + url;
        // The same host and url reported twice are kept once in the lesson, but each report is
        // added again.
        if (!files.contains(address))
            files.append(address);
        const int reportId = data.addReport(
            QJsonObject{{QStringLiteral("kind"), audio ? QStringLiteral("audio") : QStringLiteral("video")},
                        {QStringLiteral("userId"), call.user.id},
                        {QStringLiteral("tchLessonId"), id},
                        {QStringLiteral("fileName"), fileName},
                        {QStringLiteral("fileSize"), double(fileSize)},
                        {QStringLiteral("tchVideoId"), videoId},
                        {QStringLiteral("at"), double(call.nowMs)}});
        qCInfo(lcSchool) << "recording" << fileName << "of lesson" << id << "reported";
        // The answer names the new report's id.
        return ApiReply::ok(QJsonObject{{QStringLiteral("id"), reportId}});
    });
}

ApiReply SchoolApi::sendCode(const ApiCall& call) const
{
    QString phone, type;
    if (!call.text("phoneNum", &phone))
        return ApiDispatcher::badField("phoneNum", "a text");
    if (!call.text("type", &type))
        return ApiDispatcher::badField("type", "a text");
    // Registration is refused before the ask limit is consulted.
    if (type == QLatin1String("register"))
        return ApiReply::refused(QStringLiteral("registration is closed"));
    if (type != QLatin1String("findpass"))
        return ApiDispatcher::badField("type", "\"findpass\" or \"register\"");
    // Whether a number is registered shows in the answer, so asking is limited per caller.
    const qint64 askWaitMs = m_context.codes->ask(call.token, call.source, call.nowMs);
    // The ask limit is checked, by token and source, before the number is looked up.
    if (askWaitMs > 0)
        return ApiReply::refused(QStringLiteral("too many requests, try again in %1 s").arg(secondsOf(askWaitMs)));
    const bool known = m_context.store->read([&](const SchoolData& data) {
        return std::any_of(data.users.cbegin(), data.users.cend(), [&](const SchoolUser& user) {
            // An empty phone never matches, even a student stored without a number.
            return user.role == SchoolUser::Student && !phone.isEmpty() && user.phone == phone;
        });
    });
    if (!known)
        return ApiReply::refused(QStringLiteral("unknown phone number"));
    qint64 issueWaitMs = 0;
    // issue() gives an empty code when it refuses, with the wait in issueWaitMs.
    const QString code = m_context.codes->issue(phone, call.token, call.source, call.nowMs, &issueWaitMs);
    // This caller had its share of codes of late.
    if (code.isEmpty())
        return ApiReply::refused(
            QStringLiteral("too many verification codes, try again in %1 s").arg(secondsOf(issueWaitMs)));
    // There is no text message service here: the code goes to the log for the tester to type, in a
    // share of the log's bound that no flood of other lines takes.
    const LiveLogBudget::Scope codes(LiveLogBudget::Pool::Codes);
    // noquote() keeps the line free of added quotes, so the code reads as it must be typed.
    qCInfo(lcSchool).noquote() << QStringLiteral("verification code for %1: %2").arg(phone, code);
    return ApiReply::ok();
}

ApiReply SchoolApi::resetPassword(const ApiCall& call) const
{
    QString phone, password, code;
    if (!call.text("phoneNum", &phone))
        return ApiDispatcher::badField("phoneNum", "a text");
    // The new password arrives as its digest and is stored as sent, so it must already have the
    // stored lower-case hex form.
    if (!call.text("password", &password) || !isMd5Hex(password))
        return ApiDispatcher::badField("password", "an MD5 digest in lower-case hex");
    if (!call.text("checkCode", &code))
        return ApiDispatcher::badField("checkCode", "a text");
    // The code is consumed and the password set within one store write.
    return m_context.store->write([&](SchoolData& data) {
        // The code first: codes go to registered numbers only, so an unknown number and a wrong code
        // get the same answer, and this endpoint tells no numbers apart.
        if (!m_context.codes->consume(phone, call.token, code, call.nowMs))
            return ApiReply::refused(QStringLiteral("wrong verification code"));
        SchoolUser* student = data.studentByPhone(phone);
        if (!student)
            return ApiReply::refused(QStringLiteral("wrong verification code"));
        // Only the digest changes; the rest of the student stays as stored.
        student->passwordMd5 = password;
        qCInfo(lcSchool) << "password of student" << student->id << "reset";
        return ApiReply::ok();
    });
}

ApiReply SchoolApi::logReport(const ApiCall& call) const
{
    QString userType, logUrl;
    int lessonId = 0;
    if (!call.text("userType", &userType))
        return ApiDispatcher::badField("userType", "a text");
    if (!call.integer("lessonId", &lessonId))
        return ApiDispatcher::badField("lessonId", "a number");
    // Bounded like any address, as it is kept in the report.
    if (!call.text("logUrl", &logUrl) || logUrl.isEmpty() || logUrl.size() > maxAddressChars)
        return ApiDispatcher::badField("logUrl", "an address of at most 2048 characters");
    // A caller reports for itself only: its own role, and a lesson it takes part in (staff: any).
    if (userType != SchoolUser::userType(call.user.role))
        return ApiReply::forbidden();
    return m_context.store->write([&](SchoolData& data) {
        const SchoolLesson* lesson = data.lesson(lessonId);
        if (!lesson)
            return ApiReply::notFound(QStringLiteral("no such lesson"));
        if (!mayRead(call.user, *lesson))
            return ApiReply::forbidden();
        // The report keeps logUrl as sent, with the reporting user and the time of the call.
        data.addReport(QJsonObject{{QStringLiteral("kind"), QStringLiteral("log")},
                                   {QStringLiteral("userId"), call.user.id},
                                   {QStringLiteral("userType"), userType},
                                   {QStringLiteral("lessonId"), lessonId},
                                   {QStringLiteral("logUrl"), logUrl},
                                   {QStringLiteral("at"), double(call.nowMs)}});
        return ApiReply::ok();
    });
}

ApiReply SchoolApi::nowTime(const ApiCall& call) const
{
    // The school clock's time that every handler here works with, sent as a JSON number; public,
    // so a client can ask before logging in.
    return ApiReply::ok(QJsonObject{{QStringLiteral("nowtimems"), double(call.nowMs)}});
}
