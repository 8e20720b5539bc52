#pragma once

#include "SchoolData.h"

#include <QMutex>
#include <QString>

#include <utility>

// The school's state, guarded by one mutex and kept in a JSON file of the data folder (readable by
// the owner only: it holds the password digests). read() and write() run a function on the state
// under the lock; write() saves the file afterwards. Thread-safe.
class SchoolStore
{
public:
    explicit SchoolStore(const QString& filePath);

    // Reads the file; a missing file leaves the state empty (true). False with *error when the file
    // exists but cannot be read or is not a state.
    bool load(QString* error);
    bool save(QString* error);

    template <typename F> auto read(F&& function) const
    {
        QMutexLocker lock(&m_mutex);
        return std::forward<F>(function)(static_cast<const SchoolData&>(m_data));
    }

    // function(SchoolData&) runs under the lock; the state is saved when it returns. A save that fails
    // is logged: the state in memory stays ahead of the file until the next save works.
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

private:
    bool saveLocked(QString* error = nullptr);

    mutable QMutex m_mutex;
    SchoolData m_data;
    QString m_filePath;
};
