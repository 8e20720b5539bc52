#pragma once

#include "MediaJudge.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

// A stand-in for the media judge program (MediaJudge::setProgram) that starts as the real one does (it
// says "ready" on its socket) and then neither answers nor runs: a judgement on it lasts until the
// judge's limit of the clock (8 s) unless it is stopped, whatever the file. Each start appends the
// process id to a file, so a test sees the judge start and end. Installed while it lives.
class SlowMediaJudge
{
public:
    explicit SlowMediaJudge(const QString& folder)
        : m_program(folder + QStringLiteral("/slow-media-judge")), m_started(folder + QStringLiteral("/started"))
    {
        const QByteArray text =
            "#!/bin/sh\necho $$ >> '" + QFile::encodeName(m_started) + "'\nprintf ready >&0\nexec sleep 600\n";
        QFile script(m_program);
        m_valid = script.open(QIODevice::WriteOnly) && script.write(text) == text.size() &&
                  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        script.close();
        // The shared judges kept idle are the real program's: they end here, so the next judgement
        // starts this one.
        if (m_valid)
            MediaJudge::setProgram(QFile::encodeName(m_program).toStdString());
    }
    ~SlowMediaJudge() { MediaJudge::setProgram(std::string()); }
    SlowMediaJudge(const SlowMediaJudge&) = delete;
    SlowMediaJudge& operator=(const SlowMediaJudge&) = delete;

    bool isValid() const { return m_valid; }
    // The process id of the judge started last, or 0.
    pid_t started() const
    {
        QFile file(m_started);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        return lines.isEmpty() ? 0 : pid_t(lines.last().toInt());
    }
    // Whether the process is still there (not yet ended and reaped by the judge that started it).
    static bool isRunning(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

private:
    QString m_program;
    QString m_started;
    bool m_valid = false;
};
