#pragma once

#include <QString>

// The own user's live identity, handed to the live-class control once by the main window and
// published as signalling attributes at every class login. A plain value.
struct KLAgoraLiveUserInfo
{
    QString name;          // display name
    QString deviceName;    // the kind of machine the client runs on
    QString uid;           // live uid in decimal
    QString systemVersion; // operating system name and version
    QString agoraVersion;  // media engine version text; refreshed from the engine at each class entry
    QString buildVersion;  // the client's version
};
