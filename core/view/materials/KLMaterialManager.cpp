/*
 * Prepares courseware packages one at a time and keeps one record per material id. A package goes
 * through up to four steps, each held in its own slot: the address request, the zip download,
 * unpacking into a staging folder and audio conversion. After conversion the staging folder is
 * moved into the package folder. Steps come from the KLMaterialSteps factory, and each report is
 * matched against its slot before use. The queue moves only while every slot is empty, and each
 * outcome goes through settleAndMoveOn, which starts the next queued id. Stopped steps whose
 * workers still run wait in m_stopped.
 */
#include "KLMaterialManager.h"

#include "KLMaterialAddress.h"
#include "KLMaterialRealSteps.h"
#include "KLMaterialStep.h"

#include "KLConfig.h"
#include "KLMountBoundDelete.h"
#include "QTAVFrameManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include <algorithm>
#include <vector>

namespace {

const QString kPage = QStringLiteral("template.html");

// Created on first use by instance() and deleted by destroyManager when QCoreApplication runs its
// post routines.
KLMaterialManager* g_manager = nullptr;

void destroyManager()
{
    delete g_manager;
    g_manager = nullptr;
}

QString zipPathOf(int materialId)
{
    // For example id 42 gives materialTempPath() + "/42.zip".
    return KLConfig::materialTempPath() + QLatin1Char('/') + QString::number(materialId) + QStringLiteral(".zip");
}

// Copies the source folder's visible entries into target, recursively; with cover, files of the same name
// are replaced, otherwise they fail the copy. Stops at the first failure. A missing source copies nothing.
bool copyPath(const QString& source, const QString& target, bool cover)
{
    const QDir from(source);
    if (!from.exists())
        return true;
    QDir to(target);
    // Only the last level is created, so a target whose parent is missing fails the copy.
    if (!to.exists() && !QDir().mkdir(QFileInfo(target).absoluteFilePath()))
        return false;
    const QFileInfoList entries =
        from.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        const QString destination = to.absolutePath() + QLatin1Char('/') + entry.fileName();
        // A link to a folder is not descended into; QFile::copy gets it like a file.
        if (entry.isDir() && !entry.isSymLink()) {
            if (!copyPath(entry.absoluteFilePath(), destination, cover))
                return false;
            continue;
        }
        if (cover && QFileInfo(destination).exists() && !QFile::remove(destination))
            return false;
        if (!QFile::copy(entry.absoluteFilePath(), destination))
            return false;
    }
    return true;
}

// Moves the entries of from into to, replacing files of the same name; except: an entry named `last` at
// this level goes after all others. A missing target is the whole folder renamed at once.
bool moveInto(const QString& from, const QString& to, const QString& last)
{
    // With no target, one rename moves everything, `last` included, so the ordering below does not
    // apply.
    if (!QFileInfo::exists(to))
        return QDir().rename(from, to);
    if (!QFileInfo(to).isDir() || QFileInfo(to).isSymLink())
        return false;
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Two passes keep name order for the other entries and put `last` at the end.
    // onTransFileSuccess passes the page file, so template.html, which getMaterialInfo takes as
    // the mark of a complete package, appears only after everything else is in place.
    QFileInfoList ordered;
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() != last)
            ordered << entry;
    }
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == last)
            ordered << entry;
    }
    for (const QFileInfo& entry : ordered) {
        const QString destination = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            // Subfolders merge with no `last`: only the top level is ordered.
            if (!moveInto(entry.absoluteFilePath(), destination, QString()))
                return false;
            continue;
        }
        const QFileInfo existing(destination);
        // A real folder in the way of a file is removed with its contents; a file or link in the
        // way is simply removed.
        if (existing.isDir() && !existing.isSymLink()) {
            if (!KLMountBoundDelete(KLMountBoundDelete::HiddenEntries::Remove)
                     .remove(destination, KLMountBoundDelete::EmptyParents::Keep))
                return false;
        } else if (existing.exists() || existing.isSymLink()) {
            if (!QFile::remove(destination))
                return false;
        }
        if (!QFile::rename(entry.absoluteFilePath(), destination))
            return false;
    }
    // The emptied source goes last; rmdir fails on a leftover entry and so fails the whole move.
    return QDir().rmdir(from);
}

} // namespace

KLMaterialManager* KLMaterialManager::instance()
{
    if (!g_manager) {
        g_manager = new KLMaterialManager;
        qAddPostRoutine(destroyManager);
    }
    return g_manager;
}

KLMaterialManager::KLMaterialManager() : KLMaterialManager(std::make_unique<KLMaterialRealSteps>()) {}

KLMaterialManager::KLMaterialManager(std::unique_ptr<KLMaterialSteps> steps, QObject* parent)
    : QObject(parent), m_steps(steps ? std::move(steps) : std::make_unique<KLMaterialRealSteps>())
{
}

KLMaterialManager::~KLMaterialManager()
{
    // Each step is disconnected before it is stopped and deleted, so none of its reports reaches a
    // manager being destroyed.
    for (Slot which : {Slot::Info, Slot::Download, Slot::Unzip, Slot::Trans}) {
        KLMaterialStep*& step = slot(which);
        if (step) {
            disconnect(step, nullptr, this, nullptr);
            step->stop();
            delete step;
            step = nullptr;
        }
    }
    qDeleteAll(m_stopped);
}

KLMaterialInfo KLMaterialManager::getMaterialInfo(int materialId)
{
    auto it = m_records.find(materialId);
    // An unknown id gets a stored record: Complete with its paths when the page is on disk,
    // otherwise a default Known record whose materialId stays 0.
    if (it == m_records.end()) {
        KLMaterialInfo info;
        const QString page = packagePath(materialId) + QLatin1Char('/') + kPage;
        if (QFileInfo(page).isFile()) {
            info.materialId = materialId;
            info.htmlPath = page;
            info.zipPath = zipPathOf(materialId);
            info.state = KLMaterialInfo::Complete;
        }
        it = m_records.insert(materialId, info);
    }
    return *it;
}

void KLMaterialManager::queueDownload(int materialId)
{
    if (!m_queue.contains(materialId)) {
        // record() makes a Known record for an unknown id, so a new id is queued; ids that are
        // requested, preparing, downloading or complete are not.
        const int state = record(materialId).state;
        if (state == KLMaterialInfo::Known || state == KLMaterialInfo::InfoFailed || state == KLMaterialInfo::Failed)
            m_queue.append(materialId);
    }
    // Called even when nothing was added, so a waiting queue is nudged.
    doQueueDownload();
}

void KLMaterialManager::doQueueDownload()
{
    if (anyStepRunning() || m_queue.isEmpty())
        return;
    // The id leaves the queue here even when loadMaterialInfo starts nothing for it.
    loadMaterialInfo(m_queue.takeFirst());
}

void KLMaterialManager::syncDownload(int materialId)
{
    // cancel empties the queue and stops every step, so this id is the only one left.
    cancel();
    queueDownload(materialId);
}

void KLMaterialManager::cancel()
{
    // Every running step leaves its slot, and the queue is emptied, before the first failure is reported: a
    // receiver that starts a package again from inside a report (the entry controller moving on) starts it
    // afresh, and this cancel stops and drops nothing of that.
    struct Stopping
    {
        KLMaterialStep* step;
        int failedState;
    };
    std::vector<Stopping> stopping;
    for (Slot which : {Slot::Info, Slot::Download, Slot::Unzip, Slot::Trans}) {
        KLMaterialStep*& step = slot(which);
        if (step) {
            // The address step falls back to InfoFailed, so the next start asks for the address
            // again. Every other step falls back to Failed, which the next start resumes at
            // downloadMaterial.
            stopping.push_back({step, which == Slot::Info ? KLMaterialInfo::InfoFailed : KLMaterialInfo::Failed});
            step = nullptr;
        }
    }
    m_queue.clear();
    for (const Stopping& each : stopping)
        stopStep(each.step, each.failedState);
}

void KLMaterialManager::remove(int materialId)
{
    if (!m_records.contains(materialId))
        return;
    // The frame cache is cleared whole, not just for this id.
    QTAVFrameManager::instance()->clear();
    // A running step of this id is not stopped; its unpacking and conversion reports then find no
    // record and return early.
    m_records.remove(materialId);
    emit onMaterialRemoved(materialId);
}

void KLMaterialManager::clear()
{
    cancel();
    // cancel runs first, so the failure states it sets are wiped with every other record before
    // onMaterialClear goes out.
    m_records.clear();
    QTAVFrameManager::instance()->clear();
    emit onMaterialClear();
}

KLMaterialInfo& KLMaterialManager::record(int materialId)
{
    // operator[] inserts a default record for an unknown id and, unlike getMaterialInfo, never
    // looks at the disk.
    return m_records[materialId];
}

bool KLMaterialManager::anyStepRunning() const
{
    return m_infoStep || m_downloadStep || m_unzipStep || m_transStep;
}

KLMaterialStep*& KLMaterialManager::slot(Slot which)
{
    switch (which) {
    case Slot::Info: return m_infoStep;
    case Slot::Download: return m_downloadStep;
    case Slot::Unzip: return m_unzipStep;
    // Trans leaves the switch and takes the return below, as any other value would.
    case Slot::Trans: break;
    }
    return m_transStep;
}

void KLMaterialManager::fillSlot(Slot which, KLMaterialStep* step)
{
    slot(which) = step;
    // Every report is checked against the slot, so a report of a step the manager let go of is dropped.
    connect(step, &KLMaterialStep::succeeded, this, [this, which, step](const QString& text) {
        if (slot(which) != step)
            return;
        switch (which) {
        case Slot::Info: onRequestMaterialInfoSuccess(text); break;
        case Slot::Download: onDownloadMaterialSuccess(); break;
        case Slot::Unzip: onUnzipSuccess(); break;
        case Slot::Trans: onTransFileSuccess(); break;
        }
    });
    connect(step, &KLMaterialStep::failed, this, [this, which, step] {
        if (slot(which) != step)
            return;
        switch (which) {
        case Slot::Info: onRequestMaterialInfoFail(); break;
        case Slot::Download: onDownloadMaterialFail(); break;
        case Slot::Unzip: onUnzipFailed(); break;
        case Slot::Trans: onTransFileFailed(); break;
        }
    });
    if (which == Slot::Download) {
        connect(step, &KLMaterialStep::progressed, this, [this, step](float progress) {
            if (m_downloadStep == step)
                onDownloadMaterialProgress(progress);
        });
    }
    if (which == Slot::Unzip) {
        // The count is relayed even after a cancel, like the unpacker's own count.
        const int materialId = step->materialId();
        connect(step, &KLMaterialStep::counted, this,
                [this, materialId](int nums) { emit onMaterialUnzip(materialId, nums); });
    }
}

int KLMaterialManager::takeSlot(Slot which)
{
    KLMaterialStep*& step = slot(which);
    // Read before the step is let go of; each handler takes this return value as its package.
    const int materialId = step->materialId();
    disconnect(step, nullptr, this, nullptr);
    // The step is inside its own signal: it goes once that has returned. A worker may still be winding
    // down; the step object waits for it when deleted.
    step->deleteLater();
    step = nullptr;
    return materialId;
}

void KLMaterialManager::stopStep(KLMaterialStep* stopped, int failedState)
{
    const int materialId = stopped->materialId();
    // counted stays connected, which is how an unpacking count still arrives after a cancel.
    disconnect(stopped, &KLMaterialStep::succeeded, this, nullptr);
    disconnect(stopped, &KLMaterialStep::failed, this, nullptr);
    disconnect(stopped, &KLMaterialStep::progressed, this, nullptr);
    stopped->stop();
    // A worker that still runs is kept track of, so the same package waits for it before it starts again.
    m_stopped.erase(std::remove_if(m_stopped.begin(), m_stopped.end(),
                                   [](KLMaterialStep* each) {
                                       if (each->isWorking())
                                           return false;
                                       each->deleteLater();
                                       return true;
                                   }),
                    m_stopped.end());
    if (stopped->isWorking())
        m_stopped.append(stopped);
    else
        stopped->deleteLater();
    // The slot is already empty here, so a receiver of this report that starts the package again
    // finds the slot free.
    setState(materialId, failedState, true);
}

void KLMaterialManager::waitForStopped(int materialId)
{
    for (auto it = m_stopped.begin(); it != m_stopped.end();) {
        KLMaterialStep* each = *it;
        // Finished steps of any package are collected too; a still-working step is waited on only
        // when it belongs to this package.
        if (each->materialId() == materialId || !each->isWorking()) {
            each->waitStopped();
            // Later: a report of the step may be what led here.
            each->deleteLater();
            it = m_stopped.erase(it);
        } else {
            ++it;
        }
    }
}

void KLMaterialManager::setState(int materialId, int state, bool notify)
{
    record(materialId).state = state;
    if (notify)
        emit onMaterialInfoChanged(materialId);
}

void KLMaterialManager::settleAndMoveOn(int materialId, int state)
{
    setState(materialId, state, true);
    doQueueDownload();
}

QString KLMaterialManager::stagingPath(int materialId) const
{
    return KLConfig::materialTempPath() + QLatin1Char('/') + QString::number(materialId) + QStringLiteral(".unpack");
}

QString KLMaterialManager::packagePath(int materialId) const
{
    return KLConfig::materialPath() + QLatin1Char('/') + QString::number(materialId);
}

void KLMaterialManager::loadMaterialInfo(int materialId)
{
    // Inserted with its id set; a record made by record() would keep materialId 0.
    if (!m_records.contains(materialId)) {
        KLMaterialInfo info;
        info.materialId = materialId;
        m_records.insert(materialId, info);
    }
    switch (record(materialId).state) {
    case KLMaterialInfo::Known:
    case KLMaterialInfo::InfoFailed:
        // Set without a signal, so the rows keep showing the previous state until the reply is
        // handled.
        setState(materialId, KLMaterialInfo::InfoRequested, false);
        fillSlot(Slot::Info, m_steps->requestInfo(materialId));
        break;
    case KLMaterialInfo::Preparing:
    // Preparing and Failed skip the request and reuse the address and paths already stored.
    case KLMaterialInfo::Failed: downloadMaterial(materialId); break;
    default:
        // Being prepared or complete: nothing to start; the queue moves at the next call.
        break;
    }
}

void KLMaterialManager::onRequestMaterialInfoSuccess(const QString& text)
{
    const int materialId = takeSlot(Slot::Info);
    // A reply that is not JSON, or has no object under "data", yields a non-object and counts as
    // an address failure.
    const QJsonValue data = QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("data"));
    if (!data.isObject()) {
        qWarning().noquote() << QStringLiteral("material %1 : the school API gave no package").arg(materialId);
        settleAndMoveOn(materialId, KLMaterialInfo::InfoFailed);
        return;
    }
    const QJsonObject object = data.toObject();
    const QString url = object.value(QStringLiteral("url")).toString();
    const QString zipUrl = object.value(QStringLiteral("zipUrl")).toString();
    const QString address = KLMaterialAddress::resolve(zipUrl, url);
    if (address.isEmpty()) {
        qWarning().noquote()
            << QStringLiteral("material %1 : no package address, or not https on a configured host").arg(materialId);
        settleAndMoveOn(materialId, KLMaterialInfo::InfoFailed);
        return;
    }
    KLMaterialInfo& info = record(materialId);
    info.name = KLMaterialInfo::baseName(object.value(QStringLiteral("fileName")).toString());
    info.url = url;
    info.downloadUrl = address;
    info.zipPath = zipPathOf(materialId);
    info.htmlPath = packagePath(materialId) + QLatin1Char('/') + kPage;
    info.materialId = materialId;
    info.state = KLMaterialInfo::Preparing;
    // Rows see the new name and Preparing before the download choice; downloadMaterial then sends
    // Preparing again.
    emit onMaterialInfoChanged(materialId);
    downloadMaterial(materialId);
}

void KLMaterialManager::onRequestMaterialInfoFail()
{
    settleAndMoveOn(takeSlot(Slot::Info), KLMaterialInfo::InfoFailed);
}

void KLMaterialManager::downloadMaterial(int materialId)
{
    setState(materialId, KLMaterialInfo::Preparing, true);
    const KLMaterialInfo info = record(materialId);
    // The most finished artefact on disk wins: a page goes straight to conversion in place, a zip
    // goes to unpacking, and only without either is the zip fetched.
    if (!info.htmlPath.isEmpty() && QFileInfo(info.htmlPath).isFile())
        transFiles(materialId, QFileInfo(info.htmlPath).absolutePath(), false);
    else if (!info.zipPath.isEmpty() && QFileInfo(info.zipPath).isFile())
        tryUnzip(info.zipPath, materialId);
    else
        realDownload(materialId);
}

void KLMaterialManager::realDownload(int materialId)
{
    // A running download makes this return without changing the record.
    if (m_downloadStep)
        return;
    KLMaterialInfo& info = record(materialId);
    // Only Preparing or Failed may start a download; onUnzipFailed relies on Preparing to fetch a
    // damaged zip again.
    if (info.state != KLMaterialInfo::Preparing && info.state != KLMaterialInfo::Failed)
        return;
    // Set without a signal; the first progress report tells the rows.
    info.state = KLMaterialInfo::Downloading;
    fillSlot(Slot::Download, m_steps->download(materialId, info.downloadUrl, info.zipPath));
}

void KLMaterialManager::onDownloadMaterialSuccess()
{
    const int materialId = takeSlot(Slot::Download);
    tryUnzip(zipPathOf(materialId), materialId);
}

void KLMaterialManager::onDownloadMaterialProgress(float progress)
{
    const int materialId = m_downloadStep->materialId();
    // Stored as reported, and every report notifies the rows.
    record(materialId).progress = progress;
    emit onMaterialInfoChanged(materialId);
}

void KLMaterialManager::onDownloadMaterialFail()
{
    settleAndMoveOn(takeSlot(Slot::Download), KLMaterialInfo::Failed);
}

void KLMaterialManager::tryUnzip(const QString& zipFile, int materialId)
{
    // Only one unpacking at a time; a second call returns and leaves the state as it is.
    if (m_unzipStep)
        return;
    // A stopped unpacking or conversion of this package may still be winding down in the staging folder.
    waitForStopped(materialId);
    const QString staging = stagingPath(materialId);
    const QFileInfo left(staging);
    bool emptied = false;
    // A file or link in the staging place is removed as itself; a folder is emptied with its
    // hidden entries and removed, and its parents are kept.
    if (left.isSymLink() || (left.exists() && !left.isDir())) {
        // Only a folder of our own is emptied and unpacked into: a link there goes, never what it leads to.
        emptied = QFile::remove(staging);
    } else {
        emptied = KLMountBoundDelete(KLMountBoundDelete::HiddenEntries::Remove)
                      .remove(staging, KLMountBoundDelete::EmptyParents::Keep);
    }
    // The unpacker keeps what it finds under names the package does not have, and whatever lies in the
    // folder is moved into place with the package: only an empty folder of our own is unpacked into. The
    // zip is not at fault, so it is kept and not fetched again.
    if (!emptied || !QDir().mkdir(staging)) {
        qWarning().noquote() << QStringLiteral("material %1 : the staging folder %2 could not be emptied, the package "
                                               "is not unpacked")
                                    .arg(materialId)
                                    .arg(QDir::toNativeSeparators(staging));
        settleAndMoveOn(materialId, KLMaterialInfo::Failed);
        return;
    }
    // The trailing slash hands the unpacker a folder path.
    fillSlot(Slot::Unzip, m_steps->unzip(materialId, zipFile, staging + QLatin1Char('/')));
}

void KLMaterialManager::onUnzipSuccess()
{
    const int materialId = takeSlot(Slot::Unzip);
    if (!m_records.contains(materialId))
        return;
    const QString staging = stagingPath(materialId);
    // The application's html folder is copied with cover, so the player files replace same-named
    // files of the package.
    if (!copyPath(QCoreApplication::applicationDirPath() + QStringLiteral("/html/"), staging + QLatin1Char('/'),
                  true)) {
        qWarning().noquote() << QStringLiteral("material %1 : copying the player files failed").arg(materialId);
        // InfoFailed makes the next start request the address again before anything else.
        settleAndMoveOn(materialId, KLMaterialInfo::InfoFailed);
        return;
    }
    transFiles(materialId, staging, true);
}

void KLMaterialManager::onUnzipFailed()
{
    const int materialId = takeSlot(Slot::Unzip);
    if (!m_records.contains(materialId))
        return;
    qWarning().noquote() << QStringLiteral("material %1 : unpacking failed").arg(materialId);
    // Preparing means the zip came from disk; a download of this session would have set
    // Downloading.
    if (record(materialId).state == KLMaterialInfo::Preparing) {
        // The zip found on disk was damaged: fetch it again.
        realDownload(materialId);
        return;
    }
    settleAndMoveOn(materialId, KLMaterialInfo::Failed);
}

void KLMaterialManager::transFiles(int materialId, const QString& folder, bool staged)
{
    if (m_transStep)
        return;
    waitForStopped(materialId);
    // Kept per id until conversion reports, so the success handler knows whether there is a
    // staging folder to move.
    m_staged[materialId] = staged;
    fillSlot(Slot::Trans, m_steps->trans(materialId, QFileInfo(folder).absoluteFilePath()));
}

void KLMaterialManager::onTransFileSuccess()
{
    const int materialId = takeSlot(Slot::Trans);
    // take() also drops the flag; a missing entry reads as false.
    const bool staged = m_staged.take(materialId);
    if (!m_records.contains(materialId))
        return;
    if (staged && !moveInto(stagingPath(materialId), packagePath(materialId), kPage)) {
        qWarning().noquote() << QStringLiteral("material %1 : the package cannot be put in place").arg(materialId);
        settleAndMoveOn(materialId, KLMaterialInfo::Failed);
        return;
    }
    settleAndMoveOn(materialId, KLMaterialInfo::Complete);
}

void KLMaterialManager::onTransFileFailed()
{
    const int materialId = takeSlot(Slot::Trans);
    // The flag goes even when the record is gone, so a later conversion of the id starts without
    // it.
    m_staged.remove(materialId);
    if (!m_records.contains(materialId))
        return;
    qWarning().noquote() << QStringLiteral("material %1 : audio conversion failed").arg(materialId);
    settleAndMoveOn(materialId, KLMaterialInfo::Failed);
}
