#pragma once

#include "../mediasupport/MediaFixtures.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Media for the local player's suites, made with the ffmpeg command at test time: a solid colour picture
// stream and a tone, in the codec, pixel format, container and rates a case asks for.
struct ClipRecipe
{
    QString videoCodec = QStringLiteral("libx264"); // empty: no pictures
    QString pixelFormat = QStringLiteral("yuv420p");
    QString rate = QStringLiteral("25");
    QString size = QStringLiteral("320x240");
    QString colour = QStringLiteral("0xC83232");
    QString audioCodec = QStringLiteral("aac"); // empty: no sound
    int sampleRate = 48000;
    int channels = 1;
    double seconds = 1.0;
    QString container; // an FFmpeg muxer name; empty: the one the file name suggests
};

// Writes the clip to path (its container follows the file name); true when ffmpeg ended well.
inline bool makeClip(const QString& path, const ClipRecipe& recipe)
{
    QStringList args;
    const QString duration = QString::number(recipe.seconds);
    if (!recipe.videoCodec.isEmpty())
        args << "-f"
             << "lavfi"
             << "-i"
             << QStringLiteral("color=c=%1:s=%2:r=%3:d=%4,format=%5")
                    .arg(recipe.colour, recipe.size, recipe.rate, duration, recipe.pixelFormat);
    if (!recipe.audioCodec.isEmpty())
        args << "-f"
             << "lavfi"
             << "-i"
             << QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2").arg(recipe.sampleRate).arg(duration);
    if (!recipe.videoCodec.isEmpty())
        args << "-c:v" << recipe.videoCodec << "-pix_fmt" << recipe.pixelFormat;
    if (!recipe.audioCodec.isEmpty())
        args << "-c:a" << recipe.audioCodec << "-ac" << QString::number(recipe.channels) << "-ar"
             << QString::number(recipe.sampleRate);
    if (!recipe.container.isEmpty())
        args << "-f" << recipe.container;
    args << path;
    return runFfmpeg(args);
}

// Keeps the first bytes of a file and drops the rest.
inline bool truncateFile(const QString& path, double keep)
{
    QByteArray bytes = readFile(path);
    if (bytes.isEmpty())
        return false;
    bytes.truncate(static_cast<int>(bytes.size() * keep));
    return writeFile(path, bytes);
}

// A folder below root whose path is longer than 600 bytes in UTF-8, with non-ASCII names on the way.
inline QString longFolder(const QString& root)
{
    QString path = root;
    const QString segment = QString::fromUtf8("课件视频-") + QString(40, QLatin1Char('x'));
    while (path.toUtf8().size() < 600)
        path += QLatin1Char('/') + segment;
    QDir().mkpath(path);
    return path;
}

inline bool near(int a, int b, int tolerance)
{
    return qAbs(a - b) <= tolerance;
}

// A package's video below root ("package/data/pres/lesson.mp4") that is really a list of that kind (see
// addDisguisedListRows) naming an MPEG-TS clip made here; its path, empty on failure.
inline QString makeDisguisedVideo(const QString& root, const QString& list)
{
    ClipRecipe recipe;
    recipe.container = QStringLiteral("mpegts");
    const QString clip = root + QStringLiteral("/private-clip.ts");
    if (!QFileInfo::exists(clip) && !makeClip(clip, recipe))
        return QString();
    const QString video = root + QStringLiteral("/package/data/pres/lesson.mp4");
    QDir().mkpath(QFileInfo(video).absolutePath());
    return writeDisguisedList(video, list, clip, root + QStringLiteral("/outside")).isEmpty() ? QString() : video;
}
