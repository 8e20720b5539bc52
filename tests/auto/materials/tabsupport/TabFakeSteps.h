#pragma once

#include "KLMaterialStep.h"

#include <QPointer>
#include <QVector>

// Preparation steps that do nothing until the test makes them report, so a material manager can be put
// into any state the rows show. Main thread.
class TabFakeStep : public KLMaterialStep
{
public:
    TabFakeStep(int materialId, QString kind) : KLMaterialStep(materialId), kind(std::move(kind)) {}
    void stop() override { stopped = true; }

    const QString kind; // "info", "download", "unzip", "trans"
    bool stopped = false;
};

class TabFakeSteps : public KLMaterialSteps
{
public:
    // Steps started so far, oldest first; the manager owns them (a stopped or finished one may be gone).
    QVector<QPointer<TabFakeStep>>* started;

    explicit TabFakeSteps(QVector<QPointer<TabFakeStep>>* log) : started(log) {}
    KLMaterialStep* requestInfo(int materialId) override { return make(materialId, QStringLiteral("info")); }
    KLMaterialStep* download(int materialId, const QString&, const QString&) override
    {
        return make(materialId, QStringLiteral("download"));
    }
    KLMaterialStep* unzip(int materialId, const QString&, const QString&) override
    {
        return make(materialId, QStringLiteral("unzip"));
    }
    KLMaterialStep* trans(int materialId, const QString&) override { return make(materialId, QStringLiteral("trans")); }

private:
    KLMaterialStep* make(int materialId, const QString& kind)
    {
        auto* step = new TabFakeStep(materialId, kind);
        started->append(step);
        return step;
    }
};
