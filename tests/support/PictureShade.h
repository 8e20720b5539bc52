#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

// What a playback suite's test pictures show where it looks: the recordings made at test time are one
// flat colour a frame (green, then red), and a view without frames stays black.
enum class Shade
{
    Black,
    Green,
    Red,
    Other
};

inline Shade shadeOf(const QColor& c)
{
    if (c.red() < 40 && c.green() < 40 && c.blue() < 40)
        return Shade::Black;
    if (c.green() > 180 && c.red() < 80 && c.blue() < 80)
        return Shade::Green;
    if (c.red() > 180 && c.green() < 80 && c.blue() < 80)
        return Shade::Red;
    return Shade::Other;
}

// The shade at the centre of what widget paints now.
inline Shade centreShade(QWidget* widget)
{
    const QImage shot = widget->grab().toImage();
    return shadeOf(shot.pixelColor(shot.width() / 2, shot.height() / 2));
}
