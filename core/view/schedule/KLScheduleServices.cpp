/*
 * Holds one function-local set of service hooks. The defaults do nothing or return null for
 * windows and dialogs, delete folders directly, route live-class calls to the live manager
 * singleton, and use Qt's desktop opener and default audio device. reset copies a fresh default
 * set over the current one.
 */
#include "KLScheduleServices.h"

#include "KLAgoraLiveManager.h"
#include "KLConfig.h"

#include <QAudioDeviceInfo>
#include <QDesktopServices>
#include <QWidget>

namespace {

KLScheduleServices::Hooks defaults()
{
    KLScheduleServices::Hooks hooks;
    // A null window means no classroom was opened.
    hooks.openClassRoom = [](int) -> QWidget* { return nullptr; };
    hooks.runPreview = [](const QString&) {};
    hooks.runVideoViewer = [](const QStringList&) {};
    // Without the progress dialog the folders go at once, on this thread.
    hooks.runFolderDelete = [](const QStringList& folders) {
        for (const QString& folder : folders)
            KLConfig::rmdir(folder);
    };
    hooks.runDeviceTest = [] {};
    hooks.createMaterialWindow = []() -> QWidget* { return nullptr; };
    hooks.stopUploadVideo = [](QWidget*) {};
    hooks.joinIm = [](const QString& channel, const QString& name) {
        KLAgoraLiveManager::instance().joinIm(channel, name);
    };
    hooks.joinClass = [](const QString& channel, const QString& key) {
        KLAgoraLiveManager::instance().joinClass(channel, key);
    };
    hooks.muteAudio = [](bool mute, int uid) { KLAgoraLiveManager::instance().muteAudio(mute, uid); };
    hooks.muteVideo = [](bool mute, int uid) { KLAgoraLiveManager::instance().muteVideo(mute, uid); };
    hooks.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    hooks.defaultOutputName = [] { return QAudioDeviceInfo::defaultOutputDevice().deviceName(); };
    // Only macOS gathers outputs into a "Multi-Output Device"; this edition runs where there is none.
    hooks.multiOutputPossible = [] { return false; };
    return hooks;
}

} // namespace

KLScheduleServices::Hooks& KLScheduleServices::hooks()
{
    // Built from defaults on first use. KLScheduleProgram::install and tests overwrite members in
    // place through the returned reference.
    static Hooks current = defaults();
    return current;
}

void KLScheduleServices::reset()
{
    // Replaces the whole set, so every hook anyone changed returns to its default at once.
    hooks() = defaults();
}
