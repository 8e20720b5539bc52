/*
 * Wires the program's real components into the schedules' seams. It installs a process-lifetime
 * material source wrapping the material manager and gives the courseware view a lookup for
 * complete packages. It also replaces the service hooks: the classroom and materials windows are
 * created parentless on the heap for the caller, while the preview, video, folder-delete and
 * device-test dialogs live on the stack and return only when exec() ends. The live-join, mute, URL
 * and audio hooks keep their defaults.
 */
#include "KLScheduleProgram.h"

#include "KLScheduleMaterialManager.h"
#include "KLScheduleServices.h"

#include "KLCoursewareView.h"
#include "KLFileDeleteWidget.h"
#include "KLMaterialManager.h"
#include "KLMaterialPreviewView.h"
#include "KLMaterialWidget.h"
#include "KLVideoViewer.h"
#include "QTestMainWidget.h"
#include "QClassRoomWidget.h"

void KLScheduleProgram::install()
{
    // Lives until the process ends, as the manager it wraps.
    static KLScheduleMaterialManager materials(KLMaterialManager::instance());
    KLScheduleMaterials::setInstance(&materials);
    // The courseware pane opens a lesson's package where preparation put it, once it is complete.
    KLCoursewareView::setPageSetSource([](int materialId) {
        const KLMaterialInfo info = KLMaterialManager::instance()->getMaterialInfo(materialId);
        // Any state short of complete, including failed, yields an empty path.
        return info.state == KLMaterialInfo::Complete ? info.htmlPath : QString();
    });

    KLScheduleServices::Hooks& hooks = KLScheduleServices::hooks();
    hooks.openClassRoom = [](int screen) -> QWidget* {
        // Parentless, so the caller that receives the pointer is responsible for deleting it.
        auto* room = new QClassRoomWidget(nullptr);
        room->showRoom(screen);
        return room;
    };
    hooks.runPreview = [](const QString& htmlPath) {
        KLMaterialPreviewView preview(nullptr);
        preview.load(htmlPath);
        preview.exec();
    };
    hooks.runVideoViewer = [](const QStringList& videos) {
        KLVideoViewer viewer(nullptr);
        viewer.setVideoList(videos);
        viewer.exec();
    };
    hooks.runFolderDelete = [](const QStringList& folders) {
        KLFileDeleteWidget progress(nullptr);
        progress.setFolderList(folders);
        progress.exec();
    };
    hooks.runDeviceTest = [] {
        QTestMainWidget test(nullptr);
        test.exec();
    };
    hooks.createMaterialWindow = []() -> QWidget* { return new KLMaterialWidget(nullptr); };
    hooks.stopUploadVideo = [](QWidget* window) {
        // qobject_cast yields null for a window of another type or a null window, so those are
        // ignored.
        if (auto* materials = qobject_cast<KLMaterialWidget*>(window))
            materials->stopUploadVideo();
    };
}
