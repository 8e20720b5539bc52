#pragma once

#include "QtAV/QtAVExport.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>

class QtAVStandInBackend;
class QtAVStandInFakeBackend;

namespace QtAV {
class AVPlayer;
}

// Test seam of the player library: chooses the back end that new players use, so callers' logic can
// be tested offscreen without decoding. Players made before a change keep their back end. Main thread
// only.
class QTAV_EXPORT QtAVStandInSeam
{
public:
    using BackendFactory = std::function<QtAVStandInBackend*()>;

    // New players get a back end from factory (the player takes ownership); an empty factory returns
    // to the library's own, which plays in a player process running the Qt Multimedia one.
    static void setBackendFactory(BackendFactory factory);
    // New players get a QtAVStandInFakeBackend.
    static void useFakeBackend();
    // Back to the library's own back end, and every setting below to its default.
    static void reset();

    // How long the Qt Multimedia back end lets a file take to open before it tries once more and then
    // gives up (reporting stopped): GStreamer now and then loses the error of a broken file and would
    // wait for ever. 15000 ms by default; a value below 1 returns to the default.
    static void setOpenTimeoutMs(int timeoutMs);
    static int openTimeoutMs();

    // Each frame a player's pictures arrive in is turned into an image this much more slowly, as on a
    // slow or busy machine (a large frame under load). 0 by default; any thread may read it.
    static void setFrameImageDelayMs(int delayMs);
    static int frameImageDelayMs();

    // The sound output of a Qt Multimedia player with sound fails once its run has played this far, as a
    // sound server that goes away does; the pipeline fails as a whole with it. A value below 0, the
    // default, never; main thread only.
    static void setSoundOutputFailsAtMs(qint64 positionMs);
    static qint64 soundOutputFailsAtMs();
    // A Qt Multimedia player's run that lost its sound output is sent back to where it was this long after
    // its load without sound opened, as when a busy program or a loaded machine sees it open late and its
    // seek takes effect late. 0, the default, at once; main thread only.
    static void setResumeSeekDelayMs(int delayMs);
    static int resumeSeekDelayMs();

    // The pipeline a Qt Multimedia player runs on (with sound or without) fails with a stream error as
    // its run gets to the first of these from before it (it reports a position before it, then one at or
    // past it), as a sink that gives up on a frame does; each is used once, in order. Empty by default;
    // main thread only.
    static void setStreamErrorsAtMs(const QList<qint64>& positionsMs);
    // Called with each position a run reports: true, and the first position is used up, when the run got
    // to it.
    static bool takeStreamErrorAt(qint64 positionMs);
    // The positions set and not used yet, handed to a player process with its run: none are left here.
    static QList<qint64> takeStreamErrors();

    // The player process new runs start: path (empty, the default: "media-player" beside the library).
    // Main thread only.
    static void setPlayerProgram(const QString& path);
    static QString playerProgram();

    static QtAVStandInBackend* backendOf(const QtAV::AVPlayer* player);
    // The player's back end when it is the fake one, else null.
    static QtAVStandInFakeBackend* fakeBackendOf(const QtAV::AVPlayer* player);

    // Used by AVPlayer: a back end for a new player from the installed factory.
    static QtAVStandInBackend* createBackend();
};
