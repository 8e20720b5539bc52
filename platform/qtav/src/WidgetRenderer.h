#pragma once

#include "QtAV/VideoRenderer.h"

#include <QImage>
#include <QWidget>

class FrameSurface;

// The widget kind of renderer: paints the latest frame itself, scaled to fit with its proportions kept, on
// black. The frame it shows stays until the player clears it, so a file's last picture can outlive the
// file.
class WidgetRenderer : public QWidget, public QtAV::VideoRenderer
{
    Q_OBJECT

public:
    WidgetRenderer();
    ~WidgetRenderer() override;

    QWidget* widget() override { return this; }
    // The frame painted now; null while black.
    QImage currentFrame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QAbstractVideoSurface* videoSurface() override;
    void clearDisplay() override;
    void settleDisplay() override;

    FrameSurface* m_surface;
};
