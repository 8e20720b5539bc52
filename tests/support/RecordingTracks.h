/*
 * Runs ffprobe on a recording, counting frames, and reads its JSON stream list into a
 * RecordingTracks; every field stays -1 when ffprobe fails or times out, or when no stream of that
 * kind appears.
 */
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

// What FFmpeg reads of a recording: each track's duration in seconds and the picture's frames; -1 for
// what it could not read.
struct RecordingTracks
{
    double videoS = -1;
    double audioS = -1;
    long long frames = -1;
};

inline RecordingTracks recordingTracksOf(const QString& path, int waitMs)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {"-v", "error", "-count_frames", "-show_streams", "-of", "json", QStringLiteral("file:") + path});
    RecordingTracks tracks;
    // A process still running after waitMs, or one that did not start or exited non-zero, leaves
    // all three fields at -1.
    if (!ffprobe.waitForFinished(waitMs) || ffprobe.exitCode() != 0)
        return tracks;
    const QJsonArray streams =
        QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object().value("streams").toArray();
    // With several streams of one codec type, the last one listed wins.
    for (const QJsonValue& value : streams) {
        const QJsonObject stream = value.toObject();
        // ffprobe gives the duration as a JSON string, so a missing or unreadable one becomes 0
        // here, not -1.
        const double durationS = stream.value("duration").toString().toDouble();
        if (stream.value("codec_type").toString() == QLatin1String("video")) {
            tracks.videoS = durationS;
            tracks.frames = stream.value("nb_read_frames").toString().toLongLong();
        } else if (stream.value("codec_type").toString() == QLatin1String("audio")) {
            tracks.audioS = durationS;
        }
    }
    return tracks;
}
