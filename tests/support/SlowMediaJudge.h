#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

// A media judge that takes all the time it is given: it starts as the judge does and says it is
// ready, then never answers and never runs. A judgement by it lasts until the judge's limit of the
// clock (8 s) refuses the file, as the judgement of a file that costs FFmpeg that much does, unless it
// is stopped, which kills it at once. Set as the judge program (through setProgram, the seam of the
// code under test) for the life of this object, then back to the default.
class SlowMediaJudge
{
public:
    using SetProgram = std::function<void(const std::string&)>;

    explicit SlowMediaJudge(SetProgram setProgram) : m_setProgram(std::move(setProgram))
    {
        if (!m_dir.isValid())
            return;
        QFile script(m_dir.filePath(QStringLiteral("slow-judge")));
        if (!script.open(QIODevice::WriteOnly))
            return;
        // The process id first (written whole, then named), then the judge's "ready" on its socket
        // (standard input); exec keeps the id for the sleep.
        script.write("#!/bin/sh\n"
                     "folder=$(dirname \"$0\")\n"
                     "echo $$ > \"$folder/pid.new\" && mv -f \"$folder/pid.new\" \"$folder/pid\"\n"
                     "printf ready >&0\n"
                     "exec sleep 60\n");
        script.close();
        if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return;
        m_setProgram(QFile::encodeName(script.fileName()).toStdString());
        m_valid = true;
    }
    ~SlowMediaJudge()
    {
        if (m_valid)
            m_setProgram(std::string());
    }
    SlowMediaJudge(const SlowMediaJudge&) = delete;
    SlowMediaJudge& operator=(const SlowMediaJudge&) = delete;

    bool isValid() const { return m_valid; }

    // The process id of the judge started last, or 0 before one started.
    pid_t started() const
    {
        QFile file(m_dir.filePath(QStringLiteral("pid")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return pid_t(file.readAll().trimmed().toInt());
    }

    // Whether that judge still runs: not yet killed and reaped by the judgement it served.
    static bool runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

private:
    SetProgram m_setProgram;
    QTemporaryDir m_dir;
    bool m_valid = false;
};
