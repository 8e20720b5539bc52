#pragma once

#include "KLMaterialStep.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

// A step that does nothing by itself: the test makes it report. Stopping and waiting are written to the
// shared log ("stop unzip 7", "wait unzip 7"); a step made with a worker keeps "working" after stop()
// until waitStopped().
class FakeMaterialStep : public KLMaterialStep
{
    Q_OBJECT
public:
    FakeMaterialStep(const QString& kind, int materialId, const QString& first, const QString& second, QStringList* log,
                     bool worker);

    void stop() override;
    bool isWorking() const override { return m_working; }
    void waitStopped() override;

    void succeed(const QString& text = QString()) { emit succeeded(text); }
    void fail() { emit failed(); }
    void progress(float value) { emit progressed(value); }
    void count(int nums) { emit counted(nums); }

    const QString kind;
    const QString first;  // url (download), zip (unzip), folder (trans)
    const QString second; // zip path (download), save path (unzip)
    bool stopped = false;

private:
    QStringList* m_log;
    bool m_worker;
    bool m_working;
};

// Starts fake steps, logging "start <kind> <id>" and keeping every step it made.
class FakeMaterialSteps : public KLMaterialSteps
{
public:
    explicit FakeMaterialSteps(QStringList* log) : m_log(log) {}

    KLMaterialStep* requestInfo(int materialId) override { return make("info", materialId, {}, {}); }
    KLMaterialStep* download(int materialId, const QString& url, const QString& zipPath) override
    {
        return make("download", materialId, url, zipPath);
    }
    KLMaterialStep* unzip(int materialId, const QString& zipPath, const QString& savePath) override
    {
        return make("unzip", materialId, zipPath, savePath);
    }
    KLMaterialStep* trans(int materialId, const QString& folder) override
    {
        return make("trans", materialId, folder, {});
    }

    // Unpacking and conversion run on workers that outlive stop() until waited for.
    bool threadsLinger = false;
    QList<QPointer<FakeMaterialStep>> started;

private:
    KLMaterialStep* make(const QString& kind, int materialId, const QString& first, const QString& second);

    QStringList* m_log;
};
