#pragma once

#include <QStringList>
#include <QtGlobal>

// Records the warnings printed while it lives, and passes every message on to the handler that was
// installed before it. One at a time; main thread.
class WarningRecorder
{
public:
    WarningRecorder()
    {
        recorded().clear();
        previous() = qInstallMessageHandler(&WarningRecorder::handle);
    }
    ~WarningRecorder() { qInstallMessageHandler(previous()); }
    WarningRecorder(const WarningRecorder&) = delete;
    WarningRecorder& operator=(const WarningRecorder&) = delete;

    // The warnings recorded since construction, oldest first.
    QStringList warnings() const { return recorded(); }

private:
    static QStringList& recorded()
    {
        static QStringList list;
        return list;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg)
            recorded().append(message);
        previous()(type, context, message);
    }
};
