#pragma once

#include "KLScheduleMaterials.h"

class KLMaterialManager;

// The program's material manager behind the schedules' material source: the same packages, calls and
// signals. Main thread only.
class KLScheduleMaterialManager : public KLScheduleMaterials
{
public:
    explicit KLScheduleMaterialManager(KLMaterialManager* manager, QObject* parent = nullptr);

    Info getMaterialInfo(int materialId) override;
    void queueDownload(int materialId) override;
    void syncDownload(int materialId) override;
    void cancel() override;
    void remove(int materialId) override;
    void clear() override;

private:
    KLMaterialManager* manager = nullptr;
};
