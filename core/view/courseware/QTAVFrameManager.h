#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTAVFrameCapture;

// The poster frames of courseware videos: the path of a video in, the path of a PNG of its first
// picture out, saved beside the video. Answers are cached for the whole run and a PNG already lying
// beside a video is reused; videos are decoded one at a time on a QTAVFrameCapture thread.
//
// Main thread only. Process-wide through instance().
class QTAVFrameManager : public QObject
{
    Q_OBJECT

public:
    // Created at first use (which also sets FFmpeg up and silences its logging), kept until the
    // process ends.
    static QTAVFrameManager* instance();

    ~QTAVFrameManager() override;

    // Asks for the poster of one video. The answer is onCaptureFrame: from inside this call when the
    // answer is known already, otherwise later. A video that yields no poster gets no answer.
    void captureFrame(const QString& path);

    // Forgets the cached answers; PNG files, waiting requests and a running capture stay.
    void clear();

    // Where the poster of a video goes: its folder (absolute) + "/" + its name up to the first dot + ".png".
    // Posters stored by earlier runs rely on this name, so videos named alike share one poster.
    static QString posterPath(const QString& videoPath);

signals:
    // The poster of the video `path` is the file `savePath`.
    void onCaptureFrame(QString path, QString savePath);

public slots:
    void onQImageCaptured(QString path, QString savePath);

private:
    QTAVFrameManager();

    void startCapture();
    void onCaptureEnded(quint64 serial);

    QMap<QString, QString> frames;             // video path as the caller passed it -> PNG path
    QList<QString> queue;                      // videos waiting, oldest first; a path may stand more than once
    QTAVFrameCapture* capture = nullptr;       // the capture running, null when none
    quint64 captureSerial = 0;                 // numbers the captures, so a late end report cannot end a newer one
    QList<QPointer<QTAVFrameCapture>> threads; // captures not yet deleted, reaped at process end
};
