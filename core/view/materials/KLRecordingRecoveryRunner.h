#pragma once

#include "KLRecordingRecovery.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

// Runs KLRecordingRecovery on a worker thread of its own, so that a page listing its recordings is not
// held up by a folder of recordings to judge and move. One pass at a time: a request while a pass runs
// is kept, and one more pass runs after it (over the folder last asked for), which finds only what
// changed meanwhile. The recovery's memory lives on the worker thread, across passes.
//
// What a pass places reaches the owner's thread in batches (placed), the pass's result at its end
// (finished): queued, as values. The destructor makes the running pass stop before its next file and
// waits for the thread; nothing is delivered after it.
//
// Created, used and destroyed on one thread with an event loop (the main thread).
class KLRecordingRecoveryRunner : public QObject
{
    Q_OBJECT

public:
    explicit KLRecordingRecoveryRunner(QObject* parent = nullptr);
    ~KLRecordingRecoveryRunner() override;

    // Starts a pass over root now, or after the running one.
    void recover(const QString& root);
    // Whether a pass runs or is waiting to run.
    bool isRunning() const { return m_running; }

    // Test seams (KLRecordingRecovery::setHook, setJudge), taken by the next pass that starts; called
    // on the worker thread.
    void setHook(KLRecordingRecovery::Hook hook);
    void setJudge(KLRecordingRecovery::Judge judge);
    // The work of every pass so far. Any thread.
    KLRecordingRecovery::Counts counts() const { return m_recovery.counts(); }
    // Passes started so far.
    int passesStarted() const { return m_passes; }

    // How long placed recordings are gathered before they are sent on, at most.
    static constexpr qint64 kBatchMs = 100;

signals:
    void placed(const QStringList& paths);
    void finished(const KLRecordingRecovery::Result& result);

private:
    void startPass(const QString& root);
    void passDone(const KLRecordingRecovery::Result& result);

    QThread m_thread;
    QObject* m_worker = nullptr;    // lives on m_thread, which deletes it as it ends
    KLRecordingRecovery m_recovery; // used by the worker thread only, apart from requestStop and counts
    KLRecordingRecovery::Hook m_hook;
    KLRecordingRecovery::Judge m_judge;
    bool m_running = false;
    bool m_again = false; // a pass was asked for while one ran, over m_nextRoot
    QString m_nextRoot;
    int m_passes = 0;
};
