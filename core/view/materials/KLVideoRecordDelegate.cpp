/*
 * Drives the Video page: setupVideo scans the recordings folder into records, sorts them with
 * listedBefore and builds one KLMaterialItem row per record, with rows, listedPaths and created
 * all keyed by the same absolute path; recordings the recovery runner places later are inserted at
 * their sorted position. onUploadVideo picks a recording with getUploadInfo and hands it to a
 * single KLVideoRecordUploader, whose failure or success signal goes through finishAttempt, which
 * frees the uploader and, while m_isUploading holds, calls onUploadVideo for the next one.
 * Per-path attempts and back-off deadlines live in run, measured on the replaceable clock, and the
 * single-shot retryTimer brings the queue back when every remaining recording is waiting.
 */
#include "KLVideoRecordDelegate.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMaterialItem.h"
#include "KLMaterialMode.h"
#include "KLMessageBox.h"
#include "KLVideoRecordUploader.h"
#include "KLVideoUploadStates.h"
#include "KLWriterLock.h"
#include "ui_KLMaterialWidget.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QtDebug>

#include <algorithm>

namespace {
const QString defaultNode = QStringLiteral("China (Shanghai)");
const QString nodeKey = QStringLiteral("uploadNode");

// A function-local static, so setNodeFilePathOverride works before any delegate exists; an empty
// value means the file beside the program.
QString& nodeFileOverride()
{
    static QString path;
    return path;
}

// The default clock: milliseconds counted from the first call, shared by every delegate that uses
// it.
qint64 monotonicMs()
{
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

// Matches the file name only, ignoring case: "Lesson-EXP.mp4" counts, while "exp.mp4" does not, as
// it lacks the hyphen.
bool isExperience(const QString& path)
{
    return QFileInfo(path).fileName().endsWith(QLatin1String("-exp.mp4"), Qt::CaseInsensitive);
}

// Falls back to the modification time where the file system reports no birth time, so every listed
// file still gets a time to sort by.
QDateTime createdAt(const QString& path)
{
    const QFileInfo info(path);
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.lastModified();
}
} // namespace

KLVideoRecordDelegate::KLVideoRecordDelegate(Ui_KLMaterialWidget* form) : QObject(nullptr), ui(form), clock(monotonicMs)
{
    // Called before initUploadNode stores nodes as QVariant data in the combo.
    OssUploadNode::registerMetaType();
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &KLVideoRecordDelegate::onRetryDue);

    // Filled before currentTextChanged is connected, so adding the combo rows does not run
    // onUploadNodeChanged or rewrite the ini.
    initUploadNode();
    connect(ui->btnUpload, &QPushButton::clicked, this, &KLVideoRecordDelegate::onUploadVideo);
    connect(ui->btnCancel, &QPushButton::clicked, this, &KLVideoRecordDelegate::onCancelVideo);
    connect(ui->nodeCombox, &QComboBox::currentTextChanged, this, &KLVideoRecordDelegate::onUploadNodeChanged);
    connect(&recoveryRunner, &KLRecordingRecoveryRunner::placed, this, &KLVideoRecordDelegate::onRecordingsPlaced);
}

KLVideoRecordDelegate::~KLVideoRecordDelegate()
{
    // An attempt still running ends with its uploader; its result reaches nobody.
    delete uploader;
}

void KLVideoRecordDelegate::setNodeFilePathOverride(const QString& path)
{
    nodeFileOverride() = path;
}

QString KLVideoRecordDelegate::nodeFilePath()
{
    if (!nodeFileOverride().isEmpty())
        return nodeFileOverride();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/upload.json");
}

void KLVideoRecordDelegate::setWorkerFactory(KLUploadWorkerFactory factory)
{
    workerFactory = std::move(factory);
}

void KLVideoRecordDelegate::setClock(Clock value)
{
    // An empty function falls back to the default clock, so clock() is called everywhere without a
    // check.
    clock = value ? std::move(value) : Clock(monotonicMs);
}

void KLVideoRecordDelegate::setRetryPolicy(const RetryPolicy& value)
{
    policy = value;
    // Clamped so at least one attempt is allowed, the first wait is not negative and the ceiling
    // is at least the first wait; {0, -5, 100} becomes {1, 0, 100}.
    policy.maxAttempts = qMax(1, policy.maxAttempts);
    policy.firstDelayMs = qMax<qint64>(0, policy.firstDelayMs);
    policy.maxDelayMs = qMax(policy.firstDelayMs, policy.maxDelayMs);
}

QString KLVideoRecordDelegate::recordsFolder()
{
    return QStringLiteral("%1/tch_%2").arg(KLConfig::recordPath()).arg(KLAppConfig::instance()->getSelfInfo().id);
}

void KLVideoRecordDelegate::initUploadNode()
{
    nodes = OssUploadNode::listFromFile(nodeFilePath());

    QString value = KLConfig::getIniValue(nodeKey).toString();
    // An unset value or "upyun" is replaced with the default and written back, so the ini holds a
    // node name from then on.
    if (value.isEmpty() || value == QLatin1String("upyun")) {
        value = defaultNode;
        KLConfig::setIniValue(nodeKey, value);
    }

    int chosen = -1;
    // When several nodes share the name, the last one sets both currentNode and the selected row.
    for (int i = 0; i < nodes.size(); ++i) {
        const OssUploadNode& node = nodes.at(i);
        if (node.nodeName == value) {
            currentNode = node;
            chosen = i;
        }
        ui->nodeCombox->addItem(node.nodeName, QVariant::fromValue(node));
    }
    // Without a match the first row is shown, but currentNode is not set from it here.
    ui->nodeCombox->setCurrentIndex(chosen >= 0 ? chosen : 0);
}

void KLVideoRecordDelegate::setupVideo()
{
    const QString folder = recordsFolder();
    QDirIterator it(folder, QStringList{QStringLiteral("*.mp4")}, QDir::Files | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        KLVideoRecordInfo record;
        // Only the immediate parent folder's name; onUploadVideo puts it at the end of the remote
        // prefix.
        record.folder = info.absoluteDir().dirName();
        record.path = info.absoluteFilePath();
        if (info.size() == 0) {
            // Nothing to play or upload. A writer's file (one it holds a lock on) is its own; the
            // recovery says nothing of an empty one either.
            if (KLWriterLock::isHeld(record.path))
                continue;
            // emptyKept lets the warning for an empty file that cannot be removed appear once per
            // delegate; a later successful removal forgets the path.
            if (QFile::remove(record.path)) {
                emptyKept.remove(record.path);
                qWarning().noquote() << QStringLiteral("recording cannot be read, removed (empty) : ") +
                                            KLRecordingRecovery::nameForLog(record.path);
            } else if (!emptyKept.contains(record.path)) {
                emptyKept.insert(record.path);
                qWarning().noquote() << QStringLiteral("recording cannot be read, not listed nor removable (empty) : ") +
                                            KLRecordingRecovery::nameForLog(record.path);
            }
            continue;
        }
        // records persists between showings, so a repeat scan only appends new paths, while the
        // rows below are rebuilt from scratch.
        if (!isInRecordList(record)) {
            records.append(record);
            listedPaths.insert(record.path);
        }
    }

    ui->listWidget->clear();
    rows.clear();

    // Times are read once per showing and cached, so the comparator does not query the file system
    // on each comparison.
    created.clear();
    for (const KLVideoRecordInfo& record : qAsConst(records))
        created.insert(record.path, createdAt(record.path));
    std::sort(records.begin(), records.end(),
              [this](const KLVideoRecordInfo& a, const KLVideoRecordInfo& b) { return listedBefore(a, b); });
    for (int i = 0; i < records.size(); ++i)
        addRow(i, records.at(i));

    // What a recorder left behind is looked at off this thread; it joins the list as it is moved into place.
    recoveryRunner.recover(folder);
}

bool KLVideoRecordDelegate::listedBefore(const KLVideoRecordInfo& a, const KLVideoRecordInfo& b) const
{
    const bool aExp = isExperience(a.path);
    const bool bExp = isExperience(b.path);
    // When exactly one of the two is an experience lesson, that one sorts first.
    if (aExp != bExp)
        return aExp;
    const QDateTime aTime = created.value(a.path);
    const QDateTime bTime = created.value(b.path);
    if (aTime != bTime)
        return aTime < bTime;
    // The path as last tiebreak makes the order strict and total, so upper_bound in
    // onRecordingsPlaced finds the position a full sort would give.
    return a.path < b.path;
}

void KLVideoRecordDelegate::addRow(int index, const KLVideoRecordInfo& record)
{
    auto* row = new KLMaterialItem(ui->listWidget);
    row->setRecordInfo(record);
    row->setMode(KLMaterialMode::Video);
    auto* item = new QListWidgetItem;
    item->setSizeHint(row->size());
    ui->listWidget->insertItem(index, item);
    ui->listWidget->setItemWidget(item, row);
    rows.insert(record.path, row);
}

void KLVideoRecordDelegate::onRecordingsPlaced(const QStringList& paths)
{
    for (const QString& path : paths) {
        const QFileInfo info(path);
        KLVideoRecordInfo record;
        record.folder = info.absoluteDir().dirName();
        record.path = info.absoluteFilePath();
        // Skips non-files, symlinks and paths already listed, such as a file the scan in
        // setupVideo already found.
        if (!info.isFile() || info.isSymLink() || isInRecordList(record))
            continue;
        created.insert(record.path, createdAt(record.path));
        // The same index serves records and listWidget, so a record's position matches its row.
        const auto at = std::upper_bound(
            records.begin(), records.end(), record,
            [this](const KLVideoRecordInfo& a, const KLVideoRecordInfo& b) { return listedBefore(a, b); });
        const int index = int(at - records.begin());
        records.insert(index, record);
        listedPaths.insert(record.path);
        addRow(index, record);
    }
}

bool KLVideoRecordDelegate::isInRecordList(const KLVideoRecordInfo& record) const
{
    return listedPaths.contains(record.path);
}

bool KLVideoRecordDelegate::givenUp(const KLVideoRecordInfo& record) const
{
    // Counts attempts in this run, not failCount, so run.clear() gives every recording its
    // attempts back while failCount keeps ranking them.
    return run.value(record.path).attempts >= policy.maxAttempts;
}

KLVideoRecordInfo* KLVideoRecordDelegate::getUploadInfo()
{
    // Read once, so every record is checked against the same instant.
    const qint64 now = clock();
    KLVideoRecordInfo* next = nullptr;
    for (KLVideoRecordInfo& record : records) {
        if (givenUp(record) || run.value(record.path).notBeforeMs > now)
            continue;
        // Strict less-than keeps the earliest list entry among equal fail counts.
        if (next == nullptr || record.failCount < next->failCount)
            next = &record;
    }
    return next;
}

KLVideoRecordInfo* KLVideoRecordDelegate::getRecordInfo(const QString& path)
{
    for (KLVideoRecordInfo& record : records) {
        if (record.path == path)
            return &record;
    }
    return nullptr;
}

void KLVideoRecordDelegate::dropVanished()
{
    QStringList gone;
    for (const KLVideoRecordInfo& record : qAsConst(records)) {
        if (!QFileInfo::exists(record.path))
            gone.append(record.path);
    }
    for (const QString& path : qAsConst(gone)) {
        qInfo().noquote() << QStringLiteral("recording gone from the disk, dropped : ") +
                                 KLRecordingRecovery::nameForLog(path);
        deleteRecord(path);
        run.remove(path);
    }
}

void KLVideoRecordDelegate::onUploadVideo()
{
    // From idle, a press starts a fresh run: every recording gets its attempts again.
    if (!m_isUploading && uploader == nullptr)
        run.clear();
    m_isUploading = true;
    // A press while an attempt runs only sets m_isUploading; finishAttempt then chains the next
    // attempt.
    if (uploader != nullptr)
        return;
    stopRetry();
    // Vanished files leave before the choice, so no attempt starts on a missing path.
    dropVanished();

    KLVideoRecordInfo* record = getUploadInfo();
    if (record == nullptr) {
        // Some recordings may only be waiting out their back-off: the queue runs on and comes back then.
        qint64 earliest = -1;
        for (const KLVideoRecordInfo& waiting : qAsConst(records)) {
            if (givenUp(waiting))
                continue;
            const qint64 at = run.value(waiting.path).notBeforeMs;
            if (earliest < 0 || at < earliest)
                earliest = at;
        }
        if (earliest >= 0) {
            retryAtMs = earliest;
            // The wait is floored at zero and capped at maxDelayMs; onRetryDue rearms the timer if
            // retryAtMs is still ahead by then.
            retryTimer.start(int(qBound<qint64>(0, earliest - clock(), policy.maxDelayMs)));
            return;
        }
        m_isUploading = false;
        qInfo().noquote() << QStringLiteral("upload queue is Empty !");
        return;
    }

    record->state = int(KLVideoUploadStates::Uploading);
    if (KLMaterialItem* row = rows.value(record->path))
        row->setRecordInfo(*record);

    uploader = new KLVideoRecordUploader;
    if (workerFactory)
        uploader->setWorkerFactory(workerFactory);
    uploader->setRecordRoot(KLConfig::recordPath());
    uploader->setNodeName(currentNode.nodeName);
    uploader->setVideoPath(record->path);
    uploader->setEndPoint(currentNode.endPoint);
    uploader->setBucketName(currentNode.bucketName);
    // With a lesson folder "t42" the prefix is "tolvane-record/video/t42".
    uploader->setRemotePrefix(
        QStringLiteral("%1/%2/%3").arg(QStringLiteral("tolvane-record"), QStringLiteral("video"), record->folder));
    uploader->setWebUrl(currentNode.webUrl);
    connect(uploader, &KLVideoRecordUploader::onRecordUploadProgress, this,
            &KLVideoRecordDelegate::onRecordUploadProgress);
    connect(uploader, &KLVideoRecordUploader::onRecordUploadFailed, this, &KLVideoRecordDelegate::onRecordUploadFailed);
    connect(uploader, &KLVideoRecordUploader::onRecordUploadSuccess, this,
            &KLVideoRecordDelegate::onRecordUploadSuccess);
    // Counted when the attempt starts; once a recording reaches maxAttempts in this run, givenUp
    // skips it.
    run[record->path].attempts += 1;
    uploader->start();
}

void KLVideoRecordDelegate::onRecordUploadProgress(const QString& path, float progress)
{
    if (KLMaterialItem* row = rows.value(path))
        row->setProgress(progress);
}

void KLVideoRecordDelegate::onRecordUploadFailed(const QString& path)
{
    if (KLVideoRecordInfo* record = getRecordInfo(path)) {
        record->state = int(KLVideoUploadStates::Failed);
        record->failCount += 1;
        if (KLMaterialItem* row = rows.value(path))
            row->setRecordInfo(*record);
        RunState& state = run[path];
        // The wait is firstDelayMs shifted left by attempts − 1, capped at maxDelayMs: the
        // defaults give 15 s, 30 s and 60 s after attempts 1 to 3. The shift is bounded at 30 to
        // keep it in range.
        const int doublings = qBound(0, state.attempts - 1, 30);
        state.notBeforeMs = clock() + qMin(policy.maxDelayMs, policy.firstDelayMs << doublings);
    }
    finishAttempt();
}

void KLVideoRecordDelegate::onRecordUploadSuccess(const QString& path)
{
    deleteRecord(path);
    run.remove(path);
    finishAttempt();
}

void KLVideoRecordDelegate::finishAttempt()
{
    // The uploader is inside its own signal; it goes once that has returned.
    if (uploader != nullptr) {
        // Disconnected so nothing further from this uploader reaches the delegate; deleteLater
        // because the uploader is still inside the signal that led here.
        uploader->disconnect(this);
        uploader->deleteLater();
        uploader = nullptr;
    }
    // Chains only while the run is on; after cancelUpload the failure that follows stop() just
    // frees the uploader.
    if (m_isUploading)
        onUploadVideo();
}

void KLVideoRecordDelegate::onRetryDue()
{
    if (!m_isUploading || uploader != nullptr)
        return;
    // The timer can fire before retryAtMs by the clock (a capped wait, or a replaced clock), so it
    // is rearmed instead of starting early.
    if (retryAtMs > clock()) {
        retryTimer.start(int(qBound<qint64>(0, retryAtMs - clock(), policy.maxDelayMs)));
        return;
    }
    onUploadVideo();
}

qint64 KLVideoRecordDelegate::retryDelayMs() const
{
    if (!retryTimer.isActive() || retryAtMs < 0)
        return -1;
    return qMax<qint64>(0, retryAtMs - clock());
}

void KLVideoRecordDelegate::stopRetry()
{
    retryTimer.stop();
    retryAtMs = -1;
}

void KLVideoRecordDelegate::onCancelVideo()
{
    cancelUpload();
}

void KLVideoRecordDelegate::cancelUpload()
{
    // Cleared before stop(), so the failure it leads to ends in finishAttempt without starting
    // another attempt.
    m_isUploading = false;
    stopRetry();
    if (uploader != nullptr)
        uploader->stop();
}

void KLVideoRecordDelegate::onUploadNodeChanged(const QString& name)
{
    // Only a running upload asks; a false answer keeps both the upload and the node.
    if (m_isUploading && !KLMessageBox::info(QStringLiteral(
                             "do you want to switch the upload node ? it will cancel the uploading if switched."))) {
        return;
    }
    cancelUpload();
    // A name no node has leaves currentNode as it was, and that name is written to the ini.
    for (OssUploadNode& node : nodes) {
        node.selected = node.nodeName == name;
        if (node.selected)
            currentNode = node;
    }
    KLConfig::setIniValue(nodeKey, currentNode.nodeName);
}

void KLVideoRecordDelegate::deleteRecord(const QString& path)
{
    // Finds the row by comparing each item widget's record path, then removes that item.
    for (int i = 0; i < ui->listWidget->count(); ++i) {
        QListWidgetItem* item = ui->listWidget->item(i);
        auto* row = qobject_cast<KLMaterialItem*>(ui->listWidget->itemWidget(item));
        if (row == nullptr || row->getRecordInfo().path != path)
            continue;
        ui->listWidget->removeItemWidget(item);
        row->deleteLater();
        delete ui->listWidget->takeItem(i);
        rows.remove(path);
        break;
    }
    for (int i = 0; i < records.size(); ++i) {
        if (records.at(i).path == path) {
            records.remove(i);
            break;
        }
    }
    listedPaths.remove(path);
    created.remove(path);
}
