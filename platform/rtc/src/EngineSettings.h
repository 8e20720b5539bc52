#pragma once

#include <QByteArray>
#include <QHash>

// What the test seam may set per engine; a new engine starts from the process defaults.
struct EngineSettings
{
    QByteArray serviceUrl; // empty: TOLVANE_LIVE_SERVICE
    int lostAfterMs = 5000;
    int retryEveryMs = 500;
    int statsIntervalMs = 2000;
    int cameraWidth = 0; // 0: the video profile's size
    int cameraHeight = 0;
    int cameraRotation = 0;
    // Refused calls ("call" or "call:detail") and the result each answers.
    QHash<QByteArray, int> refusals;
};
