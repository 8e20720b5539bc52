#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class KLAudioTransThread;

// A queue of videos whose sound tracks are extracted one at a time by KLAudioTransThread. A video stays
// queued while its worker runs and leaves the queue with the worker's result. Main thread only.
class KLAudioTransManager : public QObject
{
    Q_OBJECT

public:
    explicit KLAudioTransManager(QObject* parent = nullptr);
    // Cancels a running worker and waits for it.
    ~KLAudioTransManager() override;

    // Queues videoPath unless it is queued already.
    void append(const QString& videoPath);
    int transQueueSize() const { return queue.size(); }
    void start();
    void transAudio();
    // Stops the running worker without a report; the queue stays as it is.
    void cancel();
    bool isWorking() const { return !current.isNull(); }

signals:
    void onTransSize(QString audioPath, qlonglong size);
    void onTransingVideo(QString videoPath, QString audioPath);
    void onTransFailed(QString videoPath, QString audioPath);
    void onTransComplete(QString videoPath, QString audioPath);

public slots:
    void onTransCancel();
    void onTransVideoComplete(QString videoPath, QString audioPath);
    void onTransVideoFailed(QString videoPath, QString audioPath);

private:
    void disconnectWorker(KLAudioTransThread* worker);

    QVector<QString> queue;
    QPointer<KLAudioTransThread> current;
};
