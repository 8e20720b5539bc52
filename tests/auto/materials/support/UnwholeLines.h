#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Takes the log lines that say a recording was left unfinished, while it lives: the paths they name, in
// order. Main thread; one at a time.
struct UnwholeLines
{
    UnwholeLines()
    {
        counter() = this;
        previous = qInstallMessageHandler(&UnwholeLines::handle);
    }
    ~UnwholeLines()
    {
        qInstallMessageHandler(previous);
        counter() = nullptr;
    }
    static QString prefix() { return QStringLiteral("recording left unfinished by its recorder, kept : "); }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (counter() != nullptr && text.startsWith(prefix()))
            counter()->lines.append(text.mid(prefix().size()));
        if (counter() != nullptr && counter()->previous != nullptr)
            counter()->previous(type, context, text);
    }
    static UnwholeLines*& counter()
    {
        static UnwholeLines* current = nullptr;
        return current;
    }

    QtMessageHandler previous = nullptr;
    QStringList lines;
};
