#pragma once

#include "KLMaterialStep.h"

// The steps of the program: the school API's address request, the resumable download, KLUnzipThread and
// KLMaterialTrans. Main thread.
class KLMaterialRealSteps : public KLMaterialSteps
{
public:
    KLMaterialStep* requestInfo(int materialId) override;
    KLMaterialStep* download(int materialId, const QString& url, const QString& zipPath) override;
    KLMaterialStep* unzip(int materialId, const QString& zipPath, const QString& savePath) override;
    KLMaterialStep* trans(int materialId, const QString& folder) override;
};
