// A copy of the teacher's program shaped as it is in class, for what its end does to the class recording:
// the classroom window ("Tolvane Live Room") on the display, as many threads as the program runs in class
// (web engine, live stand-ins, Qt's own), and the teacher's class recorder, started on the main thread,
// recording that window with the real encoder.
//
// Usage: recordingprogram_copy <application data folder> <user id> <channel> <threads> <width>x<height>
// Prints "threads <n>" (the process's threads once all run), "encoder <process id>" and "recording <file
// the encoder writes>" once it records. Commands, one a line on its input:
//   "frames <n>"  prints "frames <n>" once the encoder has reported n pictures;
//   "hammer"      repaints the whole window as fast as the event loop goes, with a picture that changes
//                 everywhere (a window that keeps the display busy);
//   "burn <n>"    n threads spin on the processor until the program ends (a loaded machine);
//   "resize <w> <h>" gives the window that size; "fullscreen" shows it full screen;
//   "abort"       aborts the program (a crash);
//   any other line stops the recording, prints "stopped <file of the recording>" and exits.
// It may as well be killed at any time, or lose its display. Exits 2 when the recording does not start.
#include "KLAppConfig.h"
#include "KLClassRecorder.h"
#include "KLConfig.h"
#include "ScreenRecStandInSeam.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// The classroom window: a picture that moves a little on each repaint, or changes everywhere when
// hammered.
class ClassroomWindow : public QWidget
{
public:
    explicit ClassroomWindow(QSize size)
    {
        setWindowTitle(QStringLiteral("Tolvane Live Room"));
        setFixedSize(size);
        setAttribute(Qt::WA_OpaquePaintEvent);
        m_timer.setInterval(1000 / 15);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start();
    }
    void hammer()
    {
        m_hammered = true;
        m_timer.setInterval(0);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        ++m_repaints;
        if (!m_hammered) {
            painter.fillRect(rect(), QColor(32, 96, 192));
            painter.fillRect(QRect(m_repaints * 5 % std::max(1, width()), height() / 4, 24, height() / 2), Qt::white);
            return;
        }
        // Stripes of every colour, moved on each repaint: nothing of one picture is in the next.
        for (int y = 0; y < height(); y += 8)
            painter.fillRect(0, y, width(), 8, QColor::fromHsv((y + m_repaints * 13) % 360, 255, 255));
    }

private:
    QTimer m_timer;
    int m_repaints = 0;
    bool m_hammered = false;
};

// Threads that wait for the program's end, as most of the program's threads wait for work.
class IdleThreads
{
public:
    explicit IdleThreads(int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_done; });
            });
    }
    ~IdleThreads()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::vector<std::thread> m_threads;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QStringList size = args.value(5).split(QLatin1Char('x'));
    if (args.size() != 6 || size.size() != 2) {
        std::fputs("usage: recordingprogram_copy <data folder> <user id> <channel> <threads> <width>x<height>\n",
                   stderr);
        return 1;
    }
    KLConfig::setAppDataPathOverride(args.at(1));
    KLAppUserInfo self;
    self.role = 0;
    self.id = args.at(2).toInt();
    KLAppConfig::instance()->setSelfInfo(self);
    KLAppRoomInfo room;
    room.channel = args.at(3);
    KLAppConfig::instance()->setRoomInfo(room);
    // Tests run it on loaded machines: the encoder may be slow to show its first pictures.
    ScreenRecStandInSeam::setStartTimeoutMs(150000);

    IdleThreads idle(args.at(4).toInt());
    std::atomic<bool> burning{true};
    std::vector<std::thread> burners;
    ClassroomWindow window(QSize(size.at(0).toInt(), size.at(1).toInt()));
    window.move(0, 0);
    window.show();

    KLClassRecorder recorder;
    recorder.setWindowWait(250, 600);
    bool started = false;
    QObject::connect(&recorder, &KLClassRecorder::startFailed, &app, [&app] { app.exit(2); });
    QTimer startedCheck;
    startedCheck.setInterval(50);
    auto announce = [&] {
        say(QStringLiteral("threads %1").arg(threadCount()));
        say(QStringLiteral("encoder %1").arg(ScreenRecStandInSeam::encoderProcessId()));
        say(QStringLiteral("recording ") + recorder.writingPath());
    };
    QObject::connect(&startedCheck, &QTimer::timeout, &app, [&] {
        if (!started && recorder.isRecording()) {
            started = true;
            startedCheck.stop();
            announce();
        }
    });
    // Started once the window is on the screen, as the class's first student comes in after it.
    QTimer::singleShot(0, &app, [&] {
        const KLClassRecorder::StartResult result = recorder.start();
        if (result == KLClassRecorder::StartResult::Failed)
            app.exit(2);
        startedCheck.start();
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTimer framesTimer;
    framesTimer.setInterval(20);
    long long framesWanted = 0;
    QObject::connect(&framesTimer, &QTimer::timeout, &app, [&] {
        if (ScreenRecStandInSeam::framesRecorded() >= framesWanted) {
            framesTimer.stop();
            say(QStringLiteral("frames %1").arg(framesWanted));
        }
    });
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0)
            pending.append(buffer, int(got));
        while (pending.contains('\n') || got <= 0) {
            const int end = pending.indexOf('\n');
            const QByteArray line = end >= 0 ? pending.left(end) : pending;
            pending = end >= 0 ? pending.mid(end + 1) : QByteArray();
            if (line.startsWith("frames ")) {
                framesWanted = line.mid(7).toLongLong();
                framesTimer.start();
                continue;
            }
            if (line == "hammer") {
                window.hammer();
                continue;
            }
            if (line.startsWith("burn ")) {
                for (int i = line.mid(5).toInt(); i > 0; --i)
                    burners.emplace_back([&burning] {
                        volatile unsigned long long n = 0;
                        while (burning.load(std::memory_order_relaxed))
                            n = n + 1;
                    });
                continue;
            }
            if (line.startsWith("resize ")) {
                const QList<QByteArray> wh = line.mid(7).split(' ');
                window.setFixedSize(wh.value(0).toInt(), wh.value(1).toInt());
                continue;
            }
            if (line == "fullscreen") {
                window.setMinimumSize(0, 0);
                window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
                window.showFullScreen();
                continue;
            }
            if (line == "abort")
                std::abort();
            input.setEnabled(false);
            recorder.stop();
            say(QStringLiteral("stopped ") + recorder.filePath());
            app.quit();
            return;
        }
    });
    const int status = app.exec();
    burning = false;
    for (std::thread& burner : burners)
        burner.join();
    return status;
}
