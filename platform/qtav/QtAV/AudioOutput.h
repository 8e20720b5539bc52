#pragma once

#include "QtAVExport.h"

#include <QtGlobal>

namespace QtAV {

class AVPlayer;

// The sound output of one AVPlayer (AVPlayer::audio()); owned by the player and alive as long as it.
// Main thread only.
class QTAV_EXPORT AudioOutput
{
public:
    // Linear volume from 0.0 (silent) to 1.0 (full). Values outside are clamped and a value that is not
    // a number is ignored. Kept across files: it applies to whatever the player plays next too.
    void setVolume(qreal volume);
    qreal volume() const;

private:
    friend class AVPlayer;
    explicit AudioOutput(AVPlayer* player);
    ~AudioOutput();
    Q_DISABLE_COPY(AudioOutput)

    AVPlayer* m_player;
    qreal m_volume = 1.0;
};

} // namespace QtAV
