#pragma once

#include <QByteArray>
#include <QString>

// devcloud's log file, kept to a fixed size: a line that would take it past maxBytes first moves it
// to "<path>.1" (replacing the older one there) and starts a new file, so the two together never hold
// more than twice maxBytes however long devcloud runs. Owner-only (it carries password-reset codes),
// appended to, and never written through a link.
//
// Not thread-safe: DevcloudLog calls it under its lock.
class DevcloudLogFile
{
public:
    enum class StandardStreams
    {
        Kept,
        // The process's standard output and error go to the file too, and follow it to each new one:
        // what devcloud prints (its addresses, "ready", a crash's report) is in the same log.
        Redirected,
    };

    DevcloudLogFile() = default;
    ~DevcloudLogFile();
    DevcloudLogFile(const DevcloudLogFile&) = delete;
    DevcloudLogFile& operator=(const DevcloudLogFile&) = delete;

    bool open(const QString& path, qint64 maxBytes, StandardStreams streams, QString* error);
    // Once open() succeeded: the lines go to the file from then on, also while a new one cannot be
    // opened (they are lost then, rather than written elsewhere).
    bool isOpen() const { return m_opened; }
    // line: whole lines, each ending in '\n'.
    void write(const QByteArray& line);

private:
    bool openCurrent(QString* error);
    void startNewFile();

    QByteArray m_path;
    qint64 m_maxBytes = 0;
    StandardStreams m_streams = StandardStreams::Kept;
    int m_fd = -1;
    bool m_opened = false;
};
