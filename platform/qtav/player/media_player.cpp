// The player library's player process: plays one file at a time with the library's Qt Multimedia back end
// (GStreamer underneath), for a PlayerProcessBackend in the program, whose commands it takes and to which
// it reports, over the socket that is its standard input (PlayerWire.h). Its pictures go back as RGB32
// images, each in a sealed memory file of its own, at most two the program has not taken yet; a newer
// picture replaces one that waits. Media files are untrusted: whatever their structures make the demuxers
// and decoders do happens here, held to this process's limits (its data memory, set by the program's
// argument, and stacks of 1 MB for its threads), not in the program.
#include "FrameSurface.h"
#include "MultimediaBackend.h"
#include "PlayerWire.h"
#include "QtAVStandInSeam.h"

#include <QCoreApplication>
#include <QImage>
#include <QSocketNotifier>
#include <QVideoSurfaceFormat>

#include <deque>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kSocket = 0;
// Pictures sent and not yet taken by the program.
constexpr int kFramesInFlight = 2;
constexpr int kMaxSide = 4096;
// Reports held behind a picture that waits for the program to take one.
constexpr size_t kMaxWaiting = 10000;

// The surface the back end renders into: it tells the program when the pipeline stops its picture output,
// and hands each picture it converted on (FrameSurface converts on a thread of its own).
class ShippingSurface : public FrameSurface
{
public:
    using FrameSurface::FrameSurface;
    std::function<void()> stopped;
    void stop() override
    {
        FrameSurface::stop();
        if (stopped)
            stopped();
    }
};

class PlayerProcess : public QObject
{
public:
    PlayerProcess() : m_notifier(kSocket, QSocketNotifier::Read)
    {
        m_backend.setVideoSurface(&m_surface);
        connect(&m_surface, &FrameSurface::frameArrived, this, [this] { offerFrame(m_surface.latest()); });
        m_surface.stopped = [this] { say(QByteArray(1, PlayerWire::kFrameStop)); };
        connect(&m_backend, &QtAVStandInBackend::opened, this, [this] { say(report(PlayerWire::kOpened, m_run)); });
        connect(&m_backend, &QtAVStandInBackend::finished, this, [this] {
            shipLastFrame();
            say(report(PlayerWire::kFinished, m_run));
        });
        connect(&m_backend, &QtAVStandInBackend::failed, this, [this](const QString& reason) {
            shipLastFrame();
            say(report(PlayerWire::kFailed, m_run) + reason.left(1000).toUtf8());
        });
        connect(&m_backend, &QtAVStandInBackend::positionChanged, this, [this](qint64 ms) {
            QByteArray message = report(PlayerWire::kPosition, m_place);
            PlayerWire::putI64(&message, ms);
            say(message);
        });
        connect(&m_backend, &QtAVStandInBackend::durationChanged, this, [this](qint64 ms) {
            QByteArray message = report(PlayerWire::kDuration, m_run);
            PlayerWire::putI64(&message, ms);
            say(message);
        });
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { take(); });
    }

private:
    static QByteArray report(char kind, qint32 number)
    {
        QByteArray message(1, kind);
        PlayerWire::putI32(&message, number);
        return message;
    }

    void take()
    {
        for (;;) {
            QByteArray message;
            int fd = -1;
            const PlayerWire::Received got = PlayerWire::receive(kSocket, &message, &fd);
            if (got == PlayerWire::Received::Nothing)
                return;
            if (got != PlayerWire::Received::Message || message.isEmpty()) {
                // The program is gone (or broke the protocol): nothing is left to play for.
                ::_exit(0);
            }
            obey(message, fd);
            if (fd >= 0)
                ::close(fd);
        }
    }

    void obey(const QByteArray& message, int fd)
    {
        const QByteArray text = message.mid(1);
        int at = 1;
        switch (message.at(0)) {
        case PlayerWire::kSettings: {
            qint32 openTimeout = 0;
            qint64 soundFailsAt = -1;
            qint32 resumeDelay = 0;
            if (!PlayerWire::takeI32(message, &at, &openTimeout) || !PlayerWire::takeI64(message, &at, &soundFailsAt) ||
                !PlayerWire::takeI32(message, &at, &resumeDelay))
                return;
            QList<qint64> errorsAt;
            for (qint64 ms = 0; PlayerWire::takeI64(message, &at, &ms);)
                errorsAt << ms;
            QtAVStandInSeam::setOpenTimeoutMs(openTimeout);
            QtAVStandInSeam::setSoundOutputFailsAtMs(soundFailsAt);
            QtAVStandInSeam::setResumeSeekDelayMs(resumeDelay);
            if (!errorsAt.isEmpty())
                QtAVStandInSeam::setStreamErrorsAtMs(errorsAt);
            return;
        }
        case PlayerWire::kSource: m_backend.setSource(QString::fromUtf8(text)); return;
        case PlayerWire::kSourceFile: m_backend.setSourceFile(fd, QString::fromUtf8(text)); return;
        case PlayerWire::kStart:
            if (!PlayerWire::takeI32(message, &at, &m_run))
                return;
            m_place = m_run;
            // A picture of the run before that still waits goes; what was said behind it goes on.
            if (m_waitingFrame.has_value()) {
                m_waitingFrame.reset();
                std::deque<QByteArray> waiting;
                waiting.swap(m_waiting);
                for (const QByteArray& said : waiting)
                    say(said);
            }
            m_surface.clear();
            m_shipped = QImage();
            m_backend.start();
            return;
        case PlayerWire::kPause: m_backend.setPaused(text.startsWith('\1')); return;
        case PlayerWire::kStop: m_backend.stop(); return;
        case PlayerWire::kSeek: {
            qint64 ms = 0;
            if (!PlayerWire::takeI64(message, &at, &ms) || !PlayerWire::takeI32(message, &at, &m_place))
                return;
            m_backend.seek(ms);
            return;
        }
        case PlayerWire::kVolume: {
            qint32 perThousand = 0;
            if (PlayerWire::takeI32(message, &at, &perThousand))
                m_backend.setVolume(qBound(0, perThousand, 1000) / 1000.0);
            return;
        }
        case PlayerWire::kFrameTaken:
            if (m_inFlight > 0)
                --m_inFlight;
            sendWaiting();
            return;
        default: return;
        }
    }

    // The end of a run: its last picture goes before the report, so the program shows it by then.
    void shipLastFrame()
    {
        m_surface.settle();
        const QImage last = m_surface.latest();
        if (!last.isNull() && last.cacheKey() != m_shipped.cacheKey())
            offerFrame(last);
    }

    void offerFrame(const QImage& image)
    {
        if (image.isNull())
            return;
        m_shipped = image;
        if (m_inFlight < kFramesInFlight && !m_waitingFrame.has_value()) {
            shipFrame(image);
            return;
        }
        // Waits for the program to take one; reports said meanwhile wait behind it.
        m_waitingFrame = image;
    }

    void shipFrame(const QImage& image)
    {
        // The program takes pictures of 4096 x 4096 at most.
        QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        if (rgb.width() > kMaxSide || rgb.height() > kMaxSide)
            rgb = rgb.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio);
        if (rgb.isNull() || rgb.width() < 1 || rgb.height() < 1)
            return;
        const int rowBytes = rgb.width() * 4;
        const qint64 bytes = qint64(rowBytes) * rgb.height();
        const int memory = ::memfd_create("picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memory < 0)
            return;
        bool written = ::ftruncate(memory, bytes) == 0;
        for (int row = 0; written && row < rgb.height(); ++row)
            written = ::pwrite(memory, rgb.constScanLine(row), size_t(rowBytes), off_t(row) * rowBytes) == rowBytes;
        // Sealed: the program reads the picture as it was sent, and can rely on its size.
        written =
            written && ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
        if (written) {
            QByteArray message = report(PlayerWire::kFrame, m_run);
            PlayerWire::putI32(&message, rgb.width());
            PlayerWire::putI32(&message, rgb.height());
            if (PlayerWire::send(kSocket, message, memory))
                ++m_inFlight;
        }
        ::close(memory);
    }

    void say(const QByteArray& message)
    {
        if (m_waitingFrame.has_value()) {
            // A program that takes no picture for this long is stuck, and ends this process anyway.
            if (m_waiting.size() >= kMaxWaiting)
                ::_exit(0);
            m_waiting.push_back(message);
            return;
        }
        if (!PlayerWire::send(kSocket, message)) {
            // The program stopped reading: it is gone or stuck, and ends this process either way.
            ::_exit(0);
        }
    }

    void sendWaiting()
    {
        if (!m_waitingFrame.has_value() || m_inFlight >= kFramesInFlight)
            return;
        const QImage frame = *m_waitingFrame;
        m_waitingFrame.reset();
        shipFrame(frame);
        std::deque<QByteArray> waiting;
        waiting.swap(m_waiting);
        for (const QByteArray& message : waiting)
            say(message);
    }

    QSocketNotifier m_notifier;
    ShippingSurface m_surface;
    MultimediaBackend m_backend;
    int m_inFlight = 0;
    // The numbers of the last start and of the last start or seek taken.
    qint32 m_run = 0;
    qint32 m_place = 0;
    std::optional<QImage> m_waitingFrame;
    std::deque<QByteArray> m_waiting;
    QImage m_shipped;
};

// Limits set before anything else runs: threads made from here on get stacks of 1 MB (a demuxer that
// recurses once per nested structure runs past one here, not past the program's), the data memory is
// bytes, no core is written, and the process ends with the program that started it.
bool setLimits(long long memoryBytes, pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        return false;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_setstacksize(&attributes, 1024 * 1024);
        ::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    if (memoryBytes > 0) {
        struct rlimit memory = {rlim_t(memoryBytes), rlim_t(memoryBytes)};
        if (::setrlimit(RLIMIT_DATA, &memory) != 0)
            return false;
    }
    return true;
}

} // namespace

// media-player --memory-bytes N --parent PID
int main(int argc, char** argv)
{
    long long memoryBytes = 0;
    pid_t parent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray name = argv[i];
        if (name == "--memory-bytes")
            memoryBytes = QByteArray(argv[i + 1]).toLongLong();
        else if (name == "--parent")
            parent = pid_t(QByteArray(argv[i + 1]).toLongLong());
    }
    if (!setLimits(memoryBytes, parent))
        return 2;
    QCoreApplication app(argc, argv);
    PlayerProcess player; // makes the first pipeline: GStreamer and its plugins are loaded by now
    if (!PlayerWire::send(kSocket, QByteArray(1, PlayerWire::kReady)))
        return 1;
    return app.exec();
}
