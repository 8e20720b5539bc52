#pragma once

#include <QAbstractVideoBuffer>
#include <QList>
#include <QVideoFrame>

// Pixel formats the stand-in's surfaces accept: those QVideoFrame::image() converts. RGB comes first so
// the pipeline converts for us when it can. Only memory frames: a surface cannot map a texture handle.
inline QList<QVideoFrame::PixelFormat> imageFrameFormats(QAbstractVideoBuffer::HandleType type)
{
    if (type != QAbstractVideoBuffer::NoHandle)
        return {};
    return {QVideoFrame::Format_RGB32,  QVideoFrame::Format_ARGB32,  QVideoFrame::Format_ARGB32_Premultiplied,
            QVideoFrame::Format_BGR32,  QVideoFrame::Format_BGRA32,  QVideoFrame::Format_RGB24,
            QVideoFrame::Format_RGB565, QVideoFrame::Format_YUV420P, QVideoFrame::Format_YV12,
            QVideoFrame::Format_NV12,   QVideoFrame::Format_NV21,    QVideoFrame::Format_UYVY,
            QVideoFrame::Format_YUYV};
}
