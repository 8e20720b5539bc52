#pragma once

#include <QString>

#include <memory>

// Reads an audio file with FFmpeg: its length, and its samples in playing order, so that a playout
// can advance through the real file as time passes. Not thread-safe: one thread uses it at a time
// (made on the caller's thread, then handed to the engine's).
class AudioFileReader
{
public:
    enum class Step
    {
        Decoded,
        End,
        Error
    };

    AudioFileReader();
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // False (and *error says why) when the file cannot be opened or holds no decodable audio. Opened
    // under MediaInputLimits: a local file in a self-contained format, nothing it names followed.
    bool open(const QString& path, QString* error);

    // Length of the audio in milliseconds.
    qint64 durationMs() const { return m_durationMs; }
    // How much audio has been decoded so far, in milliseconds from the start.
    qint64 decodedMs() const;

    // Decodes until at least untilMs of audio have been decoded (or the file ends). *peak receives
    // the loudest sample of what was decoded in this call, 0..255 (0 when nothing was).
    Step decodeUntil(qint64 untilMs, int* peak);

    // Back to the start of the file for another cycle.
    bool rewind();

private:
    struct Private;
    std::unique_ptr<Private> d;
    qint64 m_durationMs = 0;
};
