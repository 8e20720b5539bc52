#pragma once

#include <QImage>
#include <QWidget>

// Shows the local player's latest picture, stretched over the widget on a dark ground; repaints at most
// every 50 ms whatever the picture rate. Main thread only.
class KLVideoRender : public QWidget
{
    Q_OBJECT

public:
    explicit KLVideoRender(QWidget* parent = nullptr);
    ~KLVideoRender() override;

    QImage getFrame() const { return frame; }

public slots:
    void onFrame(QImage img);

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage frame;
    int timerId = 0;
};
