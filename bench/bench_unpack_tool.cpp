// Unpacks one archive with KLUnzipThread, as the program does, so a benchmark can time it process against
// process (start-up included) beside the unzip command.
//
//   bench_unpack_tool ARCHIVE SAVE_PATH
//
// Exit status 0 when the unpack succeeded, 1 when it failed, 2 on bad arguments. Warnings go to stderr;
// the unpack's debug lines are dropped.
#include "KLUnzipThread.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void warningsOnly(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: bench_unpack_tool ARCHIVE SAVE_PATH\n");
        return 2;
    }
    qInstallMessageHandler(warningsOnly);

    bool ok = false;
    auto* thread = new KLUnzipThread;
    thread->setFilePathName(args.at(1));
    thread->setSavePath(args.at(2));
    QObject::connect(thread, &KLUnzipThread::unZipFileSuccess, &app, [&ok] { ok = true; });
    QObject::connect(thread, &QObject::destroyed, &app, &QCoreApplication::quit);
    thread->start();
    app.exec();
    return ok ? 0 : 1;
}
