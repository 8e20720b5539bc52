#pragma once

#include <QObject>
#include <QString>

// What the schedules need of the courseware packages: their state, downloads, deletion. The program's
// material manager stands behind it; tests put a fake in its place with setInstance. Main thread only.
class KLScheduleMaterials : public QObject
{
    Q_OBJECT
public:
    // A package as the schedules read it.
    struct Info
    {
        QString zipPath;
        QString htmlPath;     // the unpacked package's entry page
        int state = 0;        // 0 waiting, 1 info requested, 2 info known, 3 info or copy failed, 4 downloading,
                              // 5 complete, 6 download, unpacking or conversion failed
        float progress = 0.f; // 0 to 1
    };
    enum State
    {
        Waiting = 0,
        InfoFailed = 3,
        Complete = 5,
        Failed = 6
    };

    // The one in use; never null (a source that knows no packages until the program installs its own).
    static KLScheduleMaterials* instance();
    // Not owned; null puts the built-in source back.
    static void setInstance(KLScheduleMaterials* source);

    virtual Info getMaterialInfo(int materialId) = 0;
    virtual void queueDownload(int materialId) = 0;
    virtual void syncDownload(int materialId) = 0;
    virtual void cancel() = 0;
    virtual void remove(int materialId) = 0;
    virtual void clear() = 0;

    static bool isFailed(int state) { return state == InfoFailed || state == Failed; }

signals:
    void onMaterialInfoChanged(int materialId);
    void onMaterialRemoved(int materialId);
    void onMaterialClear();
    void onMaterialUnzip(int materialId, int nums);

protected:
    explicit KLScheduleMaterials(QObject* parent = nullptr) : QObject(parent) {}
};
