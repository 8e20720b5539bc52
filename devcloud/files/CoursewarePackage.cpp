#include "CoursewarePackage.h"

#include "ZipWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

namespace {

const QString kVideoEntry = QStringLiteral("data/pres/intro.mp4");
const QString kRecording = QStringLiteral("recordings/sample-recording.mp4");
const QString kPreview = QStringLiteral("courseware/preview.html");

// A small presentation player: pages with animation steps, driven through Presentation.Prev(),
// Next() and JumpToAnim(step, page, 1), reporting to the program's "QtCourseWebViewHandler" over
// the web channel when the page runs inside it. Pages and steps count from 0.
const char kTemplate[] = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Sample lesson</title>
<style>
  html, body { margin: 0; height: 100%; background: #fdfbf6; font-family: sans-serif; }
  #stage { position: relative; width: 100%; height: 100%; }
  .page { display: none; box-sizing: border-box; padding: 6% 8%; height: 100%; }
  .page.current { display: block; }
  h1 { color: #6e60a8; font-size: 3em; margin: 0 0 0.5em; }
  .step { font-size: 1.8em; visibility: hidden; }
  .step.shown { visibility: visible; }
  video { width: 40%; }
</style>
<script src="qrc:///qtwebchannel/qwebchannel.js"></script>
</head>
<body>
<div id="stage">
  <section class="page" data-steps="2">
    <h1>Hello!</h1>
    <p class="step" data-step="1">How are you?</p>
    <p class="step" data-step="2">I am fine, thank you.</p>
  </section>
  <section class="page" data-steps="0">
    <h1>Watch and listen</h1>
    <video id="intro" src="data/pres/intro.mp4" controls preload="metadata"></video>
  </section>
  <section class="page" data-steps="1">
    <h1>Goodbye!</h1>
    <p class="step" data-step="1">See you next time.</p>
  </section>
</div>
<script>
(function () {
  var pages = document.querySelectorAll('.page');
  var page = 0, step = 0, bridge = null;

  function stepsOf(p) { return parseInt(pages[p].getAttribute('data-steps'), 10) || 0; }
  function report() { if (bridge) bridge.onPageInfo(String(page), String(step)); }
  function render() {
    for (var p = 0; p < pages.length; ++p) {
      pages[p].className = p === page ? 'page current' : 'page';
      var items = pages[p].querySelectorAll('.step');
      for (var i = 0; i < items.length; ++i) {
        var shown = p === page && parseInt(items[i].getAttribute('data-step'), 10) <= step;
        items[i].className = shown ? 'step shown' : 'step';
      }
    }
    report();
  }
  function clamp(value, low, high) { return Math.max(low, Math.min(high, value | 0)); }

  window.Presentation = {
    Next: function () {
      if (step < stepsOf(page)) { ++step; } else if (page + 1 < pages.length) { ++page; step = 0; }
      render();
    },
    Prev: function () {
      if (step > 0) { --step; } else if (page > 0) { --page; step = stepsOf(page); }
      render();
    },
    JumpToAnim: function (toStep, toPage) {
      page = clamp(toPage, 0, pages.length - 1);
      step = clamp(toStep, 0, stepsOf(page));
      render();
    }
  };

  var media = document.querySelectorAll('video, audio');
  for (var m = 0; m < media.length; ++m) {
    (function (element) {
      var kind = element.tagName.toLowerCase();
      element.addEventListener('play', function () {
        if (!bridge) { return; }
        bridge.onPlayMedia(element.id, kind, 'false');
        if (kind === 'video') {
          var r = element.getBoundingClientRect();
          bridge.onVideoPlay(element.id, r.left, r.top, r.width, r.height);
        }
      });
      element.addEventListener('pause', function () {
        if (bridge) { bridge.onPlayMedia(element.id, kind, 'true'); }
      });
      if (kind === 'audio') {
        element.addEventListener('click', function () { if (bridge) { bridge.onAudioPlay(element.id); } });
      }
    })(media[m]);
  }

  if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.QtCourseWebViewHandler;
      bridge.onPptInfo(String(window.innerWidth), String(window.innerHeight), String(pages.length));
      report();
    });
  }
  render();
})();
</script>
</body>
</html>
)HTML";

// One video overlay: the intro video over the right part of the second page (page 1, step 0).
const char kOverlays[] = R"JSON({
  "data": [
    {
      "page": 1,
      "frame": 0,
      "data": [
        { "x": 5000, "y": 2000, "w": 4000, "h": 4000, "id": "intro", "data": "/data/pres/intro.mp4", "type": 0 }
      ]
    }
  ]
}
)JSON";

const char kPreviewPage[] = R"HTML(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Before the lesson</title></head>
<body style="font-family: sans-serif; background: #fdfbf6; padding: 2em">
<h1 style="color: #6e60a8">Before the lesson: Greetings</h1>
<p>Say these aloud: Hello! How are you? I am fine, thank you. Goodbye!</p>
</body>
</html>
)HTML";

bool makeVideo(const QString& path, QString* error)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        *error = QStringLiteral("the ffmpeg command is not installed; it makes the sample courseware video");
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ffmpeg, {QStringLiteral("-hide_banner"),
                           QStringLiteral("-loglevel"),
                           QStringLiteral("error"),
                           QStringLiteral("-nostdin"),
                           QStringLiteral("-y"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=320x240:rate=15:duration=3"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=523:sample_rate=44100:duration=3"),
                           QStringLiteral("-c:v"),
                           QStringLiteral("libx264"),
                           QStringLiteral("-preset"),
                           QStringLiteral("veryfast"),
                           QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p"),
                           QStringLiteral("-c:a"),
                           QStringLiteral("aac"),
                           QStringLiteral("-b:a"),
                           QStringLiteral("64k"),
                           QStringLiteral("-movflags"),
                           QStringLiteral("+faststart"),
                           QStringLiteral("-shortest"),
                           path});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        !QFileInfo(path).isFile()) {
        *error = QStringLiteral("ffmpeg could not make the sample video: %1")
                     .arg(QString::fromLocal8Bit(process.readAll()).trimmed().left(500));
        return false;
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QStringList CoursewarePackage::entryNames()
{
    return {QStringLiteral("template.html"), QStringLiteral("plugins/index.json"), kVideoEntry};
}

bool CoursewarePackage::ensure(const QString& filesDir, QString* error)
{
    const QDir files(filesDir);
    const QString zipPath = files.filePath(packagePath());
    const QString recordingPath = files.filePath(kRecording);
    const QString previewPath = files.filePath(kPreview);
    if (!QDir().mkpath(QFileInfo(zipPath).absolutePath()) || !QDir().mkpath(QFileInfo(recordingPath).absolutePath())) {
        *error = QStringLiteral("cannot create the courseware folders in %1").arg(filesDir);
        return false;
    }
    if (!QFileInfo::exists(previewPath) && !writeFile(previewPath, QByteArray(kPreviewPage))) {
        *error = QStringLiteral("cannot write %1").arg(previewPath);
        return false;
    }
    if (QFileInfo::exists(zipPath) && QFileInfo::exists(recordingPath))
        return true;

    QTemporaryDir work(files.filePath(QStringLiteral(".work-XXXXXX")));
    if (!work.isValid()) {
        *error = QStringLiteral("cannot make a work folder in %1").arg(filesDir);
        return false;
    }
    const QString video = work.filePath(QStringLiteral("intro.mp4"));
    if (!makeVideo(video, error))
        return false;
    const QByteArray videoBytes = readFile(video);

    // Written beside the target and renamed, so a package is never seen half written.
    const QString partial = work.filePath(QStringLiteral("package.zip"));
    ZipWriter zip(partial);
    bool ok = zip.open();
    ok = ok && zip.addFile(QStringLiteral("template.html"), QByteArray(kTemplate), ZipWriter::Method::Deflate);
    ok = ok && zip.addFile(QStringLiteral("plugins/index.json"), QByteArray(kOverlays), ZipWriter::Method::Deflate);
    // Video is compressed already.
    ok = ok && zip.addFile(kVideoEntry, videoBytes, ZipWriter::Method::Store);
    ok = zip.close() && ok;
    if (!ok) {
        *error = QStringLiteral("cannot write the sample courseware package");
        return false;
    }
    QFile::remove(zipPath);
    QFile::remove(recordingPath);
    if (!QFile::rename(partial, zipPath) || !writeFile(recordingPath, videoBytes)) {
        *error = QStringLiteral("cannot move the sample courseware package to %1").arg(zipPath);
        return false;
    }
    return true;
}
