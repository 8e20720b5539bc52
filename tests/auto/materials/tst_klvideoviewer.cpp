// The recording player's logic on the player library's fake back end: loading, moving through the list,
// play and pause, the clock text with hours, seeking from the bar, the end of a file, the overlay, and
// handing the shared renderer back, and opening in front of the window it was opened from. A local
// recording reaches the player only once the media judge allowed it: a crafted one never does, and a slow
// judgement holds neither the GUI thread nor, once the dialog is done with it, the judge's child. The
// other tests run on a judge that allows any file at once (TimedMediaJudge).
#include "KLVideoViewer.h"

#include "CostlyMedia.h"
#include "GuiTurnWatch.h"
#include "KLMessageBox.h"
#include "KLVideoListWidget.h"
#include "KLVideoManager.h"
#include "MediaJudge.h"
#include "QtAVStandInFakeBackend.h"
#include "QtAVStandInSeam.h"
#include "SlowMediaJudge.h"
#include "TimedMediaJudge.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/VideoRenderer.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <memory>

namespace {

// How long the stand-in judge's answer may take: 30 s. Each test starts its own (python3); a move's answer
// took 5.2 s on a loaded two-core machine with the sanitizers on.
constexpr int kJudgedMs = 30000;

// Recordings the viewer opens (plain files; the fake back end decodes nothing).
QStringList entries(int count)
{
    static QTemporaryDir dir;
    QStringList list;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("clip-%1.mp4").arg(i));
        QFile file(path);
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.write("a recording");
        list << path;
    }
    return list;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class tst_KLVideoViewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void timeText_data();
    void timeText();
    void clockAndBarFollowThePlayer_data();
    void clockAndBarFollowThePlayer();
    void loadingShowsNothingUntilPlay();
    void moves_data();
    void moves();
    void overlayChoicePlaysTheEntry();
    void overlayMarkingEmitsNothing();
    void entryNames_data();
    void entryNames();
    void playPausesAndResumes();
    void endKeepsDurationAndPlaysAgain();
    void pressOnBarSeeks_data();
    void pressOnBarSeeks();
    void overlayStaysAboveToolBar();
    void closingHandsTheRendererBack();
    void emptyListPlaysNothing();
    void escapeDoesNotClose();
    void opensInFrontOfItsOpener_data();
    void opensInFrontOfItsOpener();
    void recordingsAreJudgedFirst_data();
    void recordingsAreJudgedFirst();
    void slowJudgementHoldsNothing_data();
    void slowJudgementHoldsNothing();
    void webAddressIsHandedAtOnce();

private:
    QtAVStandInFakeBackend* backend() const;
    // Whether the player was given entry (by name or as the open file) since the calls were cleared.
    bool handed(const QString& entry) const
    {
        return backend()->calls().contains(QStringLiteral("setFile(%1)").arg(entry));
    }
    std::unique_ptr<TimedMediaJudge> m_allowing;
    QStringList m_shown; // the texts of the message boxes raised, answered by the hook init() sets
    QtAV::AVPlayer* player() const { return KLVideoManager::instance()->getVideoPlayer(); }
    template <typename T> static T* part(QWidget* viewer, const char* name)
    {
        return viewer->findChild<T*>(QLatin1String(name));
    }
};

void tst_KLVideoViewer::initTestCase()
{
    // Before the shared player is made.
    QtAVStandInSeam::useFakeBackend();
    QVERIFY(backend() != nullptr);
}

void tst_KLVideoViewer::init()
{
    player()->stop();
    backend()->clearCalls();
    backend()->setOpenOnStart(true);
    // Allows any file at once (a file starting with "SLOW" none of these tests use).
    m_allowing = std::make_unique<TimedMediaJudge>(&MediaJudge::setProgram, 10.0);
    QVERIFY2(m_allowing->isValid(), "python3 is needed for the stand-in judge");
    m_shown.clear();
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_shown << text;
        return false;
    });
}

void tst_KLVideoViewer::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
    m_allowing.reset();
}

QtAVStandInFakeBackend* tst_KLVideoViewer::backend() const
{
    return QtAVStandInSeam::fakeBackendOf(player());
}

void tst_KLVideoViewer::timeText_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::addRow("zero") << qint64(0) << QStringLiteral("00 : 00");
    QTest::addRow("65 seconds") << qint64(65000) << QStringLiteral("01 : 05");
    QTest::addRow("just under a second") << qint64(999) << QStringLiteral("00 : 00");
    QTest::addRow("45 minutes") << qint64(45 * 60000) << QStringLiteral("45 : 00");
    QTest::addRow("59 minutes 59 seconds") << qint64(3599000) << QStringLiteral("59 : 59");
    QTest::addRow("one hour") << qint64(3600000) << QStringLiteral("1 : 00 : 00");
    QTest::addRow("75 minutes") << qint64(75 * 60000) << QStringLiteral("1 : 15 : 00");
    QTest::addRow("25 hours") << qint64(25) * 3600000 << QStringLiteral("25 : 00 : 00");
    QTest::addRow("beyond 32-bit milliseconds") << qint64(600) * 3600000 + 1000 << QStringLiteral("600 : 00 : 01");
    QTest::addRow("negative") << qint64(-5000) << QStringLiteral("00 : 00");
}

void tst_KLVideoViewer::timeText()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(KLVideoViewer::timeText(ms), text);
}

void tst_KLVideoViewer::clockAndBarFollowThePlayer_data()
{
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<qint64>("positionMs");
    QTest::addColumn<QString>("clock");
    QTest::addColumn<int>("bar");
    QTest::addRow("65 s of 45 min") << qint64(45 * 60000) << qint64(65000) << QStringLiteral("01 : 05 | 45 : 00") << 2;
    QTest::addRow("75 min of 90 min") << qint64(90 * 60000) << qint64(75 * 60000)
                                      << QStringLiteral("1 : 15 : 00 | 1 : 30 : 00") << 83;
    QTest::addRow("the end") << qint64(10000) << qint64(10000) << QStringLiteral("00 : 10 | 00 : 10") << 100;
}

void tst_KLVideoViewer::clockAndBarFollowThePlayer()
{
    QFETCH(qint64, durationMs);
    QFETCH(qint64, positionMs);
    QFETCH(QString, clock);
    QFETCH(int, bar);
    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(1).first()), kJudgedMs);
    part<QPushButton>(&viewer, "btnPlay")->click();
    backend()->reportDuration(durationMs);
    backend()->reportPosition(positionMs);
    QTRY_COMPARE(part<QLabel>(&viewer, "labelTime")->text(), clock);
    QCOMPARE(part<QProgressBar>(&viewer, "progressBar")->value(), bar);
}

void tst_KLVideoViewer::loadingShowsNothingUntilPlay()
{
    KLVideoViewer viewer;
    QWidget* picture = KLVideoManager::instance()->getRender()->widget();
    QVERIFY(viewer.isAncestorOf(picture));
    viewer.setVideoList(entries(2));
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(2).first()), kJudgedMs);
    QCOMPARE(player()->file(), entries(2).first());
    QVERIFY(!player()->isPlaying());
    QVERIFY(picture->isHidden());
    QCOMPARE(part<QLabel>(&viewer, "labelVideoName")->text(), QStringLiteral("clip-0.mp4"));
    QCOMPARE(part<QListWidget>(&viewer, "listWidget")->count(), 2);
    QCOMPARE(part<QListWidget>(&viewer, "listWidget")->currentRow(), 0);

    part<QPushButton>(&viewer, "btnPlay")->click();
    QVERIFY(!picture->isHidden());
    QVERIFY(player()->isPlaying());
    QCOMPARE(backend()->source(), entries(2).first());
}

void tst_KLVideoViewer::moves_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("presses"); // n next, p previous
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("plays");
    QTest::addRow("one entry, next") << 1 << QStringLiteral("n") << 0 << 0;
    QTest::addRow("one entry, previous") << 1 << QStringLiteral("p") << 0 << 0;
    QTest::addRow("three entries, next twice") << 3 << QStringLiteral("nn") << 2 << 2;
    QTest::addRow("three entries, next three times") << 3 << QStringLiteral("nnn") << 2 << 2;
    QTest::addRow("three entries, previous at the start") << 3 << QStringLiteral("p") << 0 << 0;
    QTest::addRow("three entries, next then previous") << 3 << QStringLiteral("np") << 0 << 2;
}

void tst_KLVideoViewer::moves()
{
    QFETCH(int, count);
    QFETCH(QString, presses);
    QFETCH(int, index);
    QFETCH(int, plays);
    KLVideoViewer viewer;
    viewer.setVideoList(entries(count));
    QSignalSpy chosen(viewer.findChild<KLVideoListWidget*>(), &KLVideoListWidget::onSelectVideo);
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(count).first()), kJudgedMs);
    backend()->clearCalls();
    int at = 0;
    for (const QChar press : presses) {
        const int before = backend()->calls().count(QStringLiteral("play()"));
        const bool next = press == QLatin1Char('n');
        part<QPushButton>(&viewer, next ? "btnNextVideo" : "btnPreVideo")->click();
        const int to = qBound(0, at + (next ? 1 : -1), count - 1);
        // A move plays the entry once the judge allowed it.
        if (to != at)
            QTRY_COMPARE_WITH_TIMEOUT(backend()->calls().count(QStringLiteral("play()")), before + 1, kJudgedMs);
        at = to;
    }

    const QString entry = entries(count).at(index);
    QCOMPARE(player()->file(), entry);
    QCOMPARE(part<QLabel>(&viewer, "labelVideoName")->text(), QStringLiteral("clip-%1.mp4").arg(index));
    QCOMPARE(part<QListWidget>(&viewer, "listWidget")->currentRow(), index);
    QCOMPARE(backend()->calls().count(QStringLiteral("play()")), plays);
    QCOMPARE(chosen.count(), 0); // the code's own marking is no choice
    if (plays > 0) {
        QVERIFY(player()->isPlaying());
        QVERIFY(!KLVideoManager::instance()->getRender()->widget()->isHidden());
    }
}

void tst_KLVideoViewer::overlayChoicePlaysTheEntry()
{
    KLVideoViewer viewer;
    viewer.setVideoList(entries(3));
    auto* rows = part<QListWidget>(&viewer, "listWidget");
    backend()->clearCalls();
    rows->setCurrentRow(2); // as a click does
    QTRY_VERIFY_WITH_TIMEOUT(player()->isPlaying(), kJudgedMs);
    QCOMPARE(player()->file(), entries(3).at(2));
    QCOMPARE(part<QLabel>(&viewer, "labelVideoName")->text(), QStringLiteral("clip-2.mp4"));
    // Previous goes on from the chosen entry.
    backend()->clearCalls();
    part<QPushButton>(&viewer, "btnPreVideo")->click();
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(3).at(1)), kJudgedMs);
    QCOMPARE(player()->file(), entries(3).at(1));
    QCOMPARE(rows->currentRow(), 1);
}

void tst_KLVideoViewer::overlayMarkingEmitsNothing()
{
    KLVideoListWidget overlay;
    QSignalSpy chosen(&overlay, &KLVideoListWidget::onSelectVideo);
    overlay.setVideoList(entries(1));
    overlay.setCurVideo(entries(1).first());
    auto* rows = overlay.findChild<QListWidget*>(QStringLiteral("listWidget"));
    rows->setCurrentRow(0);
    QCOMPARE(chosen.count(), 0);

    overlay.setVideoList(entries(2)); // rows already present stay
    QCOMPARE(rows->count(), 3);
    overlay.setCurVideo(QStringLiteral("/not/listed.mp4"));
    QCOMPARE(rows->currentRow(), 0);
    rows->setCurrentRow(1);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().first().toString(), entries(2).at(1));
}

void tst_KLVideoViewer::entryNames_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("name");
    QTest::addRow("local path") << QStringLiteral("/home/t/Record/tch_1/5/2019-06-07-10-00-00-5.mp4")
                                << QStringLiteral("2019-06-07-10-00-00-5.mp4");
    QTest::addRow("web address, encoded")
        << QStringLiteral("https://cdn.example/video/a%20b/class%201.mp4") << QStringLiteral("class 1.mp4");
    QTest::addRow("web address with a query")
        << QStringLiteral("https://cdn.example/v/clip.mp4?sign=abc") << QStringLiteral("clip.mp4");
}

void tst_KLVideoViewer::entryNames()
{
    QFETCH(QString, entry);
    QFETCH(QString, name);
    KLVideoViewer viewer;
    viewer.setVideoList({entry});
    QCOMPARE(part<QLabel>(&viewer, "labelVideoName")->text(), name);
    QCOMPARE(part<QListWidget>(&viewer, "listWidget")->item(0)->text(), name);
}

void tst_KLVideoViewer::playPausesAndResumes()
{
    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(1).first()), kJudgedMs);
    auto* play = part<QPushButton>(&viewer, "btnPlay");
    play->click();
    QTRY_VERIFY(play->isChecked());
    backend()->clearCalls();
    play->click();
    QCOMPARE(backend()->calls(), QStringList{QStringLiteral("pause(true)")});
    QTRY_VERIFY(!play->isChecked());
    play->click();
    QCOMPARE(backend()->calls().last(), QStringLiteral("pause(false)"));
    QTRY_VERIFY(play->isChecked());
}

void tst_KLVideoViewer::endKeepsDurationAndPlaysAgain()
{
    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(1).first()), kJudgedMs);
    auto* play = part<QPushButton>(&viewer, "btnPlay");
    play->click();
    backend()->reportDuration(45 * 60000);
    backend()->reportPosition(45 * 60000);
    QTRY_COMPARE(part<QProgressBar>(&viewer, "progressBar")->value(), 100);
    backend()->reportFinished();
    QTRY_VERIFY(!play->isChecked());
    QCOMPARE(part<QLabel>(&viewer, "labelTime")->text(), QStringLiteral("00 : 00 | 45 : 00"));
    QCOMPARE(part<QProgressBar>(&viewer, "progressBar")->value(), 0);
    QVERIFY(!KLVideoManager::instance()->getRender()->widget()->isHidden());

    backend()->clearCalls();
    play->click();
    QVERIFY(backend()->calls().contains(QStringLiteral("play()")));
    QTRY_VERIFY(play->isChecked());
}

void tst_KLVideoViewer::pressOnBarSeeks_data()
{
    QTest::addColumn<double>("share");
    QTest::addColumn<qint64>("seekMs");
    QTest::addRow("middle") << 0.5 << qint64(30000);
    QTest::addRow("left edge") << 0.0 << qint64(0);
    QTest::addRow("a quarter") << 0.25 << qint64(15000);
}

void tst_KLVideoViewer::pressOnBarSeeks()
{
    QFETCH(double, share);
    QFETCH(qint64, seekMs);
    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QTRY_VERIFY_WITH_TIMEOUT(handed(entries(1).first()), kJudgedMs);
    part<QPushButton>(&viewer, "btnPlay")->click();
    backend()->reportDuration(60000);
    QTRY_VERIFY(player()->duration() == 60000);
    auto* bar = part<QProgressBar>(&viewer, "progressBar");
    bar->resize(200, bar->height());
    backend()->clearCalls();
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(int(share * bar->width()), bar->height() / 2));
    QCOMPARE(backend()->calls(), QStringList{QStringLiteral("seek(%1)").arg(seekMs)});
}

void tst_KLVideoViewer::overlayStaysAboveToolBar()
{
    KLVideoViewer viewer;
    viewer.setVideoList(entries(2));
    auto* overlay = viewer.findChild<KLVideoListWidget*>();
    QVERIFY(overlay->isHidden());
    part<QPushButton>(&viewer, "btnVideoList")->click();
    QVERIFY(!overlay->isHidden());
    for (const QSize& size : {QSize(900, 700), QSize(650, 500)}) {
        viewer.resize(size);
        QResizeEvent event(size, QSize());
        QCoreApplication::sendEvent(&viewer, &event);
        QCOMPARE(overlay->pos(), QPoint(15, viewer.height() - overlay->height() - 55));
    }
    part<QPushButton>(&viewer, "btnVideoList")->click();
    QVERIFY(overlay->isHidden());
}

void tst_KLVideoViewer::closingHandsTheRendererBack()
{
    QWidget* picture = KLVideoManager::instance()->getRender()->widget();
    {
        KLVideoViewer viewer;
        viewer.setVideoList(entries(1));
        part<QPushButton>(&viewer, "btnPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(player()->isPlaying(), kJudgedMs);
        QVERIFY(KLVideoManager::instance()->isOwner(&viewer));
    }
    QVERIFY(!player()->isPlaying());
    QCOMPARE(picture->parent(), nullptr);
    QVERIFY(!picture->isHidden() || picture->parent() == nullptr);
    QCOMPARE(KLVideoManager::instance()->currentOwner(), nullptr);

    // The next view takes it without trouble; the one that lost it leaves it alone when it goes.
    auto* first = new KLVideoViewer;
    KLVideoViewer second;
    QVERIFY(second.isAncestorOf(picture));
    delete first;
    QVERIFY(second.isAncestorOf(picture));
}

void tst_KLVideoViewer::emptyListPlaysNothing()
{
    // Another view left its file in the shared player.
    player()->setFile(QStringLiteral("/elsewhere/overlay.mp4"));
    KLVideoViewer viewer;
    viewer.setVideoList({});
    backend()->clearCalls();
    part<QPushButton>(&viewer, "btnPlay")->click();
    part<QPushButton>(&viewer, "btnNextVideo")->click();
    part<QPushButton>(&viewer, "btnPreVideo")->click();
    QVERIFY(!player()->isPlaying());
    QVERIFY(!backend()->calls().contains(QStringLiteral("play()")));
    QCOMPARE(part<QLabel>(&viewer, "labelVideoName")->text(), QString());
}

void tst_KLVideoViewer::escapeDoesNotClose()
{
    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QTest::keyClick(&viewer, Qt::Key_Escape);
    QVERIFY(viewer.isVisible());
    part<QPushButton>(&viewer, "btnPlay")->click();
    part<QPushButton>(&viewer, "btnClose")->click();
    QVERIFY(!viewer.isVisible());
}

void tst_KLVideoViewer::opensInFrontOfItsOpener_data()
{
    QTest::addColumn<bool>("modalOpener");

    QTest::newRow("from a modal window (the materials window)") << true;
    QTest::newRow("from the active window (the lesson list)") << false;
}

// Made without a parent as its callers make it, run modally: it is a dialog of the window it was
// opened from, which the window manager keeps above that window, and it is the active window.
void tst_KLVideoViewer::opensInFrontOfItsOpener()
{
    QFETCH(bool, modalOpener);

    QWidget opener;
    opener.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    opener.setAttribute(Qt::WA_ShowModal, modalOpener);
    opener.resize(800, 600);
    opener.show();
    opener.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&opener));

    KLVideoViewer viewer;
    viewer.setVideoList(entries(1));
    bool active = false;
    QWindow* above = nullptr;
    Qt::WindowType kind = Qt::Widget;
    QTimer::singleShot(0, &viewer, [&] {
        active = QTest::qWaitFor([&viewer] { return QApplication::activeWindow() == &viewer; }, 10000);
        above = viewer.windowHandle()->transientParent();
        kind = viewer.windowHandle()->type();
        viewer.close();
    });
    viewer.exec();
    QVERIFY(active);
    QCOMPARE(above, opener.windowHandle());
    // What a window manager keeps above its parent (a normal window it may put anywhere).
    QCOMPARE(kind, Qt::Dialog);
}

void tst_KLVideoViewer::recordingsAreJudgedFirst_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("plays");

    // FFmpeg opens it at no cost; the player's demuxer parses the nesting by recursion and overflows
    // its thread's stack, which ends the whole program.
    QTest::newRow("MP4, clip boxes nested 60,000 deep") << "nested clip boxes" << false;
    QTest::newRow("honest recording") << "honest" << true;
}

// On the media judge of the program, with Play pressed as soon as the list is set: a recording the judge
// refuses is named with the judge's reason and never given to the player (this back end plays nothing,
// so a file given to it shows in its calls); an honest one plays.
void tst_KLVideoViewer::recordingsAreJudgedFirst()
{
    QFETCH(QString, kind);
    QFETCH(bool, plays);
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        QSKIP("ffmpeg is needed to make the recording");
    m_allowing.reset(); // the program's own judge from here

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString made = dir.filePath(QStringLiteral("made.mp4"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=1", "-f",
                  "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                  "aac", made});
    QVERIFY(ffmpeg.waitForFinished(30000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    const QByteArray honest = readAll(made);
    const QByteArray bytes = kind == "honest" ? honest : CostlyMedia::withNestedBoxes(honest, "clip", 60000);
    QVERIFY(!bytes.isEmpty());
    const QString name = QStringLiteral("2019-06-07-10-00-00-5.mp4");
    const QString path = dir.filePath(name);
    QVERIFY(writeAll(path, bytes));

    KLVideoViewer viewer;
    viewer.setVideoList({path});
    part<QPushButton>(&viewer, "btnPlay")->click();
    // The program's judge: its child's start may take up to 60 s (GStreamer's first look at its plugins, on a
    // loaded machine), then a file at most 8 s of the clock: 75 s.
    QTRY_VERIFY_WITH_TIMEOUT(player()->isPlaying() || !m_shown.isEmpty(), 75000);
    if (plays) {
        QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
        QVERIFY(handed(path));
        QVERIFY(backend()->sourceIsOpenFile());
        QVERIFY(!KLVideoManager::instance()->getRender()->widget()->isHidden());
        return;
    }
    QCOMPARE(m_shown.size(), 1);
    QVERIFY2(m_shown.first().startsWith(QStringLiteral("This recording cannot be played: %1\n").arg(name)),
             qPrintable(m_shown.first()));
    QVERIFY2(!m_shown.first().section(QLatin1Char('\n'), 1).isEmpty(), qPrintable(m_shown.first()));
    QVERIFY2(!handed(path), qPrintable(backend()->calls().join(' ')));
    QVERIFY(!player()->isPlaying());
    QVERIFY(!part<QPushButton>(&viewer, "btnPlay")->isChecked());
    QVERIFY(KLVideoManager::instance()->getRender()->widget()->isHidden());

    // Pressed again, the refusal is named again, and still nothing reaches the player.
    part<QPushButton>(&viewer, "btnPlay")->click();
    QCOMPARE(m_shown.size(), 2);
    QCOMPARE(m_shown.last(), m_shown.first());
    QVERIFY(!handed(path));
}

void tst_KLVideoViewer::slowJudgementHoldsNothing_data()
{
    QTest::addColumn<QString>("end"); // what ends the dialog's interest in the entry judged

    QTest::newRow("dialog closed") << "closed";
    QTest::newRow("dialog deleted") << "deleted";
    QTest::newRow("next entry chosen") << "next";
}

// A judgement that takes the judge's whole time (8 s of the clock) with Play pressed meanwhile: the GUI
// thread never stands still 2 s, nothing reaches the player, and closing the dialog, deleting it or
// moving to another entry ends the judge's child within 3 s, without a message.
void tst_KLVideoViewer::slowJudgementHoldsNothing()
{
    QFETCH(QString, end);
    m_allowing.reset();
    SlowMediaJudge judge(&MediaJudge::setProgram);
    QVERIFY(judge.isValid());
    GuiTurnWatch turns;

    auto* viewer = new KLVideoViewer;
    const QStringList list = entries(2);
    viewer->setVideoList(list);
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    part<QPushButton>(viewer, "btnPlay")->click();
    QVERIFY(QTest::qWaitFor([&] { return judge.started() > 0; }, 30000));
    const pid_t child = judge.started();
    const qint64 watchedFrom = turns.elapsedMs();
    QVERIFY(QTest::qWaitFor([&] { return turns.elapsedMs() - watchedFrom >= 3000; }, 10000));
    QVERIFY2(turns.longestGapMs() < 2000,
             qPrintable(QString("the GUI thread stood still for %1 ms").arg(turns.longestGapMs())));
    QVERIFY(SlowMediaJudge::runs(child)); // still judging
    QVERIFY(!handed(list.first()));
    QVERIFY(!player()->isPlaying());

    if (end == "closed") {
        part<QPushButton>(viewer, "btnClose")->click();
        QVERIFY(!viewer->isVisible());
    } else if (end == "deleted") {
        delete viewer;
        viewer = nullptr;
    } else {
        part<QPushButton>(viewer, "btnNextVideo")->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!SlowMediaJudge::runs(child), 3000);
    QVERIFY2(turns.longestGapMs() < 2000,
             qPrintable(QString("the GUI thread stood still for %1 ms").arg(turns.longestGapMs())));
    QCoreApplication::processEvents();
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
    QVERIFY(!handed(list.first()));
    delete viewer;
}

// A web address is not a file of the recordings folder: the player gets it at once, with no judge
// started, however slow the judge is.
void tst_KLVideoViewer::webAddressIsHandedAtOnce()
{
    m_allowing.reset();
    SlowMediaJudge judge(&MediaJudge::setProgram);
    QVERIFY(judge.isValid());
    const QString address = QStringLiteral("https://cdn.example/v/clip.mp4");
    KLVideoViewer viewer;
    viewer.setVideoList({address});
    QVERIFY(handed(address));
    part<QPushButton>(&viewer, "btnPlay")->click();
    QVERIFY(player()->isPlaying());
    QCOMPARE(judge.started(), pid_t(0));
}

QTEST_MAIN(tst_KLVideoViewer)
#include "tst_klvideoviewer.moc"
