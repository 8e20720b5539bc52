#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A child process of a multi-process test, its standard output collected line by line. The
// destructor asks it to end with "quit" on its standard input, then kills it if it does not.
class ChildProcess
{
public:
    ChildProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    QStringList lines() const { return m_output.split('\n', Qt::SkipEmptyParts); }
    bool has(const QString& line) const { return lines().contains(line); }
    int count(const QString& line) const { return lines().count(line); }
    QString output() const { return m_output; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_output;
};
