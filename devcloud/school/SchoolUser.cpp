/*
 * Maps roles to and from the userType texts a login carries, and turns an account into the JSON
 * object the state file stores and back again. fromJson reads the same keys toJson writes, so a
 * round trip keeps every field. A key that is missing falls back to Qt's default for its type, and
 * a missing role falls back to Student.
 */
#include "SchoolUser.h"

QString SchoolUser::userType(int role)
{
    switch (role) {
    case Teacher: return QStringLiteral("teacher");
    case Student: return QStringLiteral("student");
    // Staff answers as "employee", not "staff"; roleOfUserType maps it back, so the two functions
    // are inverse for the three roles.
    case Staff: return QStringLiteral("employee");
    // Any other number, such as 2, gets an empty string.
    default: return QString();
    }
}

int SchoolUser::roleOfUserType(const QString& userType)
{
    if (userType == QLatin1String("teacher"))
        return Teacher;
    if (userType == QLatin1String("student"))
        return Student;
    if (userType == QLatin1String("employee"))
        return Staff;
    // No Role has the value -1 (they are 0, 1 and 3), so callers can tell unknown text from any
    // role.
    return -1;
}

QJsonObject SchoolUser::toJson() const
{
    // The birthday goes in as a double because QJsonObject has no 64-bit integer value; a double
    // holds whole milliseconds exactly up to 2^53, far past any date.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("role"), role},
                       {QStringLiteral("account"), account},
                       {QStringLiteral("phone"), phone},
                       {QStringLiteral("passwordMd5"), passwordMd5},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("englishName"), englishName},
                       {QStringLiteral("firstName"), firstName},
                       {QStringLiteral("avatar"), avatar},
                       {QStringLiteral("sex"), sex},
                       {QStringLiteral("school"), school},
                       {QStringLiteral("address"), address},
                       {QStringLiteral("grade"), grade},
                       {QStringLiteral("studentLevel"), studentLevel},
                       {QStringLiteral("provinceCode"), provinceCode},
                       {QStringLiteral("cityCode"), cityCode},
                       {QStringLiteral("areaCode"), areaCode},
                       {QStringLiteral("studyConsultantName"), studyConsultantName},
                       {QStringLiteral("birthday"), double(birthdayMs)},
                       {QStringLiteral("age"), age}};
}

SchoolUser SchoolUser::fromJson(const QJsonObject& object)
{
    SchoolUser user;
    user.id = object.value(QStringLiteral("id")).toInt();
    // A record without "role" becomes a student, the same as the field's default.
    user.role = object.value(QStringLiteral("role")).toInt(Student);
    user.account = object.value(QStringLiteral("account")).toString();
    user.phone = object.value(QStringLiteral("phone")).toString();
    user.passwordMd5 = object.value(QStringLiteral("passwordMd5")).toString();
    user.name = object.value(QStringLiteral("name")).toString();
    user.englishName = object.value(QStringLiteral("englishName")).toString();
    user.firstName = object.value(QStringLiteral("firstName")).toString();
    user.avatar = object.value(QStringLiteral("avatar")).toString();
    user.sex = object.value(QStringLiteral("sex")).toString();
    user.school = object.value(QStringLiteral("school")).toString();
    user.address = object.value(QStringLiteral("address")).toString();
    user.grade = object.value(QStringLiteral("grade")).toString();
    user.studentLevel = object.value(QStringLiteral("studentLevel")).toString();
    user.provinceCode = object.value(QStringLiteral("provinceCode")).toString();
    user.cityCode = object.value(QStringLiteral("cityCode")).toString();
    user.areaCode = object.value(QStringLiteral("areaCode")).toString();
    user.studyConsultantName = object.value(QStringLiteral("studyConsultantName")).toString();
    user.birthdayMs = qint64(object.value(QStringLiteral("birthday")).toDouble());
    user.age = object.value(QStringLiteral("age")).toInt();
    return user;
}
