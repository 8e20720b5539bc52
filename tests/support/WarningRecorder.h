#pragma once

#include <QStringList>
#include <QtGlobal>

// Records the warnings (or every message) printed while it lives, and passes every message on to the
// handler that was installed before it. One at a time; main thread.
class WarningRecorder
{
public:
    enum class Kinds
    {
        Warnings,
        Everything
    };

    explicit WarningRecorder(Kinds kinds = Kinds::Warnings)
    {
        recorded().clear();
        everything() = kinds == Kinds::Everything;
        previous() = qInstallMessageHandler(&WarningRecorder::handle);
    }
    ~WarningRecorder() { qInstallMessageHandler(previous()); }
    WarningRecorder(const WarningRecorder&) = delete;
    WarningRecorder& operator=(const WarningRecorder&) = delete;

    // The messages recorded since construction, oldest first.
    QStringList warnings() const { return recorded(); }
    QStringList lines() const { return recorded(); }

private:
    static QStringList& recorded()
    {
        static QStringList list;
        return list;
    }
    static bool& everything()
    {
        static bool all = false;
        return all;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg || everything())
            recorded().append(message);
        previous()(type, context, message);
    }
};
