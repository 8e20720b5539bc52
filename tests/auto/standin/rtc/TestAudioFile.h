#pragma once

#include <QString>

// Audio files made by the tests.
class TestAudioFile
{
public:
    // A mono 16-bit PCM WAV file holding a sine of durationMs at sampleRate.
    static bool writeSineWav(const QString& path, int durationMs, int sampleRate = 8000);
    // The same sine as MP3 through the ffmpeg command; false when it is missing or fails.
    static bool writeSineMp3(const QString& path, int durationMs);
};
