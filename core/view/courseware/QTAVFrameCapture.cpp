#include "QTAVFrameCapture.h"

#include "KLMediaInput.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace {

struct InputCloser
{
    void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct DecoderFreer
{
    void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct PacketFreer
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerFreer
{
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using DecoderPtr = std::unique_ptr<AVCodecContext, DecoderFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

bool isYuv(AVPixelFormat format)
{
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor && !(descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) &&
           descriptor->nb_components >= 3;
}

// The decoder tags frames with their matrix and range; swscale assumes BT.601 limited range unless told.
void applyColorDetails(SwsContext* scaler, const AVFrame& frame)
{
    if (!isYuv(AVPixelFormat(frame.format))) {
        return;
    }
    int* inverseTable = nullptr;
    int* table = nullptr;
    int sourceRange = 0;
    int destinationRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(scaler, &inverseTable, &sourceRange, &table, &destinationRange, &brightness, &contrast,
                                 &saturation) < 0) {
        return;
    }
    const int* coefficients = inverseTable;
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: coefficients = sws_getCoefficients(frame.colorspace); break;
    default: // untagged or a matrix swscale does not know: BT.601
        break;
    }
    if (frame.color_range == AVCOL_RANGE_JPEG) {
        sourceRange = 1;
    } else if (frame.color_range == AVCOL_RANGE_MPEG) {
        sourceRange = 0;
    }
    sws_setColorspaceDetails(scaler, coefficients, sourceRange, table, destinationRange, brightness, contrast,
                             saturation);
}

// Any pixel format the decoder hands out (planar or semi-planar YUV of any depth, packed RGB, palette)
// goes through swscale into 32-bit ARGB.
QImage toImage(const AVFrame& frame)
{
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 0 || height <= 0) {
        return {};
    }
    ScalerPtr scaler(sws_getContext(width, height, AVPixelFormat(frame.format), width, height, AV_PIX_FMT_RGB32,
                                    SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!scaler) {
        return {};
    }
    applyColorDetails(scaler.get(), frame);
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull()) {
        return {};
    }
    uint8_t* destination[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, height, destination, destinationStride) != height) {
        return {};
    }
    return image;
}

} // namespace

QTAVFrameCapture::QTAVFrameCapture(QObject* parent) : QThread(parent)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void QTAVFrameCapture::setPath(const QString& path)
{
    m_path = path;
}

void QTAVFrameCapture::setSavePath(const QString& savePath)
{
    m_savePath = savePath;
}

void QTAVFrameCapture::run()
{
    if (capture()) {
        emit onQImageCaptured(m_path, m_savePath);
    }
    emit onCaptureFinished();
}

bool QTAVFrameCapture::capture() const
{
    // The path goes as a whole: no fixed buffer, so folders nested deep still open. A package's video is
    // read only as a local, self-contained file: a playlist posing as one gives no poster.
    AVFormatContext* opened = nullptr;
    if (KLMediaInput::open(&opened, m_path) != 0) {
        return false;
    }
    const InputPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        return false;
    }

    // The last video stream gives the poster; only its packets reach the decoder.
    int videoIndex = -1;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoIndex = int(i);
        }
    }
    if (videoIndex < 0) {
        return false;
    }
    const AVStream* stream = input->streams[videoIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        return false;
    }
    const DecoderPtr decoder(avcodec_alloc_context3(nullptr));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
        return false;
    }
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) != 0) {
        return false;
    }

    const PacketPtr packet(av_packet_alloc());
    const FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        return false;
    }
    bool draining = false;
    while (!isInterruptionRequested()) {
        if (!draining) {
            if (av_read_frame(input.get(), packet.get()) < 0) {
                // End of the file: a decoder that holds pictures back gives them up now.
                draining = true;
                avcodec_send_packet(decoder.get(), nullptr);
            } else if (packet->stream_index != videoIndex) {
                av_packet_unref(packet.get());
                continue;
            } else {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    continue;
                }
            }
        }
        if (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            const QImage image = toImage(*frame);
            av_frame_unref(frame.get());
            return !image.isNull() && save(image);
        }
        if (draining) {
            return false;
        }
    }
    return false;
}

bool QTAVFrameCapture::save(const QImage& image) const
{
    QByteArray format = QFileInfo(m_savePath).suffix().toLower().toLatin1();
    if (format.isEmpty()) {
        format = "png";
    }
    // Written aside and renamed into place: the poster file is either complete or absent, so a save
    // that fails leaves nothing a later request would take for a poster.
    QSaveFile file(m_savePath);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QImageWriter writer(&file, format);
    if (!writer.write(image)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
