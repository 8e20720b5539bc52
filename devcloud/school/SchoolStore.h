#pragma once

#include "SchoolData.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <utility>

// The school's state, guarded by one mutex and kept in two files of the data folder (readable by the
// owner only: they hold the password digests and what clients reported). read() and write() run a
// function on the state under the lock; write() saves afterwards. Thread-safe.
//
// Saving costs what changed, not what accumulated: the reports go to an append-only journal, one JSON
// line each (rewritten only to drop the old ones once it holds twice SchoolData::maxReports), and the
// state file holding everything else is replaced only when its contents changed.
class SchoolStore
{
public:
    // filePath: the state file; reportsPath: the report journal.
    SchoolStore(const QString& filePath, const QString& reportsPath);

    // Reads both files; missing files leave that part empty (true). False with *error when the state
    // file exists but cannot be read or is not a state. Journal lines that are not reports (a line cut
    // short by a crash or a full disk) are skipped, each with a warning naming its line.
    bool load(QString* error);
    bool save(QString* error);

    template <typename F> auto read(F&& function) const
    {
        QMutexLocker lock(&m_mutex);
        return std::forward<F>(function)(static_cast<const SchoolData&>(m_data));
    }

    // function(SchoolData&) runs under the lock; the state is saved when it returns. A save that fails
    // is logged: the state in memory stays ahead of the files until the next save works.
    template <typename F> auto write(F&& function)
    {
        QMutexLocker lock(&m_mutex);
        struct SaveOnExit
        {
            SchoolStore* store;
            ~SaveOnExit() { store->saveLocked(); }
        } saveOnExit{this};
        return std::forward<F>(function)(m_data);
    }

    QString filePath() const { return m_filePath; }
    QString reportsPath() const { return m_reportsPath; }

private:
    bool saveLocked(QString* error = nullptr);
    bool saveStateLocked();
    bool appendReportsLocked();
    bool rewriteJournalLocked();

    mutable QMutex m_mutex;
    SchoolData m_data;
    QString m_filePath;
    QString m_reportsPath;
    QByteArray m_savedState;     // the state file's contents as last written or read
    int m_journaledReportId = 0; // the newest report in the journal
    int m_journalLines = 0;
};
