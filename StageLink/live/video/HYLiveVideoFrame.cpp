#include "HYLiveVideoFrame.h"

#include <cstdlib>

HYLiveVideoFrame::~HYLiveVideoFrame()
{
    for (unsigned char* plane : planes)
        std::free(plane);
}
