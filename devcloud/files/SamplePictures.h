#pragma once

#include <QString>

// The pictures the seeded school shows: lesson posters ("pictures/poster-<n>.png", 340 x 255, one for
// each seeded lesson number 1 to posterCount) and avatars ("pictures/avatar-teacher-<n>.png",
// "pictures/avatar-student-<n>.png", 120 x 120), drawn here as colour patterns. Written below the files
// folder when missing, so a folder made by an older devcloud gets the ones it lacks.
class SamplePictures
{
public:
    static constexpr int posterCount = 12;
    // The poster of lesson number (1 to posterCount), relative to the files folder.
    static QString posterPath(int number);

    static bool ensure(const QString& filesDir, QString* error);
};
