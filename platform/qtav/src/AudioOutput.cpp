/*
 * Keeps one player's volume and hands every accepted change to that player.
 */
#include "QtAV/AudioOutput.h"

#include "QtAV/AVPlayer.h"

#include <cmath>

namespace QtAV {

AudioOutput::AudioOutput(AVPlayer* player) : m_player(player) {}

AudioOutput::~AudioOutput() = default;

void AudioOutput::setVolume(qreal volume)
{
    // NaN or infinity is ignored, so the volume stays as it was.
    if (!std::isfinite(volume))
        return;
    // For example, 1.5 is stored and applied as 1.0.
    m_volume = qBound<qreal>(0.0, volume, 1.0);
    m_player->applyVolume(m_volume);
}

qreal AudioOutput::volume() const
{
    return m_volume;
}

} // namespace QtAV
