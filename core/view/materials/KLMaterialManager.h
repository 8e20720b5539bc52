#pragma once

#include "KLMaterialInfo.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class KLMaterialStep;
class KLMaterialSteps;

// The keeper of the courseware packages (materials): one KLMaterialInfo record per material id, and a
// queue of ids prepared one at a time: the package's address is asked of the school API, the zip is
// downloaded (resuming a partial file), unpacked, given the program's player files and the MP3 sound of
// its videos. At most one step runs at any time; when a material's preparation ends (ready or failed) the
// next queued one starts.
//
// A package is put in place only when every step has finished: it is unpacked, given the player files
// and converted in a staging folder beside the downloads, then moved into the material folder with
// "template.html" last, so a folder holding "template.html" is always complete.
//
// Main thread only: every call, and every signal is emitted there.
class KLMaterialManager : public QObject
{
    Q_OBJECT
public:
    // The program's manager, created at first use and kept until the process ends.
    static KLMaterialManager* instance();

    // A manager of its own with the real steps.
    KLMaterialManager();
    // A manager of its own (tests) whose steps are started by steps.
    explicit KLMaterialManager(std::unique_ptr<KLMaterialSteps> steps, QObject* parent = nullptr);
    ~KLMaterialManager() override;

    // A copy of the id's record. An id without a record gets one stored: complete (state 5) when
    // material folder + "/<id>/template.html" exists, else empty (materialId 0, state 0). A stored record
    // is never compared with the disk again.
    KLMaterialInfo getMaterialInfo(int materialId);
    // Queues the id when it is not queued yet and its record is in state 0, 3 or 6; then starts the next
    // queued material when nothing runs.
    void queueDownload(int materialId);
    // Starts the material at the head of the queue when no step runs.
    void doQueueDownload();
    // cancel(), then queueDownload(materialId): a material in state 0, 3 or 6 starts at once. The outcome
    // arrives as onMaterialInfoChanged(materialId) with state 5, or 3 or 6.
    void syncDownload(int materialId);
    // Stops the running step (its material becomes 3 for the address request, 6 otherwise, and
    // onMaterialInfoChanged is emitted inside the call) and empties the queue.
    void cancel();
    // Erases a known id's record (the caller deletes the files first) and emits onMaterialRemoved; it
    // neither stops a running step nor unqueues the id.
    void remove(int materialId);
    // cancel(), erase every record, emit onMaterialClear.
    void clear();

    // The ids waiting, head first.
    QList<int> queuedIds() const { return m_queue; }

signals:
    void onMaterialInfoChanged(int materialId);
    void onMaterialRemoved(int materialId);
    void onMaterialClear();
    // The unpacking of that material has written nums files so far.
    void onMaterialUnzip(int matedialId, int nums);

private:
    enum class Slot
    {
        Info,
        Download,
        Unzip,
        Trans
    };

    KLMaterialInfo& record(int materialId);
    bool anyStepRunning() const;
    KLMaterialStep*& slot(Slot which);
    void fillSlot(Slot which, KLMaterialStep* step);
    int takeSlot(Slot which);
    // Stops a step already out of its slot, keeps it while its worker runs and reports its package failed.
    void stopStep(KLMaterialStep* stopped, int failedState);
    void waitForStopped(int materialId);
    void setState(int materialId, int state, bool notify);

    void loadMaterialInfo(int materialId);
    void onRequestMaterialInfoSuccess(const QString& text);
    void onRequestMaterialInfoFail();
    void downloadMaterial(int materialId);
    void realDownload(int materialId);
    void onDownloadMaterialSuccess();
    void onDownloadMaterialProgress(float progress);
    void onDownloadMaterialFail();
    void tryUnzip(const QString& zipFile, int materialId);
    void onUnzipSuccess();
    void onUnzipFailed();
    void transFiles(int materialId, const QString& folder, bool staged);
    void onTransFileSuccess();
    void onTransFileFailed();
    void settleAndMoveOn(int materialId, int state);

    QString stagingPath(int materialId) const;
    QString packagePath(int materialId) const;

    std::unique_ptr<KLMaterialSteps> m_steps;
    QMap<int, KLMaterialInfo> m_records;
    QList<int> m_queue;
    KLMaterialStep* m_infoStep = nullptr;
    KLMaterialStep* m_downloadStep = nullptr;
    KLMaterialStep* m_unzipStep = nullptr;
    KLMaterialStep* m_transStep = nullptr;
    QList<KLMaterialStep*> m_stopped; // stopped steps whose workers may still run; owned
    QMap<int, bool> m_staged;         // material id -> the running conversion works in the staging folder
};
