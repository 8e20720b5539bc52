/*
 * Makes the four concrete steps that the manager drives. Each constructor creates its request or
 * worker thread, forwards that work's outcome, progress and file count as the step's own signals,
 * and starts the work. Each step holds its work through a QPointer, which goes null once the
 * request or thread has deleted itself, so every check below treats a vanished object as finished.
 * Request steps disconnect before quitting, so any later report reaches nobody. Thread steps ask
 * the worker to stop and, when destroyed, block until it has exited.
 */
#include "KLMaterialRealSteps.h"

#include "KLMaterialTrans.h"

#include "KLHttpApi.h"
#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "KLUnzipThread.h"

#include <QPointer>

namespace {

// The address request. The request deletes itself after its outcome; quit() abandons it.
class InfoStep : public KLMaterialStep
{
public:
    explicit InfoStep(int materialId) : KLMaterialStep(materialId), m_request(KLHttpApi::getMaterialInfo(materialId))
    {
        m_request->setUserData(materialId);
        connect(m_request, &KLHttpRequest::onSuccess, this, [this](const QString& text) { emit succeeded(text); });
        connect(m_request, &KLHttpRequest::onFail, this, [this] { emit failed(); });
        // m_finished lets stop() leave alone a request that has already ended instead of quitting
        // it.
        connect(m_request, &KLHttpRequest::onFinish, this, [this] { m_finished = true; });
    }
    // Destroying a step that has not reported abandons its request, so the request never outlives
    // the step.
    ~InfoStep() override { stop(); }
    void stop() override
    {
        // Disconnecting before quit() keeps any report that the request emits from then on from
        // reaching this step's signals.
        if (m_request && !m_finished) {
            disconnect(m_request, nullptr, this, nullptr);
            m_request->quit();
        }
    }

private:
    QPointer<KLHttpRequest> m_request;
    bool m_finished = false;
};

// The resumable download; the partial file stays after a failure or quit() for the next attempt.
class DownloadStep : public KLMaterialStep
{
public:
    DownloadStep(int materialId, const QString& url, const QString& zipPath)
        : KLMaterialStep(materialId), m_request(KLHttpManager::instance()->download(url, zipPath, 0))
    {
        m_request->setUserData(materialId);
        connect(m_request, &KLHttpFileRequest::onSuccess, this, [this] { emit succeeded(QString()); });
        connect(m_request, &KLHttpFileRequest::onProgress, this, [this](float p) { emit progressed(p); });
        connect(m_request, &KLHttpFileRequest::onFail, this, [this] { emit failed(); });
    }
    ~DownloadStep() override { stop(); }
    void stop() override
    {
        // Unlike InfoStep, no flag is kept here: the request itself says whether it has finished.
        if (m_request && !m_request->isFinished()) {
            disconnect(m_request, nullptr, this, nullptr);
            m_request->quit();
        }
    }

private:
    QPointer<KLHttpFileRequest> m_request;
};

// A step on a worker thread that deletes itself once finished. The reports cross threads and arrive
// queued on this object's (the main) thread.
template <typename Thread> class ThreadStep : public KLMaterialStep
{
public:
    using KLMaterialStep::KLMaterialStep;
    // A thread object that has finished and deleted itself leaves m_thread null, which counts as
    // not working.
    bool isWorking() const override { return m_thread && !m_thread->isFinished(); }
    void waitStopped() override
    {
        // wait() blocks the calling (main) thread until run() returns.
        if (m_thread)
            m_thread->wait();
    }

protected:
    QPointer<Thread> m_thread;
};

class UnzipStep : public ThreadStep<KLUnzipThread>
{
public:
    UnzipStep(int materialId, const QString& zipPath, const QString& savePath) : ThreadStep(materialId)
    {
        auto* thread = new KLUnzipThread;
        m_thread = thread;
        thread->setFilePathName(zipPath);
        thread->setSavePath(savePath);
        thread->setMaterialID(materialId);
        connect(thread, &KLUnzipThread::unZipFileSuccess, this, [this] { emit succeeded(QString()); });
        connect(thread, &KLUnzipThread::unZipFileFailed, this, [this] { emit failed(); });
        // The thread's material id argument is dropped, because the step already carries its own.
        connect(thread, &KLUnzipThread::unzipFileNums, this, [this](int, int nums) { emit counted(nums); });
        // The worker starts only after every connection is made, so no report it emits is missed.
        thread->start();
    }
    // A worker still running is stopped and waited for, so nothing it does outlives the manager's view of it.
    ~UnzipStep() override
    {
        if (isWorking())
            stop();
        // This can block the main thread until a cancelled unpacking has actually exited.
        waitStopped();
    }
    void stop() override
    {
        if (m_thread)
            m_thread->cancel();
    }
};

class TransStep : public ThreadStep<KLMaterialTrans>
{
public:
    TransStep(int materialId, const QString& folder) : ThreadStep(materialId)
    {
        auto* thread = new KLMaterialTrans;
        m_thread = thread;
        connect(thread, &KLMaterialTrans::onTransSuccess, this, [this] { emit succeeded(QString()); });
        connect(thread, &KLMaterialTrans::onTransFailed, this, [this] { emit failed(); });
        // trans() stores the folder and id and then starts the thread, so the connections above
        // exist before run() can emit.
        thread->trans(folder, materialId);
    }
    ~TransStep() override
    {
        if (isWorking())
            stop();
        waitStopped();
    }
    void stop() override
    {
        // KLMaterialTrans::stop requests interruption and queues a kill of a running conversion
        // tool, so run() ends by reporting failure.
        if (m_thread)
            m_thread->stop();
    }
};

} // namespace

KLMaterialStep* KLMaterialRealSteps::requestInfo(int materialId)
{
    return new InfoStep(materialId);
}

KLMaterialStep* KLMaterialRealSteps::download(int materialId, const QString& url, const QString& zipPath)
{
    return new DownloadStep(materialId, url, zipPath);
}

KLMaterialStep* KLMaterialRealSteps::unzip(int materialId, const QString& zipPath, const QString& savePath)
{
    return new UnzipStep(materialId, zipPath, savePath);
}

KLMaterialStep* KLMaterialRealSteps::trans(int materialId, const QString& folder)
{
    return new TransStep(materialId, folder);
}
