#pragma once

#include <QString>
#include <QStringList>

// The sample courseware package of the seeded lessons, made below the files folder when missing:
//   "courseware/sample-lesson.zip": "template.html" at its top (a three-page presentation with the
//       script object Presentation and the web-channel reports a courseware player makes),
//       "plugins/index.json" (one video overlay) and "data/pres/intro.mp4" (a 3 s test pattern with
//       a tone, H.264 and AAC, made with the ffmpeg command);
//   "courseware/preview.html": the lesson preview page;
//   "recordings/sample-recording.mp4": the same video, as a class recording.
// Nothing is taken from elsewhere: the video is generated, the pages are written here.
class CoursewarePackage
{
public:
    static bool ensure(const QString& filesDir, QString* error);

    static QString packagePath() { return QStringLiteral("courseware/sample-lesson.zip"); }
    // The entries of the package, in the order written.
    static QStringList entryNames();
};
