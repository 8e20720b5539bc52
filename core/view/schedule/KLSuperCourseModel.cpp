/*
 * Holds two course lists: every course of the last reply, and the rows the last search selected.
 * append and clear change only the full list, so search must run afterwards to reset the view and
 * show the change.
 */
#include "KLSuperCourseModel.h"

KLSuperCourseModel::KLSuperCourseModel(QObject* parent) : QAbstractListModel(parent)
{
    // Registering the type lets QVariant carry a course from data() to the painter.
    qRegisterMetaType<KLSuperCourseInfo>("KLSuperCourseInfo");
}

void KLSuperCourseModel::append(const KLSuperCourseInfo& info)
{
    // No row signals are sent; the view only sees new courses after search.
    allCourses.append(info);
}

void KLSuperCourseModel::clear()
{
    allCourses.clear();
}

QString KLSuperCourseModel::kindForIndex(int index)
{
    switch (index) {
    case 0: return QStringLiteral("SUPER_SEARCH_XUEDAO");
    case 1: return QStringLiteral("SUPER_SEARCH_TEACHER");
    case 2: return QStringLiteral("SUPER_SEARCH_STUDENT");
    case 3: return QStringLiteral("SUPER_SEARCH_COURSENAME");
    default: return QString();
    }
}

bool KLSuperCourseModel::matches(const KLSuperCourseInfo& course, const QString& keyword, const QString& kind)
{
    // Case-insensitive substring match; an empty keyword never gets here because search shows
    // every course for it.
    const auto has = [&keyword](const QString& text) { return text.contains(keyword, Qt::CaseInsensitive); };
    if (kind == QLatin1String("SUPER_SEARCH_XUEDAO")) {
        // A course matches if any of its students has a matching consultant name.
        for (const KLSuperUserInfo& student : course.students) {
            if (has(student.studyConsultantName))
                return true;
        }
        return false;
    }
    if (kind == QLatin1String("SUPER_SEARCH_TEACHER"))
        return has(course.teacherName);
    if (kind == QLatin1String("SUPER_SEARCH_STUDENT")) {
        for (const KLSuperUserInfo& student : course.students) {
            // Either the English or the Chinese name of any student is enough.
            if (has(student.englishName) || has(student.name))
                return true;
        }
        return false;
    }
    if (kind == QLatin1String("SUPER_SEARCH_COURSENAME"))
        return has(course.courseLessonName);
    // An unknown kind matches nothing.
    return false;
}

void KLSuperCourseModel::search(const QString& keyword, const QString& kind)
{
    beginResetModel();
    shownCourses.clear();
    if (!keyword.isEmpty() && !kind.isEmpty()) {
        for (const KLSuperCourseInfo& course : qAsConst(allCourses)) {
            if (matches(course, keyword, kind))
                shownCourses.append(course);
        }
    } else {
        // Empty keyword or kind: every course is shown, in reply order.
        shownCourses = allCourses;
    }
    endResetModel();
}

void KLSuperCourseModel::refresh(int lessonId)
{
    for (int row = 0; row < shownCourses.size(); ++row) {
        if (shownCourses.at(row).lessonId == lessonId) {
            // Repaints the first matching row and the row after it, capped at the last row.
            // Example: with 3 rows, a match at row 2 gives rows 2..2; a match at row 0 gives rows
            // 0..1. No match sends nothing.
            const int last = qMin(row + 1, shownCourses.size() - 1);
            emit dataChanged(index(row), index(last));
            return;
        }
    }
}

KLSuperCourseInfo KLSuperCourseModel::getCourseInfoByID(int lessonId) const
{
    // Looks through every course, not just the shown ones. An unknown id gives a default course
    // whose ids are 0.
    for (const KLSuperCourseInfo& course : allCourses) {
        if (course.lessonId == lessonId)
            return course;
    }
    return KLSuperCourseInfo();
}

int KLSuperCourseModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : shownCourses.size();
}

QVariant KLSuperCourseModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= shownCourses.size())
        return QVariant();
    // Only UserRole and EditRole carry the course; display and other roles are empty, since the
    // delegate does all the drawing.
    if (role != Qt::UserRole && role != Qt::EditRole)
        return QVariant();
    return QVariant::fromValue(shownCourses.at(index.row()));
}

Qt::ItemFlags KLSuperCourseModel::flags(const QModelIndex& index) const
{
    return QAbstractListModel::flags(index);
}
