#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Audio files made by the tests.
class TestAudioFile
{
public:
    // A mono 16-bit PCM WAV file holding a sine of durationMs at sampleRate.
    static bool writeSineWav(const QString& path, int durationMs, int sampleRate = 8000);
    // The same sine as MP3 through the ffmpeg command; false when it is missing or fails.
    static bool writeSineMp3(const QString& path, int durationMs);
    // A FLAC file with no length in it, as the ffmpeg command writes one to a pipe: the frames of
    // seconds of audio made by the lavfi source (e.g. "sine=sample_rate=44100"), repeated times times
    // (so a long file costs little to make). False when the command is missing or fails.
    static bool writeLengthlessFlac(const QString& path, const QString& source, double seconds, int times = 1,
                                    const QStringList& codecOptions = {});
    // The same sound as WavPack in a NUT file with no index: neither a length nor packets that carry
    // their durations. seconds and source as above.
    static bool writeUntimedNut(const QString& path, const QString& source, double seconds);

private:
    // What the ffmpeg command writes to its standard output with args; empty when it fails.
    static QByteArray ffmpegOutput(const QStringList& args);
};
