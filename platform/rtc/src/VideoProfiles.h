#pragma once

#include <QSize>

// Camera sizes of the video profiles.
class VideoProfiles
{
public:
    // The size of a known profile (turned upright when swapped), or an invalid size.
    static QSize size(int profile, bool swapWidthAndHeight);
};
