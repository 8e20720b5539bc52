/*
 * Makes the fake steps and logs each step's life in the shared list: make() logs "start", stop()
 * logs "stop" and marks the step, and waitStopped() logs "wait" only while the step still counts
 * as working.
 */
#include "FakeMaterialSteps.h"

FakeMaterialStep::FakeMaterialStep(const QString& kind, int materialId, const QString& first, const QString& second,
                                   QStringList* log, bool worker)
    : KLMaterialStep(materialId), kind(kind), first(first), second(second), m_log(log), m_worker(worker),
      m_working(worker)
{
}

void FakeMaterialStep::stop()
{
    stopped = true;
    *m_log << QStringLiteral("stop %1 %2").arg(kind).arg(materialId());
    // A step without a worker stops working at once, so its later waitStopped() logs nothing,
    // while a worker step stays working until waited on.
    if (!m_worker)
        m_working = false;
}

void FakeMaterialStep::waitStopped()
{
    if (m_working)
        *m_log << QStringLiteral("wait %1 %2").arg(kind).arg(materialId());
    m_working = false;
}

KLMaterialStep* FakeMaterialSteps::make(const QString& kind, int materialId, const QString& first,
                                        const QString& second)
{
    const bool worker = threadsLinger && (kind == QLatin1String("unzip") || kind == QLatin1String("trans"));
    auto* step = new FakeMaterialStep(kind, materialId, first, second, m_log, worker);
    *m_log << QStringLiteral("start %1 %2").arg(kind).arg(materialId);
    started << step;
    return step;
}
