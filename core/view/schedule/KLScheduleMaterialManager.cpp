/*
 * Adapts the program's material manager to the schedules' material interface. Each call is
 * forwarded unchanged. The manager's four signals are relayed through the base class's signals of
 * the same names, so listeners connect only to the schedules' source. Package records are copied
 * field by field into the schedules' Info.
 */
#include "KLScheduleMaterialManager.h"

#include "KLMaterialManager.h"

// materialManager must be non-null and outlive this object, since every method dereferences it.
KLScheduleMaterialManager::KLScheduleMaterialManager(KLMaterialManager* materialManager, QObject* parent)
    : KLScheduleMaterials(parent), manager(materialManager)
{
    connect(manager, &KLMaterialManager::onMaterialInfoChanged, this, &KLScheduleMaterials::onMaterialInfoChanged);
    connect(manager, &KLMaterialManager::onMaterialRemoved, this, &KLScheduleMaterials::onMaterialRemoved);
    connect(manager, &KLMaterialManager::onMaterialClear, this, &KLScheduleMaterials::onMaterialClear);
    connect(manager, &KLMaterialManager::onMaterialUnzip, this, &KLScheduleMaterials::onMaterialUnzip);
}

KLScheduleMaterials::Info KLScheduleMaterialManager::getMaterialInfo(int materialId)
{
    const KLMaterialInfo record = manager->getMaterialInfo(materialId);
    Info info;
    info.zipPath = record.zipPath;
    info.htmlPath = record.htmlPath;
    // The state number is copied without translation, so both sides must use the same numbering (0
    // waiting to 6 failed).
    info.state = record.state;
    info.progress = record.progress;
    return info;
}

void KLScheduleMaterialManager::queueDownload(int materialId)
{
    manager->queueDownload(materialId);
}

void KLScheduleMaterialManager::syncDownload(int materialId)
{
    manager->syncDownload(materialId);
}

void KLScheduleMaterialManager::cancel()
{
    manager->cancel();
}

void KLScheduleMaterialManager::remove(int materialId)
{
    manager->remove(materialId);
}

void KLScheduleMaterialManager::clear()
{
    manager->clear();
}
