#pragma once

#include "KLCommonDialog.h"
#include "KLMaterialMode.h"
#include "OssUploadNode.h"

#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>

class KLMaterialDelegate;
class KLMaterialManager;
class KLVideoRecordDelegate;
class Ui_KLMaterialWidget;

// The materials and recordings window: a left bar choosing the Material page (courseware packages of
// the listed lessons, KLMaterialDelegate) or the Video page (local recordings and their upload,
// KLVideoRecordDelegate), and the wipe of the courseware and recording caches. The main window makes one,
// without a parent, keeps it hidden until asked, and deletes it at the end. While visible it is
// application-modal; closing it only hides it, and hiding stops nothing. Every showing rescans the
// recordings. Main thread only.
class KLMaterialWidget : public KLCommonDialog
{
    Q_OBJECT
public:
    // manager: the material manager of both pages and the wipe; KLMaterialManager::instance() when null.
    // Not owned; it must outlive the window.
    explicit KLMaterialWidget(QWidget* parent = nullptr, KLMaterialManager* manager = nullptr);
    ~KLMaterialWidget() override;

    void setMode(KLMaterialMode mode);
    KLMaterialMode getMode() const { return mode; }

    // Asks, then stops the material manager, deletes the recording cache and every courseware package
    // in a modal progress dialog, and makes the manager forget its packages. The recordings stay.
    void onClearCaches();
    // Stops the running upload of recordings (before a class is entered).
    void stopUploadVideo();

    void setNodeList(const QVector<OssUploadNode>& nodes);
    void onNodeChanged(QString name);

    KLVideoRecordDelegate* videoDelegate() const { return recordDelegate; }
    KLMaterialDelegate* materialDelegate() const { return materialsDelegate; }

    // Test seam: what opens the recordings folder (the desktop's file browser unless set; null restores).
    using FolderOpener = std::function<void(const QUrl& folder)>;
    static void setFolderOpener(FolderOpener opener);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void openRecordFolder();

    Ui_KLMaterialWidget* form = nullptr;
    KLMaterialMode mode = KLMaterialMode::Material;
    KLVideoRecordDelegate* recordDelegate = nullptr;
    KLMaterialDelegate* materialsDelegate = nullptr;
    KLMaterialManager* manager = nullptr;
};
