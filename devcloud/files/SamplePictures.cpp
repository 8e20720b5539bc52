/*
 * Draws sample PNG pictures below the files folder: posterCount posters at posterPath, two round
 * teacher avatars and three round student avatars. Each picture is the same banded pattern in its
 * own hue. Existing files are kept, so ensure only fills in what is missing, and every file is
 * written through NamedFileWriter.
 */
#include "SamplePictures.h"
#include "NamedFileWriter.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cmath>

namespace {

// A diagonal band pattern in one hue, different enough per picture to tell them apart.
QImage pattern(int width, int height, int hue, bool round)
{
    QImage image(width, height, QImage::Format_ARGB32);
    const double radius = std::min(width, height) / 2.0;
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Diagonal bands 24 pixels wide alternate saturation between 90 and 140. Brightness
            // rises along x+y from 160 to just under 230.
            const int band = ((x + y) / 24) % 2;
            const int value = 160 + (70 * (x + y)) / (width + height);
            QColor colour = QColor::fromHsv(hue, band ? 140 : 90, std::min(value, 255));
            // For round pictures, every pixel whose centre lies outside the inscribed circle is
            // made transparent.
            if (round && std::hypot(x + 0.5 - width / 2.0, y + 0.5 - height / 2.0) > radius)
                colour = Qt::transparent;
            line[x] = colour.rgba();
        }
    }
    return image;
}

bool write(const QString& path, const QImage& image)
{
    // An existing file counts as done and is never redrawn.
    if (QFileInfo::exists(path))
        return true;
    QByteArray png;
    QBuffer buffer(&png);
    return buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG") &&
           NamedFileWriter::replace(path, png, NamedFileWriter::Access::Readable);
}

} // namespace

QString SamplePictures::posterPath(int number)
{
    return QStringLiteral("pictures/poster-%1.png").arg(number);
}

bool SamplePictures::ensure(const QString& filesDir, QString* error)
{
    const QDir dir(QDir(filesDir).filePath(QStringLiteral("pictures")));
    if (!QDir().mkpath(dir.path())) {
        *error = QStringLiteral("cannot create %1").arg(dir.path());
        return false;
    }
    const QDir files(filesDir);
    // Each write comes before "&& ok", so every file is still attempted after one fails.
    bool ok = true;
    for (int n = 1; n <= posterCount; ++n)
        ok = write(files.filePath(posterPath(n)), pattern(340, 255, (n * 67) % 360, false)) && ok;
    for (int n = 1; n <= 2; ++n)
        ok =
            write(dir.filePath(QStringLiteral("avatar-teacher-%1.png").arg(n)), pattern(120, 120, 20 + 40 * n, true)) &&
            ok;
    for (int n = 1; n <= 3; ++n)
        ok = write(dir.filePath(QStringLiteral("avatar-student-%1.png").arg(n)),
                   pattern(120, 120, 180 + 50 * n, true)) &&
             ok;
    if (!ok)
        *error = QStringLiteral("cannot write the sample pictures into %1").arg(dir.path());
    return ok;
}
