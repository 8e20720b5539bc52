#pragma once

#include "KLCoursewareInfo.h"
#include "KLDownNodes.h"

#include <QObject>
#include <QVector>

class KLMaterialItem;
class KLMaterialManager;
class MBAny;
class Ui_KLMaterialWidget;

// Drives the Material page of the materials and recordings window: one row per lesson of the teacher's
// list (bus event "EVT_CURLESSON_CHANGE"), the download and cancel buttons, and the download node box,
// whose choice is kept in the ini key "acceUrl" for the material manager. Main thread only.
class KLMaterialDelegate : public QObject
{
public:
    // form: the window's form, not owned; it must outlive the delegate. manager: the material manager,
    // KLMaterialManager::instance() when null; not owned.
    explicit KLMaterialDelegate(Ui_KLMaterialWidget* form, KLMaterialManager* manager = nullptr);
    // Unsubscribes from the bus; the rows stay with the list widget.
    ~KLMaterialDelegate() override;

    void initDownNodes();
    // payload: QVector<QVariantMap>, one map of "materialId", "tchLessonId" and "name" per lesson.
    void onWeekLessonChanged(const QString& eventName, const MBAny& payload);
    void onDownload();
    void onCancel();
    void onDownloadNodesChanged(const QString& text);
    void onMaterialInfoChanged(int materialId);
    void onMaterialClear();

    QVector<KLCoursewareInfo> coursewareList() const { return m_coursewares; }
    QVector<KLMaterialItem*> rows() const { return m_rows; }

private:
    Ui_KLMaterialWidget* m_form;
    KLMaterialManager* m_manager;
    QVector<KLCoursewareInfo> m_coursewares;
    QVector<KLMaterialItem*> m_rows; // owned by the list widget
    QVector<KLDownNodes> m_nodes;
};
