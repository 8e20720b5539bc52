#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The sample courseware packages of the seeded lessons, made below the files folder when missing:
//   "courseware/greetings.zip", "courseware/colours.zip", "courseware/animals.zip": each holds
//       "template.html" (four pages with animation steps, one with a video element, one with an audio
//       element), "plugins/index.json" (a video, an image and an animated-picture overlay, each on its
//       own page and step), the page media "data/pres/<id>.mp4" and ".mp3" (tones over test
//       patterns, made with the ffmpeg command) and the pictures "data/pic/<name>.png" and ".gif"
//       (drawn here);
//   "courseware/preview.html": the lesson preview page;
//   "recordings/sample-recording.mp4": the Greetings video, as a class recording.
// A package carries no player: its page names the presentation runtime's files ("presentation.js",
// "presentation.css"), which the program copies over every package it prepares from its own "html"
// folder (core/html in the sources). To play one alone, unpack it and copy core/html into it.
// Nothing is taken from elsewhere: media are generated, pictures drawn, pages written here.
class CoursewarePackage
{
public:
    // What a lesson's package holds, for the suites that play or inspect it.
    struct Sample
    {
        QString title;         // "Greetings"
        QString relativePath;  // below the files folder: "courseware/greetings.zip"
        QVector<int> lastStep; // per page, from page 1: the page's last animation step
        QString videoId;       // the video element, "data/pres/<videoId>.mp4"
        int videoPage = 0;
        QString audioId; // the audio element, "data/pres/<audioId>.mp3"
        int audioPage = 0;
    };

    // Makes every missing file; false with a reason when one cannot be made (no ffmpeg, no space).
    static bool ensure(const QString& filesDir, QString* error);

    static QVector<Sample> samples();
    // The first sample's package (Greetings).
    static QString packagePath();
    // The entries of a sample's package, in the order written.
    static QStringList entryNames(const Sample& sample);
    static QStringList entryNames() { return entryNames(samples().first()); }
};
