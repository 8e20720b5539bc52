/*
 * Exports libyuv's I420-to-ARGB conversion: every argument passes straight through and libyuv's
 * result is returned unchanged.
 */
#include "HYI420ToARGB.h"

#include <libyuv.h>

int I420ToARGB(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u, const uint8_t* src_v,
               int src_stride_v, uint8_t* dst_argb, int dst_stride_argb, int width, int height)
{
    return libyuv::I420ToARGB(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_argb, dst_stride_argb,
                              width, height);
}
