#pragma once

#include "ChildProcesses.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <string>
#include <utility>

// A media judge whose time is known: a file that starts with "SLOW" is refused for what opening it costs
// after delaySeconds (asleep, as a judge waits for a slow disk: no processor time of its own), any other
// file is allowed at once (as "wav"). Each request is noted as it comes (requests()). Set as the judge
// program (through setProgram, the seam of the code under test) for the life of this object, then back to
// the default. Needs python3; isValid() is false without it.
class TimedMediaJudge
{
public:
    using SetProgram = std::function<void(const std::string&)>;

    TimedMediaJudge(SetProgram setProgram, double delaySeconds) : m_setProgram(std::move(setProgram))
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (!m_dir.isValid() || python.isEmpty())
            return;
        QFile script(m_dir.filePath(QStringLiteral("timed-judge")));
        if (!script.open(QIODevice::WriteOnly))
            return;
        // The judge's protocol: "ready", then for each request (the file as a descriptor, 'm' or 'r' and
        // the request's number in eight characters) one answer: 'A' or 'L', the number, the processor
        // time used (eight hexadecimal digits), the demuxer or the reason.
        script.write(QStringLiteral("#!%1\n"
                                    "import array, os, socket, sys, time\n"
                                    "log = os.path.join(os.path.dirname(sys.argv[0]), 'requests')\n"
                                    "s = socket.socket(fileno=0)\n"
                                    "s.send(b'ready')\n"
                                    "while True:\n"
                                    "    msg, anc, flags, addr = s.recvmsg(256, socket.CMSG_SPACE(4))\n"
                                    "    if not msg:\n"
                                    "        break\n"
                                    "    fd = -1\n"
                                    "    for level, kind, data in anc:\n"
                                    "        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:\n"
                                    "            fd = array.array('i', data[:4])[0]\n"
                                    "    head = os.pread(fd, 4, 0) if fd >= 0 else b''\n"
                                    "    if fd >= 0:\n"
                                    "        os.close(fd)\n"
                                    "    with open(log, 'a') as out:\n"
                                    "        out.write(head.decode('latin-1') + '\\n')\n"
                                    "    if head == b'SLOW':\n"
                                    "        time.sleep(%2)\n"
                                    "        s.send(b'L' + msg[1:9] + b'00000000' + b'opening it takes too long')\n"
                                    "    else:\n"
                                    "        s.send(b'A' + msg[1:9] + b'00000000' + b'wav')\n")
                         .arg(python)
                         .arg(delaySeconds)
                         .toUtf8());
        script.close();
        if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return;
        m_setProgram(QFile::encodeName(script.fileName()).toStdString());
        m_valid = true;
    }
    ~TimedMediaJudge()
    {
        if (m_valid)
            m_setProgram(std::string());
    }
    TimedMediaJudge(const TimedMediaJudge&) = delete;
    TimedMediaJudge& operator=(const TimedMediaJudge&) = delete;

    bool isValid() const { return m_valid; }

    // The requests that came so far, slow files and others together.
    int requests() const
    {
        QFile file(m_dir.filePath(QStringLiteral("requests")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().count('\n');
    }

    // This process's children running this judge now (started, not yet ended): a child is seen from
    // its start, before the interpreter has read the script.
    int running() const
    {
        const QByteArray script = QFile::encodeName(m_dir.filePath(QStringLiteral("timed-judge")));
        int count = 0;
        for (const ChildEntry& child : childrenOfThisProcess()) {
            if (child.state != 'Z' && child.arguments.contains(script))
                ++count;
        }
        return count;
    }

private:
    SetProgram m_setProgram;
    QTemporaryDir m_dir;
    bool m_valid = false;
};
