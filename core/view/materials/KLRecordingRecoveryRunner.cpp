/*
 * Runs recovery passes one at a time on a low-priority worker thread. recover() either starts a
 * pass or keeps the root for one follow-up pass. startPass queues the pass onto the worker, which
 * sends placed paths back in batches and then posts the result to passDone. passDone starts the
 * pending pass, if any, before emitting finished.
 */
#include "KLRecordingRecoveryRunner.h"

#include <QElapsedTimer>
#include <QMetaObject>

KLRecordingRecoveryRunner::KLRecordingRecoveryRunner(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<KLRecordingRecovery::Result>();
    m_thread.setObjectName(QStringLiteral("recording recovery"));
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    // The worker is deleted on its own thread as that thread ends.
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start(QThread::LowPriority);
}

KLRecordingRecoveryRunner::~KLRecordingRecoveryRunner()
{
    // The stop request comes before quit: the thread's event loop only sees quit once the queued
    // pass returns, so without it wait() would last the whole pass.
    m_recovery.requestStop();
    m_thread.quit();
    m_thread.wait();
}

void KLRecordingRecoveryRunner::setHook(KLRecordingRecovery::Hook hook)
{
    m_hook = std::move(hook);
}

void KLRecordingRecoveryRunner::setJudge(KLRecordingRecovery::Judge judge)
{
    m_judge = std::move(judge);
}

void KLRecordingRecoveryRunner::recover(const QString& root)
{
    if (m_running) {
        // Any number of requests during a pass fold into one follow-up pass over the latest root.
        m_again = true;
        m_nextRoot = root;
        return;
    }
    startPass(root);
}

void KLRecordingRecoveryRunner::startPass(const QString& root)
{
    m_running = true;
    ++m_passes;
    // The seams are copied on this thread, so later setHook/setJudge calls never touch what the
    // worker reads.
    const KLRecordingRecovery::Hook hook = m_hook;
    const KLRecordingRecovery::Judge judge = m_judge;
    QMetaObject::invokeMethod(
        m_worker,
        [this, root, hook, judge] {
            // On the worker thread: this object outlives it (the destructor waits), and only the recovery,
            // the atomics and queued calls to this object are touched here.
            m_recovery.setHook(hook);
            m_recovery.setJudge(judge);
            QStringList batch;
            QElapsedTimer sinceSent;
            sinceSent.start();
            const auto send = [&] {
                if (batch.isEmpty())
                    return;
                QMetaObject::invokeMethod(
                    this, [this, paths = batch] { emit placed(paths); }, Qt::QueuedConnection);
                batch.clear();
                sinceSent.restart();
            };
            const KLRecordingRecovery::Result result = m_recovery.recover(root, [&](const QString& path) {
                batch.append(path);
                // A path placed within 100 ms of the last send waits for a later one, or for the
                // final send after recover().
                if (sinceSent.elapsed() >= kBatchMs)
                    send();
            });
            send();
            QMetaObject::invokeMethod(
                this, [this, result] { passDone(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void KLRecordingRecoveryRunner::passDone(const KLRecordingRecovery::Result& result)
{
    m_running = false;
    if (m_again) {
        m_again = false;
        // The next pass starts before finished is emitted, so isRunning() stays true for its
        // handlers.
        startPass(m_nextRoot);
    }
    emit finished(result);
}
