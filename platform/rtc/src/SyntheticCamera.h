#pragma once

#include "I420Image.h"

// The stand-in camera: a test pattern that moves from frame to frame, so that a frame that did not
// change is one that was not sent. Not thread-safe; one per engine thread.
class SyntheticCamera
{
public:
    static constexpr int kFramesPerSecond = 15;

    // The next frame at this size (any size from 1 x 1) carrying this rotation.
    I420Image nextFrame(int width, int height, int rotation);

    int framesMade() const { return m_frame; }
    void restart() { m_frame = 0; }

private:
    int m_frame = 0;
};
