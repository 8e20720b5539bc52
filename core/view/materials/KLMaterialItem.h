#pragma once

#include "KLCoursewareInfo.h"
#include "KLMaterialMode.h"
#include "KLVideoRecordInfo.h"
#include "KLVideoUploadStates.h"

#include <QWidget>

#include <functional>

class KLMaterialItemProgress;
class KLMaterialManager;
class Ui_KLMaterialItem;

// A row of the materials and recordings window's two lists. In mode Material it shows one lesson's
// courseware package and follows the material manager on its own (every signal about its material makes
// it read the record anew); in mode Video it shows one local recording, changed only by the calls of the
// recordings tab. Main thread only.
class KLMaterialItem : public QWidget
{
    Q_OBJECT
public:
    // manager: the material manager the row follows; KLMaterialManager::instance() when null. Not owned;
    // it must outlive the row.
    explicit KLMaterialItem(QWidget* parent, KLMaterialManager* manager = nullptr);
    ~KLMaterialItem() override;

    void setMode(const KLMaterialMode& mode);
    KLMaterialMode getMode() const;

    // Material mode.
    void setCoursewareInfo(const KLCoursewareInfo& info);
    KLCoursewareInfo getCoursewareInfo() const;
    void updateCoursestatus();
    void onMaterialInfoChanged(int materialId);
    void onMaterialRemoved(int materialId);
    void onMaterialClear();
    bool getIsChecked() const;
    void setIsCanCheck(bool canCheck);

    // Video mode.
    void setRecordInfo(const KLVideoRecordInfo& info);
    // The record as the last setRecordInfo gave it; state and progress calls do not change it.
    KLVideoRecordInfo getRecordInfo() const;
    void setVideoState(KLVideoUploadStates state);
    // An upload fraction, 0 to 1.
    void setProgress(float progress);
    void onViewVideo();

    // Plays one recording modally and returns when the player is closed. The row leaves the player to the
    // window that hosts both tabs (it installs one that runs the recording player dialog); with none
    // installed the view button does nothing. Main thread.
    using VideoPlayer = std::function<void(const QString& path)>;
    static void setVideoPlayer(VideoPlayer player);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KLMaterialManager* m_manager;
    Ui_KLMaterialItem* m_ui;
    KLCoursewareInfo m_courseware;
    KLVideoRecordInfo m_record;
    KLMaterialMode m_mode = KLMaterialMode::Material;
    KLMaterialItemProgress* m_progress;
    // Until setCoursewareInfo gives one, the row has no material: the manager's signals leave it alone.
    bool m_hasMaterial = false;
};
