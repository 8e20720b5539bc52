#pragma once

#include <QString>

#include <functional>
#include <memory>

// Reads an audio file with FFmpeg: its length, and its samples in playing order, so that a playout
// can advance through the real file as time passes. Not thread-safe: one thread uses it at a time
// (made and opened on one of the engine's file-opening threads, then handed to the engine's).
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
    // under MediaInputLimits: a local file in a self-contained format, nothing it names followed, and
    // judged by what opening it costs first (which takes seconds for a hostile file: never call this
    // on a thread that must answer). stopNow, when given, is asked every few tens of milliseconds while
    // the file is judged and between reads for as long as the reader lives; a true answer ends the open
    // (false) or the decoding (Step::Error) at once. A file whose container gives no length is read
    // through once to find it, from its packets' durations, or by decoding it when they have none, within
    // 2 s of this thread's processor time: past that, open fails.
    bool open(const QString& path, QString* error, const std::function<bool()>& stopNow = {});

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
    // The length of a file whose container does not give it, into m_durationMs, then back to the start.
    bool countLength(QString* why);

    struct Private;
    std::unique_ptr<Private> d;
    qint64 m_durationMs = 0;
};
