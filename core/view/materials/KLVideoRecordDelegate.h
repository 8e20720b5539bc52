#pragma once

#include "KLRecordingRecoveryRunner.h"
#include "KLUploadWorker.h"
#include "KLVideoRecordInfo.h"
#include "OssUploadNode.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class Ui_KLMaterialWidget;
class KLMaterialItem;
class KLVideoRecordUploader;

// The Video page of the materials window: the upload nodes of "upload.json" beside the program in
// nodeCombox (the choice kept in config.ini as "uploadNode"), one row per local class recording in
// listWidget, and the upload queue behind btnUpload / btnCancel, one KLVideoRecordUploader at a time.
//
// The queue takes the recording with the fewest failures first (list order among equals). A failed
// recording waits before its next attempt (the wait doubles with each failure of the run, up to a
// ceiling) and is given up for the run after a few attempts; a recording whose file has vanished leaves
// the list. Pressing btnUpload while idle starts a fresh run. Uploaded and confirmed recordings leave
// the disk and the list.
//
// Main thread only. The form belongs to the window; the rows belong to listWidget.
class KLVideoRecordDelegate : public QObject
{
public:
    // Monotonic milliseconds; the back-off is measured on it.
    using Clock = std::function<qint64()>;

    struct RetryPolicy
    {
        int maxAttempts = 4;               // attempts per recording and run
        qint64 firstDelayMs = 15000;       // wait after the first failure
        qint64 maxDelayMs = 5 * 60 * 1000; // the doubling stops here
    };

    explicit KLVideoRecordDelegate(Ui_KLMaterialWidget* ui);
    ~KLVideoRecordDelegate() override;

    // Test seams: the node file read by the constructor ("<program folder>/upload.json" unless set;
    // an empty text returns to it), the storage workers, the clock and the retry policy.
    static void setNodeFilePathOverride(const QString& path);
    static QString nodeFilePath();
    void setWorkerFactory(KLUploadWorkerFactory factory);
    void setClock(Clock clock);
    void setRetryPolicy(const RetryPolicy& policy);

    void initUploadNode();
    // Adds the recordings found under the user's recordings folder and rebuilds every row. Recordings a
    // recorder left whole under their hidden name, and that nobody writes any more, are moved into
    // place off this thread (KLRecordingRecoveryRunner) and join the list as they come; a showing while
    // that runs does not start another one at once, but one more after it. A recording that cannot be
    // read (cut short, no MP4, ...) is listed all the same and said once in the log with why, by that
    // recovery; an empty one is removed (unless a writer holds it) and said too.
    void setupVideo();
    // Whether recordings left by a recorder are being looked at.
    bool isRecovering() const { return recoveryRunner.isRunning(); }
    // Test seam: the runner of that recovery.
    KLRecordingRecoveryRunner* recovery() { return &recoveryRunner; }
    void onUploadVideo();
    void onCancelVideo();
    void cancelUpload();
    void onUploadNodeChanged(const QString& name);

    bool isInRecordList(const KLVideoRecordInfo& record) const;
    // The next recording to try now, or null: among those neither given up for this run nor waiting out
    // a back-off, the first with the fewest failures.
    KLVideoRecordInfo* getUploadInfo();
    KLVideoRecordInfo* getRecordInfo(const QString& path);
    void deleteRecord(const QString& path);

    void onRecordUploadProgress(const QString& path, float progress);
    void onRecordUploadFailed(const QString& path);
    void onRecordUploadSuccess(const QString& path);

    // What the retry timer runs: the next attempt when it is due by the clock.
    void onRetryDue();

    // "<recordPath>/tch_<own user id>".
    static QString recordsFolder();

    // State, for the window and for tests.
    bool isUploading() const { return m_isUploading; }
    KLVideoRecordUploader* currentUploader() const { return uploader; }
    QVector<KLVideoRecordInfo> recordList() const { return records; }
    QVector<OssUploadNode> nodeList() const { return nodes; }
    OssUploadNode uploadNode() const { return currentNode; }
    // Milliseconds by the clock until the pending retry, or -1 when none is pending.
    qint64 retryDelayMs() const;

private:
    struct RunState
    {
        int attempts = 0;
        qint64 notBeforeMs = 0;
    };

    bool givenUp(const KLVideoRecordInfo& record) const;
    // Whether a comes before b in the list: experience lessons first, then the older recording first;
    // the path settles equal times so the list does not reshuffle between showings.
    bool listedBefore(const KLVideoRecordInfo& a, const KLVideoRecordInfo& b) const;
    void addRow(int index, const KLVideoRecordInfo& record);
    // Recordings the recovery moved into place: each joins the list where its order puts it.
    void onRecordingsPlaced(const QStringList& paths);
    void dropVanished();
    void finishAttempt();
    void stopRetry();

    Ui_KLMaterialWidget* ui = nullptr;
    QVector<OssUploadNode> nodes;
    QVector<KLVideoRecordInfo> records;
    OssUploadNode currentNode;
    QMap<QString, KLMaterialItem*> rows;
    KLVideoRecordUploader* uploader = nullptr;
    bool m_isUploading = false;

    KLUploadWorkerFactory workerFactory;
    Clock clock;
    RetryPolicy policy;
    QHash<QString, RunState> run; // per path, for the current run
    QTimer retryTimer;
    qint64 retryAtMs = -1;
    QSet<QString> listedPaths;         // the paths of records
    QHash<QString, QDateTime> created; // by path, for the order
    QSet<QString> emptyKept;           // empty recordings that could not be removed, said once
    // Last, so that it is the first to go: its thread stops before anything it reports to.
    KLRecordingRecoveryRunner recoveryRunner;
};
