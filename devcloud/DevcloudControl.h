#pragma once

#include <QByteArray>
#include <QObject>

class LiveService;
class QSocketNotifier;

// Commands a test gives devcloud on its standard input, one a line, when started with --control-stdin:
//   "drop-signaling <account>"  cuts that account's signalling connections as a failing network would;
//                               answered "dropped <account> <count>"
//   "quit"                      stops devcloud as SIGTERM does
// Anything else is answered "unknown command". The end of the input stops devcloud as "quit" does: the
// test that held it is gone.
// Main thread.
class DevcloudControl : public QObject
{
public:
    DevcloudControl(LiveService* live, QObject* parent = nullptr);
    ~DevcloudControl() override;

private:
    void onReadable();
    void run(const QByteArray& line);

    LiveService* m_live; // not owned
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending;
};
