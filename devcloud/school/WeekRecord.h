#pragma once

#include "NamedFileLock.h"

#include <QString>

// The last week number devcloud scheduled for the user on this machine, so that lesson ids never repeat
// across the user's data folders, also after a folder is removed. It lives in a folder of the user's own
// (defaultPath()), never one shared with others: a folder there is refused when it is a link, belongs to
// someone else or others may write it. Two devclouds starting at once take turns: begin() locks the
// record until the object goes, around its read, the new week and its write. Main thread.
class WeekRecord
{
public:
    // $XDG_STATE_HOME/tolvane-devcloud/devcloud-last-week.json, or ~/.local/state/... without it; empty when
    // neither names a home.
    static QString defaultPath();

    explicit WeekRecord(const QString& filePath);

    // Makes the record's folder (0700) when missing, checks it and takes the lock, waiting up to waitMs for
    // another devcloud; false with *error when the record cannot be kept safely.
    bool begin(int waitMs, QString* error);
    // The number in the record; 0 when there is none or what stands at its name is not one (logged).
    int lastWeek() const;
    // Writes week over the record (never through a link at its name).
    bool store(int week, QString* error) const;

    QString filePath() const { return m_filePath; }

private:
    QString m_filePath;
    NamedFileLock m_lock;
};
