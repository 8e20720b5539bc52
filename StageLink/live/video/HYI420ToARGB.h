#pragma once

#include "StageLinkExport.h"

#include <cstdint>

// libyuv's I420 to ARGB conversion, for programs that convert pictures of their own the way the
// media library does. Planes Y, U, V with their strides in bytes; the chroma planes hold
// (height + 1) / 2 rows of (width + 1) / 2 samples. dst_argb receives height rows of width
// 0xAARRGGBB words (QImage::Format_ARGB32), dst_stride_argb bytes apart. 0 on success, -1 for
// invalid arguments. Any thread.
STAGELINK_EXPORT int I420ToARGB(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                                const uint8_t* src_v, int src_stride_v, uint8_t* dst_argb, int dst_stride_argb,
                                int width, int height);
