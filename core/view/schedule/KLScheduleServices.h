#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QWidget;

// The neighbours the schedules call that tests replace: the classroom window, the modal dialogs of other
// areas, the live-class joins, the system's URL opener and the audio output's name. Each is a function;
// set one to replace it, reset() puts every default back. Main thread only.
class KLScheduleServices
{
public:
    struct Hooks
    {
        // Creates the classroom window for the current room and shows it on that screen; owned by the caller.
        std::function<QWidget*(int screen)> openClassRoom;
        // Run modally and return when closed.
        std::function<void(const QString& htmlPath)> runPreview;
        std::function<void(const QStringList& videos)> runVideoViewer;
        std::function<void(const QStringList& folders)> runFolderDelete;
        std::function<void()> runDeviceTest;
        // The materials and recordings window (top-level, owned by the caller), and stopping its upload.
        std::function<QWidget*()> createMaterialWindow;
        std::function<void(QWidget* materialWindow)> stopUploadVideo;
        // Live-class control.
        std::function<void(const QString& channel, const QString& name)> joinIm;
        std::function<void(const QString& channel, const QString& channelKey)> joinClass;
        std::function<void(bool mute, int uid)> muteAudio;
        std::function<void(bool mute, int uid)> muteVideo;
        // The desktop's opener; false when nothing was opened.
        std::function<bool(const QUrl& url)> openUrl;
        // The name of the system's default audio output, and whether a "Multi-Output Device" can exist
        // here at all (macOS only); where it cannot, nobody is asked about it.
        std::function<QString()> defaultOutputName;
        std::function<bool()> multiOutputPossible;
    };

    static Hooks& hooks();
    static void reset();
};
