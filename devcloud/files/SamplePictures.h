#pragma once

#include <QString>

// The pictures the seeded school shows: lesson posters ("pictures/poster-<n>.png", 340 x 255) and
// avatars ("pictures/avatar-teacher-<n>.png", "pictures/avatar-student-<n>.png", 120 x 120), drawn
// here as colour patterns. Written below the files folder when missing.
class SamplePictures
{
public:
    static bool ensure(const QString& filesDir, QString* error);
};
