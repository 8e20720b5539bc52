#pragma once

#include "TabFakeSteps.h"

#include "KLMaterialManager.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A material manager of its own on fake steps, with the data folders and config.ini in a temporary
// folder and four configured download node hosts. Main thread.
class TabFixture
{
public:
    // The hosts of the four download nodes, in the node box's order.
    static QStringList nodeHosts();

    TabFixture();
    ~TabFixture();

    bool isValid() const { return m_dir.isValid(); }
    KLMaterialManager& manager() { return *m_manager; }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // What a material can be brought to, through the manager's own calls and the steps' reports.
    enum class Setup
    {
        Known,          // looked up: state 0
        InfoRequested,  // queued and started: state 1
        InfoFailed,     // the address request failed: state 3
        Downloading,    // downloading at the given progress: state 4
        DownloadFailed, // failed after the given progress: state 6
        UnpackedOnDisk, // its page is on disk and it has no record: state 5 at first lookup
    };
    void bring(int materialId, Setup setup, float progress = 0.0f);

    // Puts material folder + "/<id>/template.html" on disk.
    void putPageOnDisk(int materialId);
    // The newest step of that kind, null when none was started.
    TabFakeStep* lastStep(const QString& kind) const;
    int startedCount(const QString& kind) const;

private:
    QTemporaryDir m_dir;
    QVector<QPointer<TabFakeStep>> m_steps;
    std::unique_ptr<KLMaterialManager> m_manager;
};
