#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Takes the log lines that say a recording was left unfinished, while it lives: the paths they name, in
// order, and the reasons they give. The recovery logs on a worker thread: lines() may be read from the main thread at any time.
// One at a time.
class UnwholeLines
{
public:
    // Lines that begin with prefix: "<prefix>... (<reason>) : "<name>"".
    explicit UnwholeLines(const QString& prefix = unwholePrefix()) : m_prefix(prefix)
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

    // The lines as they were logged, in the same order.
    QStringList wholeLines() const
    {
        QMutexLocker lock(&mutex());
        return m_whole;
    }

    // The reasons the lines gave, in the same order.
    QStringList reasons() const
    {
        QMutexLocker lock(&mutex());
        return m_reasons;
    }

    // The name in quotes, plain paths as they are.
    static QString unwholePrefix() { return QStringLiteral("recording left unfinished by its recorder, kept ("); }
    static QString unreadablePrefix() { return QStringLiteral("recording cannot be read, "); }
    static QString beforeName() { return QStringLiteral(") : \""); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker lock(&mutex());
            if (counter() == nullptr)
                return;
            const QString& prefix = counter()->m_prefix;
            const int reason = text.indexOf(QLatin1Char('('), prefix.size() - 1) + 1;
            const int name = reason > 0 ? text.indexOf(beforeName(), reason) : -1;
            if (text.startsWith(prefix) && name > 0 && text.endsWith(QLatin1Char('"'))) {
                counter()->m_reasons.append(text.mid(reason, name - reason));
                const int from = name + beforeName().size();
                counter()->m_lines.append(text.mid(from, text.size() - 1 - from));
                counter()->m_whole.append(text);
            }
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
    QStringList m_reasons;
    QStringList m_whole;
    QString m_prefix;
};
