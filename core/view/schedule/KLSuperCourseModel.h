#pragma once

#include "KLSuperCourseInfo.h"

#include <QAbstractListModel>
#include <QVector>

// The staff course list: every course of the last reply, and the ones the last search shows.
class KLSuperCourseModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit KLSuperCourseModel(QObject* parent);

    void append(const KLSuperCourseInfo& info);
    void clear();
    // Keyword (case-insensitive substring, not trimmed) in the texts the kind names; an empty keyword or kind
    // shows every course. The view is reset, so no row is stale or missing.
    void search(const QString& keyword, const QString& kind);
    void refresh(int lessonId);
    KLSuperCourseInfo getCourseInfoByID(int lessonId) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The search kinds by the index of the kind box: "SUPER_SEARCH_XUEDAO", "SUPER_SEARCH_TEACHER",
    // "SUPER_SEARCH_STUDENT", "SUPER_SEARCH_COURSENAME"; empty for any other index.
    static QString kindForIndex(int index);
    static bool matches(const KLSuperCourseInfo& course, const QString& keyword, const QString& kind);

private:
    QVector<KLSuperCourseInfo> allCourses;
    QVector<KLSuperCourseInfo> shownCourses;
};
