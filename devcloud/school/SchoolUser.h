#pragma once

#include <QJsonObject>
#include <QString>

// One account of the school: a teacher, a student or a staff member, with the profile the API
// answers with. Plain value.
struct SchoolUser
{
    enum Role
    {
        Teacher = 0,
        Student = 1,
        Staff = 3
    };

    int id = 0;
    int role = Student;
    QString account;     // login name (an e-mail address)
    QString phone;       // a student's mobile number (11 digits); also accepted as the login name
    QString passwordMd5; // lower-case hex MD5 of the password, as clients send it

    QString name;        // a student's Chinese name; a staff member's display name
    QString englishName; // a student's English name
    QString firstName;   // a teacher's name
    QString avatar;      // stored picture address (see SchoolData::publicUrl)
    QString sex;         // "male" or "female"
    QString school;
    QString address;
    QString grade;
    QString studentLevel;
    QString provinceCode;
    QString cityCode;
    QString areaCode;
    QString studyConsultantName;
    qint64 birthdayMs = 0;
    int age = 0;

    // The uid in the live channels: id * 8 + role.
    int liveUid() const { return id * 8 + role; }
    // "teacher", "student" or "employee": the userType of a login.
    static QString userType(int role);
    // The role of a userType; -1 for any other text.
    static int roleOfUserType(const QString& userType);

    QJsonObject toJson() const;
    static SchoolUser fromJson(const QJsonObject& object);
};
