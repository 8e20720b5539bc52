#pragma once

#include "DevcloudLogFile.h"
#include "LiveLogBudget.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <mutex>

// devcloud's log: every line the process logs through Qt's logging, from any thread, kept within
// LiveLogBudget's bound for the whole process (at most 1 MB a minute, whatever members and strangers
// do) and written to a file kept to a fixed size (DevcloudLogFile), or to standard error. Once an
// interval that left lines out is over, one line says how many; the next interval's lines flow again.
//
// One at a time: it installs itself as the process's message handler and puts the previous one back
// when destroyed. Made and destroyed on the main thread; its timer needs that thread's event loop.
class DevcloudLog : public QObject
{
    Q_OBJECT
public:
    // nowMs: monotonic milliseconds (tests inject theirs).
    explicit DevcloudLog(std::function<qint64()> nowMs = {}, QObject* parent = nullptr);
    ~DevcloudLog() override;

    // From then on the lines go to the file at `path` instead of standard error.
    bool openFile(const QString& path, qint64 maxBytes, DevcloudLogFile::StandardStreams streams, QString* error);

    // Where each log file starts anew: devcloud's log and its older file stay under 8 MiB.
    static constexpr qint64 kFileBytes = 4 * 1024 * 1024;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void take(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void endIntervalIfOver();
    // Under m_lock.
    void writeLocked(const QByteArray& line);

    std::mutex m_lock;
    LiveLogBudget m_budget;
    DevcloudLogFile m_file;
    QTimer m_timer;
    QtMessageHandler m_previous = nullptr;
};
