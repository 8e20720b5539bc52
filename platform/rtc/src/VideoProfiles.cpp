#include "VideoProfiles.h"

QSize VideoProfiles::size(int profile, bool swapWidthAndHeight)
{
    QSize size;
    // The stand-in camera's size for each profile number the media library sets.
    switch (profile) {
    case 20: size = QSize(320, 180); break;
    case 30: size = QSize(320, 240); break;
    case 40: size = QSize(640, 360); break;
    case 50: size = QSize(640, 480); break;
    case 60: size = QSize(1280, 720); break;
    default: return QSize();
    }
    return swapWidthAndHeight ? size.transposed() : size;
}
