/*
 * Makes devcloud's sample courseware under a files folder: three zip packages, a recording and a
 * page to read before the lesson. The packages are fixed definitions in one static list, which
 * samples, packagePath and entryNames read too. ensure writes only what is missing. For each
 * missing package it draws the picture and animation frames with the shader functions into a
 * temporary work folder and runs ffmpeg side by side for the videos, audio and animated GIF. It
 * then zips a generated page, an overlay list and those media into the package and renames it into
 * place. The first package's page video is also copied out as the recording.
 */
#include "CoursewarePackage.h"

#include "NamedFileWriter.h"
#include "ZipWriter.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Relative to the files folder, like kPreview; ensure fills it with a copy of the first package's
// page video.
const QString kRecording = QStringLiteral("recordings/sample-recording.mp4");
const QString kPreview = QStringLiteral("courseware/preview.html");
constexpr double kPi = 3.14159265358979323846;

// One overlay of plugins/index.json: geometry in 1/10000 of the page view.
struct Overlay
{
    // page and frame go on the page entry of plugins/index.json; x, y, w, h and type go on the
    // overlay inside it (overlaysOf).
    int page;
    int frame;
    int x, y, w, h;
    int type; // 0 video, 1 image, 2 animated picture
};

// Pixels of a drawn picture: colour at (u, v), both from -1 to 1 across the picture; frame counts
// the frames of an animated picture.
using Shader = std::function<QColor(double u, double v, int frame)>;

// One sample package: sample is what samples() hands out, the rest is what ensure needs to make
// its files. Each id names both a zip entry and the file of that name in the package's work
// folder.
struct PackageDef
{
    CoursewarePackage::Sample sample;
    QString body;                       // the pages, inside the presentation element
    // videoTone sounds in the page video, clipTone in the overlay video and audioTone in the page
    // audio (mediaArguments).
    int videoTone, clipTone, audioTone; // Hz
    QString clipId;                     // the overlay video: data/pres/<clipId>.mp4
    QString pictureId;                  // the overlay image: data/pic/<pictureId>.png
    QString animationId;                // the overlay animated picture: data/pic/<animationId>.gif
    Overlay clip, picture, animation;
    // drawPicture is drawn once at 240 x 240 with frame 0; drawAnimation is drawn at 120 x 120 for
    // each of the kAnimationFrames frames.
    Shader drawPicture, drawAnimation;
};

// Entry names are relative to the package root and also to its work folder, so a file ffmpeg or
// savePicture makes there is added to the zip under the same name.
QString videoEntry(const QString& id)
{
    return QStringLiteral("data/pres/%1.mp4").arg(id);
}
QString audioEntry(const QString& id)
{
    return QStringLiteral("data/pres/%1.mp3").arg(id);
}
QString pictureEntry(const QString& id)
{
    return QStringLiteral("data/pic/%1.png").arg(id);
}
QString animationEntry(const QString& id)
{
    return QStringLiteral("data/pic/%1.gif").arg(id);
}

// A point on the edge counts as inside.
bool inCircle(double u, double v, double cu, double cv, double r)
{
    return std::hypot(u - cu, v - cv) <= r;
}

// Inside when the three edge cross products never have both signs, so either winding order works
// and a point on an edge (a zero) counts as inside. For (0,0), (1,0), (0,1) and the point (0.2,
// 0.2): d1 = 0.2, d2 = 0.6, d3 = 0.2, all positive, so inside.
bool inTriangle(double u, double v, double au, double av, double bu, double bv, double cu, double cv)
{
    const auto side = [u, v](double pu, double pv, double qu, double qv) {
        return (qu - pu) * (v - pv) - (qv - pv) * (u - pu);
    };
    const double d1 = side(au, av, bu, bv), d2 = side(bu, bv, cu, cv), d3 = side(cu, cv, au, av);
    return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

// A smiling face.
QColor face(double u, double v, int)
{
    const QColor ink(70, 50, 40);
    // v grows downwards, as image rows do in draw. Order matters: the ring between 0.85 and 0.92
    // is the outline, then the eyes above the centre, then the smile.
    if (!inCircle(u, v, 0, 0, 0.92))
        return Qt::transparent;
    if (!inCircle(u, v, 0, 0, 0.85))
        return ink;
    if (inCircle(u, v, -0.33, -0.25, 0.12) || inCircle(u, v, 0.33, -0.25, 0.12))
        return ink;
    // The smile is the ring 0.45 to 0.56 from (0, 0.02), kept only below v = 0.18 so just its
    // lower arc shows.
    const double smile = std::hypot(u, v - 0.02);
    if (v > 0.18 && smile > 0.45 && smile < 0.56)
        return ink;
    return QColor::fromHsv(48, 200, 250);
}

// A rainbow over a white cloud line.
QColor rainbow(double u, double v, int)
{
    // Bands of 0.1 around (0, 0.55), kept only above that line. Band 0 at the outer edge has hue 0
    // and each band inwards adds 50: r = 0.75 gives band 2, hue 100.
    const double r = std::hypot(u, v - 0.55);
    if (v <= 0.55 && r >= 0.4 && r < 1.0) {
        const int band = static_cast<int>((1.0 - r) / 0.1);
        return QColor::fromHsv((band * 50) % 360, 200, 240);
    }
    // The clouds sit just below the arc's ends and are drawn over nothing else, since the arc test
    // came first.
    if (inCircle(u, v, -0.6, 0.62, 0.22) || inCircle(u, v, 0.6, 0.62, 0.22))
        return QColor(240, 240, 248);
    return Qt::transparent;
}

// A cat's face.
QColor cat(double u, double v, int)
{
    const QColor fur = QColor::fromHsv(28, 170, 235);
    const QColor ink(60, 45, 40);
    // Tested first so the eyes, green with a dark pupil, lie over the head; the nose triangle
    // comes next for the same reason.
    if (inCircle(u, v, -0.28, 0.08, 0.12) || inCircle(u, v, 0.28, 0.08, 0.12))
        return inCircle(u, v, -0.28, 0.08, 0.05) || inCircle(u, v, 0.28, 0.08, 0.05) ? ink : QColor(90, 180, 80);
    if (inTriangle(u, v, -0.08, 0.3, 0.08, 0.3, 0, 0.4))
        return QColor(230, 120, 140);
    if (inCircle(u, v, 0, 0.2, 0.68))
        return fur;
    // Ears are tested after the head, so the head circle covers their lower parts.
    if (inTriangle(u, v, -0.68, 0.0, -0.55, -0.9, -0.15, -0.45) || inTriangle(u, v, 0.68, 0.0, 0.55, -0.9, 0.15, -0.45))
        return fur.darker(115);
    return Qt::transparent;
}

// Shared by the shaders' phase and by ensure's frame count; at the 8 frames a second
// animationArguments gives, one loop lasts a second.
constexpr int kAnimationFrames = 8;

// A five-petalled flower that turns and pulses.
QColor flower(double u, double v, int frame)
{
    // phase goes once round over the loop. The petals turn by phase / 5, one petal's spacing, so
    // cos(5 * angle) comes back to where it began and the GIF loops without a jump.
    const double phase = 2 * kPi * frame / kAnimationFrames;
    const double angle = std::atan2(v, u) + phase / 5;
    // Petal reach runs from 0.2 to 0.9, scaled by a pulse between 0.75 and 0.95.
    const double reach = (0.55 + 0.35 * std::cos(5 * angle)) * (0.85 + 0.1 * std::sin(phase));
    return std::hypot(u, v) <= reach ? QColor::fromHsv(45, 220, 250) : QColor(Qt::transparent);
}

// A colour wheel that turns.
QColor wheel(double u, double v, int frame)
{
    if (!inCircle(u, v, 0, 0, 0.9))
        return Qt::transparent;
    // Each frame turns the wheel by 45 degrees.
    const double degrees = std::atan2(v, u) * 180 / kPi + 360.0 * frame / kAnimationFrames;
    // Snaps to 60-degree sectors; adding 360 before the last % keeps negative angles in range. For
    // -30 degrees: floor(-0.5) = -1, -60 % 360 = -60, plus 360 gives hue 300.
    const int hue = (static_cast<int>(std::floor(degrees / 60)) * 60 % 360 + 360) % 360;
    return inCircle(u, v, 0, 0, 0.2) ? QColor(Qt::white) : QColor::fromHsv(hue, 210, 240);
}

// A frog that hops.
QColor frog(double u, double v, int frame)
{
    // lift is 0 at frame 0 and 0.45 at frame 4, then falls again. A smaller v is higher, so the
    // body's centre cv rises with it.
    const double lift = 0.45 * std::fabs(std::sin(kPi * frame / kAnimationFrames));
    const double cv = 0.35 - lift;
    const QColor skin = QColor::fromHsv(110, 190, 200);
    // Pupils are tested before the whites of the eyes, so they show inside them.
    if (inCircle(u, v, -0.25, cv - 0.38, 0.07) || inCircle(u, v, 0.25, cv - 0.38, 0.07))
        return QColor(30, 30, 30);
    if (inCircle(u, v, -0.25, cv - 0.38, 0.16) || inCircle(u, v, 0.25, cv - 0.38, 0.16))
        return Qt::white;
    if (std::hypot(u / 0.6, (v - cv) / 0.42) <= 1.0)
        return skin;
    // The shadow stays at v = 0.88 and narrows from 0.5 to 0.32 as the frog rises.
    if (std::hypot(u / (0.5 - lift * 0.4), (v - 0.88) / 0.05) <= 1.0)
        return QColor(0, 0, 0, 60);
    return Qt::transparent;
}

// Draws with 2 x 2 samples per pixel, so edges are smooth.
QImage draw(int width, int height, const Shader& shader, int frame)
{
    // Not premultiplied: each pixel's colour is the average of its samples weighted by their
    // alpha, so transparent samples do not darken an edge, and its alpha is the mean of the four.
    // Two opaque red samples and two transparent ones give r = 2 * 255 * 255 / 510 = 255 and alpha
    // 510 / 4 = 127.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            int r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < 2; ++sy) {
                for (int sx = 0; sx < 2; ++sx) {
                    // Samples sit at a quarter and three quarters of each pixel, mapped to -1..1:
                    // for width 240, x = 0 and sx = 0 give u = 2 * 0.25 / 240 - 1, about -0.998.
                    const double u = 2.0 * (x + 0.25 + 0.5 * sx) / width - 1.0;
                    const double v = 2.0 * (y + 0.25 + 0.5 * sy) / height - 1.0;
                    const QColor c = shader(u, v, frame);
                    r += c.red() * c.alpha();
                    g += c.green() * c.alpha();
                    b += c.blue() * c.alpha();
                    a += c.alpha();
                }
            }
            // a == 0 means all four samples were transparent, which also keeps the divisions from
            // being by zero.
            line[x] = a == 0 ? qRgba(0, 0, 0, 0) : qRgba(r / a, g / a, b / a, a / 4);
        }
    }
    return image;
}

// Page markup shared by the packages: a heading, text boxes, media. Boxes are placed in percent of the
// view, the frame the overlays of plugins/index.json use too.
const char kGreetingsBody[] = R"HTML(
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Hello!</h1>
    <p class="box" style="left:8%;top:35%" data-step="1">How are you?</p>
    <p class="box" style="left:8%;top:50%" data-step="2" data-effect="fly-left">I am fine, thank you.</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Watch and say</h1>
    <video id="greetings-video" class="box" style="left:8%;top:30%;width:45%;height:50%"
           src="data/pres/greetings-video.mp4" controls preload="metadata"></video>
    <p class="box" style="left:58%;top:40%;width:36%" data-step="1">Say hello to your friend.</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Sing along</h1>
    <audio id="greetings-song" class="box" style="left:8%;top:28%;width:10%;height:13%"
           src="data/pres/greetings-song.mp3" controls preload="metadata"></audio>
    <p class="box" style="left:8%;top:50%" data-step="1">Hello, hello!</p>
    <p class="box" style="left:8%;top:62%" data-step="2" data-effect="fly-up">How are you today?</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Goodbye!</h1>
    <p class="box" style="left:8%;top:40%" data-step="1" data-effect="zoom">See you next time.</p>
  </section>
)HTML";

const char kColoursBody[] = R"HTML(
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Colours</h1>
    <div class="box" style="left:8%;top:35%;width:22%;height:30%;background:#d9463b" data-step="1"></div>
    <p class="box" style="left:8%;top:68%" data-step="1">red</p>
    <div class="box" style="left:38%;top:35%;width:22%;height:30%;background:#3b6fd9" data-step="2"></div>
    <p class="box" style="left:38%;top:68%" data-step="2">blue</p>
    <div class="box" style="left:68%;top:35%;width:22%;height:30%;background:#e8c630" data-step="3"
         data-effect="zoom"></div>
    <p class="box" style="left:68%;top:68%" data-step="3">yellow</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">A colour film</h1>
    <video id="colours-video" class="box" style="left:8%;top:30%;width:45%;height:50%"
           src="data/pres/colours-video.mp4" controls preload="metadata"></video>
    <p class="box" style="left:58%;top:40%;width:36%" data-step="1">Which colours did you see?</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">The colour song</h1>
    <audio id="colours-song" class="box" style="left:8%;top:28%;width:10%;height:13%"
           src="data/pres/colours-song.mp3" controls preload="metadata"></audio>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Mix them!</h1>
    <p class="box" style="left:8%;top:35%" data-step="1">red + yellow = orange</p>
    <p class="box" style="left:8%;top:50%" data-step="2" data-effect="fly-left">blue + yellow = green</p>
  </section>
)HTML";

const char kAnimalsBody[] = R"HTML(
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Animals</h1>
    <p class="box" style="left:8%;top:35%" data-step="1">The cat says miaow.</p>
    <p class="box" style="left:8%;top:50%" data-step="2" data-effect="fly-up">The dog says woof.</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Listen: who is it?</h1>
    <audio id="animals-sound" class="box" style="left:8%;top:28%;width:10%;height:13%"
           src="data/pres/animals-sound.mp3" controls preload="metadata"></audio>
    <p class="box" style="left:8%;top:50%" data-step="1" data-effect="zoom">It is a cat!</p>
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">At the farm</h1>
    <video id="animals-video" class="box" style="left:8%;top:30%;width:45%;height:50%"
           src="data/pres/animals-video.mp4" controls preload="metadata"></video>
    <img class="box" style="left:60%;top:35%;width:30%;height:40%" src="data/pic/animals-cat.png" alt="a cat">
  </section>
  <section class="page">
    <h1 class="box" style="left:8%;top:8%">Bye-bye, animals!</h1>
    <p class="box" style="left:8%;top:40%" data-step="1">See you at the farm.</p>
  </section>
)HTML";

// Built once, on the first call. ensure compares against the address of front(), and the first
// entry (Greetings) is also packagePath's package and the source of the recording. An overlay such
// as {4, 1, 5500, 3000, 4000, 5000, 0} is a video on page 4, frame 1, starting at 55% across and
// 30% down.
const std::vector<PackageDef>& packages()
{
    static const std::vector<PackageDef> list = {
        {{QStringLiteral("Greetings"),
          QStringLiteral("courseware/greetings.zip"),
          {2, 1, 2, 1},
          QStringLiteral("greetings-video"),
          2,
          QStringLiteral("greetings-song"),
          3},
         QString::fromUtf8(kGreetingsBody),
         523,
         659,
         784,
         QStringLiteral("greetings-clip"),
         QStringLiteral("greetings-face"),
         QStringLiteral("greetings-flower"),
         {4, 1, 5500, 3000, 4000, 5000, 0},
         {1, 2, 6200, 2800, 3000, 4000, 1},
         {3, 0, 6500, 2500, 2500, 3300, 2},
         face,
         flower},
        {{QStringLiteral("Colours"),
          QStringLiteral("courseware/colours.zip"),
          {3, 1, 0, 2},
          QStringLiteral("colours-video"),
          2,
          QStringLiteral("colours-song"),
          3},
         QString::fromUtf8(kColoursBody),
         440,
         554,
         659,
         QStringLiteral("colours-clip"),
         QStringLiteral("colours-rainbow"),
         QStringLiteral("colours-wheel"),
         {3, 0, 6000, 3000, 3500, 4500, 0},
         {4, 0, 6000, 3000, 3500, 4500, 1},
         {1, 3, 7800, 700, 1800, 2400, 2},
         rainbow,
         wheel},
        {{QStringLiteral("Animals"),
          QStringLiteral("courseware/animals.zip"),
          {2, 1, 0, 1},
          QStringLiteral("animals-video"),
          3,
          QStringLiteral("animals-sound"),
          2},
         QString::fromUtf8(kAnimalsBody),
         392,
         494,
         587,
         QStringLiteral("animals-clip"),
         QStringLiteral("animals-cat"),
         QStringLiteral("animals-frog"),
         {2, 1, 6000, 3000, 3500, 4500, 0},
         {1, 1, 6000, 3000, 3000, 4000, 1},
         {4, 0, 6500, 3000, 2500, 3300, 2},
         cat,
         frog},
    };
    return list;
}

QByteArray templateOf(const PackageDef& def)
{
    // Both values go in through one arg call, which replaces %1 and %2 in a single pass, so a % in
    // the body is not taken for a placeholder.
    const QString page = QStringLiteral(R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>%1</title>
<link rel="stylesheet" href="presentation.css">
<script src="qrc:///qtwebchannel/qwebchannel.js"></script>
<script src="presentation.js" defer></script>
</head>
<body>
<div id="presentation" data-width="1024" data-height="768">%2</div>
</body>
</html>
)HTML")
                             .arg(def.sample.title, def.body);
    return page.toUtf8();
}

// data gets a leading slash, e.g. "/data/pic/greetings-face.png", the entry's path from the
// package root.
QJsonObject overlayEntry(const Overlay& overlay, const QString& id, const QString& entry)
{
    return QJsonObject{{QStringLiteral("x"), overlay.x},
                       {QStringLiteral("y"), overlay.y},
                       {QStringLiteral("w"), overlay.w},
                       {QStringLiteral("h"), overlay.h},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("data"), QLatin1Char('/') + entry},
                       {QStringLiteral("type"), overlay.type}};
}

// One page entry per overlay, each holding just that overlay, in the order clip, picture,
// animation, even where two share a page.
QByteArray overlaysOf(const PackageDef& def)
{
    const std::vector<std::pair<const Overlay*, QJsonObject>> entries = {
        {&def.clip, overlayEntry(def.clip, def.clipId, videoEntry(def.clipId))},
        {&def.picture, overlayEntry(def.picture, def.pictureId, pictureEntry(def.pictureId))},
        {&def.animation, overlayEntry(def.animation, def.animationId, animationEntry(def.animationId))}};
    QJsonArray pages;
    for (const auto& entry : entries)
        pages.append(QJsonObject{{QStringLiteral("page"), entry.first->page},
                                 {QStringLiteral("frame"), entry.first->frame},
                                 {QStringLiteral("data"), QJsonArray{entry.second}}});
    return QJsonDocument(QJsonObject{{QStringLiteral("data"), pages}}).toJson(QJsonDocument::Indented);
}

// The order is relied on: ensure writes the first two from memory and reads the other five, from
// mid(2), out of the work folder.
QStringList entriesOf(const PackageDef& def)
{
    return {QStringLiteral("template.html"), QStringLiteral("plugins/index.json"),
            videoEntry(def.sample.videoId),  audioEntry(def.sample.audioId),
            videoEntry(def.clipId),          pictureEntry(def.pictureId),
            animationEntry(def.animationId)};
}

// -y lets ffmpeg overwrite its outputs and -nostdin keeps it from reading standard input.
QStringList ffmpegBase()
{
    return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"), QStringLiteral("-y")};
}

QStringList lavfi(const QString& source)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source};
}

// The input numbers are positions in the -i order mediaArguments builds. -shortest ends the file
// with its shorter stream, and +faststart puts the index at the front.
QStringList videoOutput(int videoInput, int audioInput, const QString& path)
{
    return {QStringLiteral("-map"),      QStringLiteral("%1:v").arg(videoInput),
            QStringLiteral("-map"),      QStringLiteral("%1:a").arg(audioInput),
            QStringLiteral("-c:v"),      QStringLiteral("libx264"),
            QStringLiteral("-preset"),   QStringLiteral("veryfast"),
            QStringLiteral("-pix_fmt"),  QStringLiteral("yuv420p"),
            QStringLiteral("-c:a"),      QStringLiteral("aac"),
            QStringLiteral("-b:a"),      QStringLiteral("64k"),
            QStringLiteral("-movflags"), QStringLiteral("+faststart"),
            QStringLiteral("-shortest"), path};
}

// The media of one package in one run: the page video (3 s test pattern and tone), the overlay
// video (2 s colour bars and another tone) and the page audio (2.5 s tone, MP3).
QStringList mediaArguments(const PackageDef& def, const QString& dir)
{
    // Inputs 0 to 4: test pattern, page tone, colour bars, overlay tone, audio tone. One ffmpeg
    // run writes all three outputs, each with its own -map.
    QStringList args = ffmpegBase();
    args << lavfi(QStringLiteral("testsrc2=size=320x240:rate=15:duration=3"))
         << lavfi(QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=3").arg(def.videoTone))
         << lavfi(QStringLiteral("smptebars=size=320x240:rate=15:duration=2"))
         << lavfi(QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=2").arg(def.clipTone))
         << lavfi(QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=2.5").arg(def.audioTone));
    args << videoOutput(0, 1, QDir(dir).filePath(videoEntry(def.sample.videoId)));
    args << videoOutput(2, 3, QDir(dir).filePath(videoEntry(def.clipId)));
    args << QStringLiteral("-map") << QStringLiteral("4:a") << QStringLiteral("-c:a") << QStringLiteral("libmp3lame")
         << QStringLiteral("-b:a") << QStringLiteral("64k") << QDir(dir).filePath(audioEntry(def.sample.audioId));
    return args;
}

// The animated picture from its drawn frames; the palette is made from the frames themselves.
QStringList animationArguments(const QString& framePattern, const QString& path)
{
    // The pattern matches the two-digit frame names ensure writes (00.png to 07.png). split feeds
    // the frames both to palettegen and, with that palette, to paletteuse; -loop 0 repeats the
    // GIF.
    QStringList args = ffmpegBase();
    args << QStringLiteral("-framerate") << QStringLiteral("8") << QStringLiteral("-i") << framePattern
         << QStringLiteral("-filter_complex") << QStringLiteral("split[a][b];[a]palettegen[p];[b][p]paletteuse")
         << QStringLiteral("-loop") << QStringLiteral("0") << path;
    return args;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    return NamedFileWriter::replace(path, bytes, NamedFileWriter::Access::Readable);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array, which ensure takes as failure.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Encoded to PNG in memory first, so a failed encode writes nothing at path.
bool savePicture(const QString& path, const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    return buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG") &&
           NamedFileWriter::replace(path, png, NamedFileWriter::Access::Readable);
}

// Runs the ffmpeg commands side by side and waits for all; the first failure is the error.
bool runAll(const QString& ffmpeg, const QList<QStringList>& commands, QString* error)
{
    // Every process is started before any is waited on, so they run at the same time. Each wait
    // allows 120 s from when it begins; the rest are still waited on after a failure.
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QStringList& args : commands) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->setProcessChannelMode(QProcess::MergedChannels);
        processes.back()->start(ffmpeg, args);
    }
    bool ok = true;
    for (const auto& process : processes) {
        // A process that could not start fails its wait too, and then its output is empty.
        const bool done = process->waitForFinished(120000) && process->exitStatus() == QProcess::NormalExit &&
                          process->exitCode() == 0;
        if (!done && ok) {
            *error = QStringLiteral("ffmpeg could not make the sample courseware media: %1")
                         .arg(QString::fromLocal8Bit(process->readAll()).trimmed().left(500));
            ok = false;
        }
    }
    return ok;
}

} // namespace

// In the order of packages().
QVector<CoursewarePackage::Sample> CoursewarePackage::samples()
{
    QVector<Sample> list;
    for (const PackageDef& def : packages())
        list.append(def.sample);
    return list;
}

QString CoursewarePackage::packagePath()
{
    return packages().front().sample.relativePath;
}

// Matched on relativePath alone; a sample not in the list gives an empty list.
QStringList CoursewarePackage::entryNames(const Sample& sample)
{
    for (const PackageDef& def : packages()) {
        if (def.sample.relativePath == sample.relativePath)
            return entriesOf(def);
    }
    return {};
}

bool CoursewarePackage::ensure(const QString& filesDir, QString* error)
{
    const QDir files(filesDir);
    const QString recordingPath = files.filePath(kRecording);
    const QString previewPath = files.filePath(kPreview);
    if (!QDir().mkpath(files.filePath(QStringLiteral("courseware"))) ||
        !QDir().mkpath(QFileInfo(recordingPath).absolutePath())) {
        *error = QStringLiteral("cannot create the courseware folders in %1").arg(filesDir);
        return false;
    }
    // Written only when absent, and whether or not any package is missing.
    if (!QFileInfo::exists(previewPath) && !writeFile(previewPath, QByteArray(R"HTML(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Before the lesson</title></head>
<body style="font-family: sans-serif; background: #fdfbf6; padding: 2em">
<h1 style="color: #6e60a8">Before the lesson: Greetings</h1>
<p>Say these aloud: Hello! How are you? I am fine, thank you. Goodbye!</p>
</body>
</html>
)HTML"))) {
        *error = QStringLiteral("cannot write %1").arg(previewPath);
        return false;
    }

    // Only existence is checked: a package already there is neither read nor remade.
    std::vector<const PackageDef*> missing;
    for (const PackageDef& def : packages()) {
        if (!QFileInfo::exists(files.filePath(def.sample.relativePath)))
            missing.push_back(&def);
    }
    if (missing.empty() && QFileInfo::exists(recordingPath))
        return true;
    // All packages are there but the recording is not: the first package is made again, replacing
    // its zip too, since the recording is copied from its page video in the work folder.
    if (missing.empty())
        missing.push_back(&packages().front()); // its video is the recording

    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        *error = QStringLiteral("the ffmpeg command is not installed; it makes the sample courseware media");
        return false;
    }
    // Inside the files folder, so the renames below stay on one file system; the folder and
    // everything left in it go when work is destroyed, on any return.
    QTemporaryDir work(files.filePath(QStringLiteral(".work-XXXXXX")));
    if (!work.isValid()) {
        *error = QStringLiteral("cannot make a work folder in %1").arg(filesDir);
        return false;
    }

    // Pictures first (drawn here), then every package's media in parallel runs of ffmpeg.
    QList<QStringList> commands;
    for (const PackageDef* def : missing) {
        // One folder per package, named by its title, holding data/pres, data/pic and frames like
        // the package itself.
        const QDir dir(work.filePath(def->sample.title));
        bool ok = QDir().mkpath(dir.filePath(QStringLiteral("data/pres"))) &&
                  QDir().mkpath(dir.filePath(QStringLiteral("data/pic"))) &&
                  QDir().mkpath(dir.filePath(QStringLiteral("frames")));
        ok = ok && savePicture(dir.filePath(pictureEntry(def->pictureId)), draw(240, 240, def->drawPicture, 0));
        for (int frame = 0; ok && frame < kAnimationFrames; ++frame)
            ok = savePicture(dir.filePath(QStringLiteral("frames/%1.png").arg(frame, 2, 10, QLatin1Char('0'))),
                             draw(120, 120, def->drawAnimation, frame));
        if (!ok) {
            *error = QStringLiteral("cannot draw the pictures of the sample courseware in %1").arg(dir.path());
            return false;
        }
        // Two commands per package; those of all missing packages run together in runAll.
        commands << mediaArguments(*def, dir.path())
                 << animationArguments(dir.filePath(QStringLiteral("frames/%02d.png")),
                                       dir.filePath(animationEntry(def->animationId)));
    }
    if (!runAll(ffmpeg, commands, error))
        return false;

    for (const PackageDef* def : missing) {
        const QDir dir(work.filePath(def->sample.title));
        // Written beside the target and renamed, so a package is never seen half written.
        const QString partial = dir.filePath(QStringLiteral("package.zip"));
        ZipWriter zip(partial);
        bool ok = zip.open();
        // Once ok is false the && skips every later addFile, but the zip is still closed below.
        ok = ok && zip.addFile(QStringLiteral("template.html"), templateOf(*def), ZipWriter::Method::Deflate);
        ok = ok && zip.addFile(QStringLiteral("plugins/index.json"), overlaysOf(*def), ZipWriter::Method::Deflate);
        for (const QString& entry : entriesOf(*def).mid(2)) {
            const QByteArray bytes = readFile(dir.filePath(entry));
            // Media and pictures are compressed already.
            ok = ok && !bytes.isEmpty() && zip.addFile(entry, bytes, ZipWriter::Method::Store);
        }
        // close runs even after a failure; its result joins ok.
        ok = zip.close() && ok;
        const QString zipPath = files.filePath(def->sample.relativePath);
        // QFile::rename does not replace an existing file, so the old package is removed first.
        QFile::remove(zipPath);
        if (!ok || !QFile::rename(partial, zipPath)) {
            *error = QStringLiteral("cannot write the sample courseware package %1").arg(zipPath);
            return false;
        }
        // missing holds pointers into the static list, so this is true only for the first package.
        if (def == &packages().front()) {
            QFile::remove(recordingPath);
            if (!writeFile(recordingPath, readFile(dir.filePath(videoEntry(def->sample.videoId))))) {
                *error = QStringLiteral("cannot write %1").arg(recordingPath);
                return false;
            }
        }
    }
    return true;
}
