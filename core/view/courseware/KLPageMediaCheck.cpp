#include "KLPageMediaCheck.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Checks that run side by side; more wait for a thread.
constexpr int kWorkers = 4;

} // namespace

QThreadPool* KLPageMediaCheck::pool()
{
    static QThreadPool* const workers = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(kWorkers);
        return created;
    }();
    return workers;
}

KLPageMediaCheck::KLPageMediaCheck(const QString& packageDir, const QStringList& names, QObject* parent)
    : QObject(parent), checked(names), stop(std::make_shared<std::atomic_bool>(false))
{
    connect(&watcher, &QFutureWatcherBase::finished, this, [this] {
        results = watcher.result();
        done = true;
        emit finished();
    });
    QThread* const home = thread();
    // The worker gets copies and the stop flag; the watcher, a member, takes the answer to this thread
    // only while this object lives.
    watcher.setFuture(QtConcurrent::run(pool(), [packageDir, names, home, stop = stop] {
        QVector<Answer> answers;
        for (const QString& name : names) {
            Answer answer;
            std::unique_ptr<QFile> file;
            answer.medium =
                KLMediaInput::openPageMedium(packageDir, name, &file, &answer.reason, [stop] { return stop->load(); });
            if (file != nullptr) {
                // Made on this worker; handed to the player on the object's thread.
                file->moveToThread(home);
                answer.file = std::move(file);
            }
            answers.append(answer);
        }
        return answers;
    }));
}

KLPageMediaCheck::~KLPageMediaCheck()
{
    // The judge asks this flag every few tens of milliseconds and ends its child when it is set. The
    // worker is not waited for: the watcher's answer goes with the watcher.
    stop->store(true);
}
