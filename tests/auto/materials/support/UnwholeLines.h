#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Takes the log lines that say a recording was left unfinished, while it lives: the paths they name, in
// order. The recovery logs on a worker thread: lines() may be read from the main thread at any time.
// One at a time.
class UnwholeLines
{
public:
    UnwholeLines()
    {
        QMutexLocker lock(&mutex());
        counter() = this;
        m_previous = qInstallMessageHandler(&UnwholeLines::handle);
    }
    ~UnwholeLines()
    {
        // Under the lock, so that no thread is inside handle() with this object when it goes.
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(m_previous);
        counter() = nullptr;
    }
    UnwholeLines(const UnwholeLines&) = delete;
    UnwholeLines& operator=(const UnwholeLines&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return m_lines;
    }

    static QString prefix() { return QStringLiteral("recording left unfinished by its recorder, kept : "); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker lock(&mutex());
            if (counter() == nullptr)
                return;
            if (text.startsWith(prefix()))
                counter()->m_lines.append(text.mid(prefix().size()));
            previous = counter()->m_previous;
        }
        if (previous != nullptr)
            previous(type, context, text);
    }
    static UnwholeLines*& counter()
    {
        static UnwholeLines* current = nullptr;
        return current;
    }
    static QMutex& mutex()
    {
        static QMutex lock;
        return lock;
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};
