/*
 * Releases a frame's planes: back to its pool when each has a recorded size, otherwise to free.
 */
#include "HYLiveVideoFrame.h"

#include "HYFramePool.h"

#include <cstdlib>

HYLiveVideoFrame::~HYLiveVideoFrame()
{
    const bool pooled = pool && planeBytes.size() == planes.size();
    for (int i = 0; i < planes.size(); ++i) {
        if (pooled)
            pool->give(planes.at(i), planeBytes.at(i));
        else
            std::free(planes.at(i));
    }
}
