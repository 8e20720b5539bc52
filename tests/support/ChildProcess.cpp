#include "ChildProcess.h"

ChildProcess::ChildProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    m_process.setProgram(program);
    m_process.setArguments(args);
    if (!env.isEmpty()) {
        m_process.setProcessEnvironment(env);
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this]() { m_output += QString::fromUtf8(m_process.readAllStandardOutput()); });
    m_process.start();
}

ChildProcess::~ChildProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}
