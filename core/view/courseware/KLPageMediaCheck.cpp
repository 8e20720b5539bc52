#include "KLPageMediaCheck.h"

#include <QFile>
#include <QFutureInterface>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include <deque>
#include <functional>

namespace {

// Checks that run side by side; more wait for a thread.
constexpr int kWorkers = 4;

QThreadPool* newPool()
{
    auto* created = new QThreadPool;
    created->setMaxThreadCount(kWorkers);
    return created;
}

} // namespace

class KLPageMediaCheck::Owner : public std::enable_shared_from_this<Owner>
{
public:
    struct Job
    {
        std::function<void()> run;
        std::shared_ptr<std::atomic_bool> stop;
    };

    // Runs job on the pool now if fewer than kThreadsPerOwner of this owner's run, else after those
    // before it.
    void submit(Job job)
    {
        {
            QMutexLocker lock(&mutex);
            if (running >= kThreadsPerOwner) {
                waiting.push_back(std::move(job));
                return;
            }
            ++running;
        }
        start(std::move(job));
    }

private:
    void start(Job job)
    {
        ownersPool()->start([self = shared_from_this(), job = std::move(job)] {
            job.run();
            self->next();
        });
    }

    // One of this owner's jobs ended: the next one waiting takes its thread. A job whose check was
    // deleted meanwhile is dropped unrun.
    void next()
    {
        Job job;
        {
            QMutexLocker lock(&mutex);
            while (!waiting.empty() && waiting.front().stop->load())
                waiting.pop_front();
            if (waiting.empty()) {
                --running;
                return;
            }
            job = std::move(waiting.front());
            waiting.pop_front();
        }
        start(std::move(job));
    }

    QMutex mutex;
    int running = 0;
    std::deque<Job> waiting;
};

std::shared_ptr<KLPageMediaCheck::Owner> KLPageMediaCheck::makeOwner()
{
    return std::make_shared<Owner>();
}

QThreadPool* KLPageMediaCheck::pool()
{
    static QThreadPool* const workers = newPool();
    return workers;
}

QThreadPool* KLPageMediaCheck::ownersPool()
{
    static QThreadPool* const workers = newPool();
    return workers;
}

KLPageMediaCheck::KLPageMediaCheck(const QString& packageDir, const QStringList& names, QObject* parent,
                                   const std::shared_ptr<Owner>& owner)
    : QObject(parent), checked(names), stop(std::make_shared<std::atomic_bool>(false))
{
    connect(&watcher, &QFutureWatcherBase::finished, this, [this] {
        results = watcher.result();
        done = true;
        emit finished();
    });
    QThread* const home = thread();
    auto promise = std::make_shared<QFutureInterface<QVector<Answer>>>();
    promise->reportStarted();
    watcher.setFuture(promise->future());
    // The worker gets copies and the stop flag; the watcher, a member, takes the answer to this thread
    // only while this object lives.
    Owner::Job job;
    job.stop = stop;
    job.run = [packageDir, names, home, stop = stop, promise] {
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
        promise->reportResult(answers);
        promise->reportFinished();
    };
    if (owner != nullptr)
        owner->submit(std::move(job));
    else
        pool()->start(std::move(job.run));
}

KLPageMediaCheck::~KLPageMediaCheck()
{
    // The judge asks this flag every few tens of milliseconds and ends its child when it is set. The
    // worker is not waited for: the watcher's answer goes with the watcher.
    stop->store(true);
}
