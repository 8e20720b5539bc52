#pragma once

#include <QColor>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <functional>

class KLChatView;
class KLRecordPreviewer;
class QButtonGroup;
class QHBoxLayout;
class Ui_KLCoursewareView;

// Controller of the tool bar at the foot of the courseware pane. It drives the controls of the pane's
// form (not owned; the pane keeps it alive longer than this object): which controls each role sees,
// the pen colour palette, the page label and page box, the chat dialog with its unread badge, and,
// for staff, screenshots and screen recordings shown in a modal KLRecordPreviewer. Everything else
// reaches the pane through the signals below.
//
// Created by the pane right after its form and deleted by the pane's destructor; main thread only.
// The chat dialog is a top-level window owned by this object.
class KLCoursewareToolDelegate : public QObject
{
    Q_OBJECT
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    // One pseudo-random number, drawn once at construction; the start colour is it modulo 15.
    using RandomSource = std::function<int()>;
    // The picture of the whole primary screen.
    using ScreenGrabber = std::function<QPixmap()>;
    // Runs the filled previewer modally; by default its exec(). The previewer is destroyed afterwards.
    using PreviewRunner = std::function<void(KLRecordPreviewer* previewer)>;

    explicit KLCoursewareToolDelegate(Ui_KLCoursewareView* form);
    ~KLCoursewareToolDelegate() override;

    // Test seams, read when used (the random source at construction). Null restores the default:
    // the system clock, qrand() seeded with the seconds since local midnight, a grab of the primary
    // screen, and exec().
    static void setClock(Clock clock);
    static void setRandomSource(RandomSource source);
    static void setScreenGrabber(ScreenGrabber grabber);
    static void setPreviewRunner(PreviewRunner runner);

    // The palette in button order (id 0 first).
    static QStringList paletteColors();

    // Operations the pane calls.
    void onPageInfo(int totalPage, int page, int frame);
    QColor getColor() const;
    void showPageLabel(bool show);
    void enablePaintTool(bool checked, bool isText);
    void showHandup(bool handup);

    // Connected to the form's controls and the live notifier; public so the pane and tests can drive
    // them the way a click or a live event would.
    void onBtnPrevHandler();
    void onBtnNextHandler();
    void onOpenChat();
    void onAgoraLiveUserJoin(int uid);
    void onAgoraLiveUserLeave(int uid);
    void onScreenShot();
    void onScreenRecord();

    KLChatView* chatView() const { return chatDlg; }
    bool isRecording() const { return recording; }
    QString recordFile() const { return recordingFile; }

signals:
    void onOpenPaint(bool open, bool isText);
    void onOpenPPT(bool open);
    void onGotoPage(int page, int frame);
    void onPrevPage();
    void onNextPage();
    void onColorChanged();
    void onClearPaint();
    void onHandup(bool handup);

private:
    void initView();
    void setupToolView();
    void stopRecording();
    void runPreviewer(KLRecordPreviewer* previewer);
    // path + "/" + stamp + suffix, or with "_1", "_2", ... before the suffix when that file exists.
    static QString freeFileName(const QString& folder, const QString& stamp, const QString& suffix);

    Ui_KLCoursewareView* ui = nullptr;
    QButtonGroup* colorGroup = nullptr;
    QStringList colorList;
    QHBoxLayout* colorLayout = nullptr;
    KLChatView* chatDlg = nullptr;
    qint64 lastPageTimeMs = 0;
    bool teacherPresent = false;
    // The courseware is open in the pane (showPageLabel()): its page counter stays whatever the page
    // controls do, also when the teacher is seen joining again after a re-login.
    bool pageShown = false;
    bool recording = false;
    QString recordingFile;
};
