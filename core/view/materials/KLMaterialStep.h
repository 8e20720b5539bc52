#pragma once

#include <QObject>
#include <QString>

// One running step of preparing a package, as KLMaterialManager drives it: the address request, the
// download, the unpacking or the audio conversion. The manager owns the step object from its start until
// it reports or is stopped; the work behind it (a request, a thread) may outlive it and cleans up after
// itself. Reports arrive on the main thread; each step reports at most one of succeeded and failed.
class KLMaterialStep : public QObject
{
    Q_OBJECT
public:
    explicit KLMaterialStep(int materialId, QObject* parent = nullptr);
    ~KLMaterialStep() override;

    int materialId() const { return m_materialId; }

    // Main thread. Stops the work; the manager has already disconnected from the reports, so whatever the
    // work still emits reaches nobody.
    virtual void stop() = 0;
    // Main thread. True while a worker thread of a stopped step still runs (and may touch its files).
    virtual bool isWorking() const { return false; }
    // Main thread. Blocks until that worker has ended; it was told to stop, so this is short.
    virtual void waitStopped() {}

signals:
    // text: the reply body of the address request; empty for the other steps.
    void succeeded(const QString& text);
    void failed();
    void progressed(float progress); // downloads only, 0 to 1
    void counted(int nums);          // unpacking only: files written so far

private:
    int m_materialId;
};

// Starts the steps. The manager's default makes the real ones (KLHttpApi, KLHttpManager, KLUnzipThread,
// KLMaterialTrans); tests install fakes.
class KLMaterialSteps
{
public:
    virtual ~KLMaterialSteps();

    // Each returns a started step; the caller takes ownership.
    virtual KLMaterialStep* requestInfo(int materialId) = 0;
    virtual KLMaterialStep* download(int materialId, const QString& url, const QString& zipPath) = 0;
    // Unpacks zipPath into savePath (a folder path ending in "/").
    virtual KLMaterialStep* unzip(int materialId, const QString& zipPath, const QString& savePath) = 0;
    // Extracts the sound of the videos of folder + "/data/pres".
    virtual KLMaterialStep* trans(int materialId, const QString& folder) = 0;
};
