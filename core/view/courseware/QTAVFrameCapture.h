#pragma once

#include <QString>
#include <QThread>

class QImage;

// Decodes the first picture of one video and saves it as an image (PNG) on a thread of its own.
//
// Created on the main thread by QTAVFrameManager for one video; both paths are set before start()
// and not touched afterwards. The object deletes itself (deleteLater) once the thread has finished.
class QTAVFrameCapture : public QThread
{
    Q_OBJECT

public:
    explicit QTAVFrameCapture(QObject* parent = nullptr);

    void setPath(const QString& path);         // the video to decode
    void setSavePath(const QString& savePath); // where the picture goes; its suffix names the image format

    QString path() const { return m_path; }
    QString savePath() const { return m_savePath; }

signals:
    // Emitted from the worker thread once the picture lies complete at savePath.
    void onQImageCaptured(QString path, QString savePath);
    // Emitted from the worker thread as the last thing run() does, with or without a picture.
    void onCaptureFinished();

protected:
    void run() override;

private:
    bool capture() const;
    bool save(const QImage& image) const;

    QString m_path;
    QString m_savePath;
};
