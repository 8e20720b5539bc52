#pragma once

#include "KLAppLessonInfo.h"

#include <QWidget>

#include <array>
#include <memory>

class KLLessonProgressWidget;
class KLNetworkImagerViewer;
class Ui_KLLessonListItem;

// One lesson of a day's list: times in local and Beijing time, poster, title, level, members, the
// courseware package's state and the lesson's actions. A one-second clock on server time drives the entry
// button and the count label. Entry and preview go out on the bus ("EVT_PRE_ENTER_CLASS",
// "EVT_PREVIEW_COURSEWARE"); evaluation clicks as onEnvalueUser. Main thread only.
//
// The modal dialogs it opens (delete question, recordings player) run nested event loops, during which the
// owning list may rebuild and delete this row: nothing of the row is touched after they return unless the
// row still exists.
class KLLessonListItem : public QWidget
{
    Q_OBJECT
public:
    explicit KLLessonListItem(QWidget* parent);
    ~KLLessonListItem() override;

    void setInfo(const KLAppLessonInfo& info);
    void updateRecordInfo(const KLAppLessonInfo& info);
    KLAppLessonInfo getInfo() const { return lessonInfo; }
    void setUserView();
    void setMaterialView();

    // One clock tick, as the row's timer runs it.
    void tick();

    Ui_KLLessonListItem* form() const { return ui.get(); }
    KLLessonProgressWidget* progressWidget() const { return progressView; }
    KLNetworkImagerViewer* avatarView(int column) const { return avatarViews.at(size_t(column)); }
    KLNetworkImagerViewer* poster() const { return posterView; }

signals:
    void onEnvalueUser(int tchLessonID, int userId);

public slots:
    void onDownloadMaterial();
    void onPreviewPPT();
    void onJoinClass();
    void onDeletePPT();
    void onPreviewRecords();
    void onPreviewLesson();
    void onMaterialInfoChanged(int materialId);
    void onMaterialRemoved(int materialId);
    void onMaterialClear();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    std::unique_ptr<Ui_KLLessonListItem> ui;
    KLAppLessonInfo lessonInfo;
    KLNetworkImagerViewer* posterView = nullptr;
    std::array<KLNetworkImagerViewer*, 3> avatarViews{};
    KLLessonProgressWidget* progressView = nullptr;
    int timerId = 0;
};
