#pragma once

#include "SchoolLesson.h"
#include "SchoolMaterial.h"
#include "SchoolUser.h"

#include <QJsonObject>
#include <QVector>

// Everything the school services keep: accounts, the schedule, courseware packages, evaluations and
// the reports clients sent. A plain value; SchoolStore guards and persists the one in use.
struct SchoolData
{
    int generation = 0;   // devcloud starts that scheduled lessons so far
    int nextId = 1;       // ids of evaluations
    int nextReportId = 1; // ids of reports; not in the state file (SchoolStore keeps reports apart)
    QVector<SchoolUser> users;
    QVector<SchoolLesson> lessons;
    QVector<SchoolMaterial> materials;
    QVector<QJsonObject> trialComments;
    QVector<QJsonObject> regularComments;
    QVector<QJsonObject> reports; // leaves and log reports, newest last, bounded

    static constexpr int maxReports = 500;
    static constexpr int maxId = 1 << 30; // bound of nextId as read from a file

    SchoolUser* user(int id);
    const SchoolUser* user(int id) const;
    // The account of role whose login name (letter case ignored) or, for a student, phone number is login.
    const SchoolUser* userByLogin(const QString& login, int role) const;
    SchoolUser* studentByPhone(const QString& phone);
    SchoolLesson* lesson(int tchLessonId);
    const SchoolLesson* lesson(int tchLessonId) const;
    const SchoolMaterial* material(int id) const;
    // True when user takes part in lesson: its teacher or one of its students.
    static bool takesPart(const SchoolUser& user, const SchoolLesson& lesson);
    // Appends report with the next report id in "id" and drops the oldest beyond maxReports; the id.
    int addReport(QJsonObject report);

    // Stored picture and page addresses are either absolute ("https://...") or files of this devcloud
    // ("local:files/pictures/a.png"), whose port changes from run to run; the latter are answered
    // below baseUrl ("https://127.0.0.1:<port>/").
    static QString publicUrl(const QString& stored, const QString& baseUrl);
    static QString localUrl(const QString& relativeUrlPath) { return QStringLiteral("local:") + relativeUrlPath; }

    // Everything but the reports, which SchoolStore journals in a file of their own. fromJson() also
    // takes the "reports" of state files written before that.
    QJsonObject toJson() const;
    static SchoolData fromJson(const QJsonObject& object);
};
