#include "PlayerProcessBackend.h"

#include "HelperSpawn.h"

#include "ForwardingSurface.h"
#include "PlayerVariables.h"
#include "PlayerWire.h"
#include "QtAVLog.h"
#include "QtAVStandInSeam.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSocketNotifier>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How often the process's processor time and life are looked at.
constexpr int kWatchMs = 250;
// Processor time a process may spend between two looks and still count as idle (4%).
constexpr qint64 kIdleMsPerWatch = 10;

// "media-player" beside the module this code is in (the library, wherever it was loaded from).
QString defaultProgram()
{
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void*>(&defaultProgram), &info) == 0 || info.dli_fname == nullptr)
        return QString();
    const QString module = QFile::decodeName(info.dli_fname);
    QString folder = QFileInfo(module).absolutePath();
    if (!module.contains(QLatin1Char('/')))
        folder = QFileInfo(QFile::decodeName("/proc/self/exe")).canonicalPath();
    return folder + QStringLiteral("/media-player");
}

// A picture's memory file as mapped.
struct Mapping
{
    void* address;
    size_t bytes;
};

QString deathText(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // GLib ends a process whose allocation failed with SIGTRAP.
        if (signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS || signal == SIGTRAP)
            return QStringLiteral("the player ended by signal %1 (out of memory at %2 MB, or its readers ran past "
                                  "their threads' stacks)")
                .arg(signal)
                .arg(PlayerProcessBackend::kMemoryBytes / (1024 * 1024));
        return QStringLiteral("the player ended by signal %1").arg(signal);
    }
    if (WIFEXITED(status))
        return QStringLiteral("the player ended with status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("the player ended");
}

// Run as the library is loaded, before any thread of the program reads the environment: only values are
// changed from then on, never variables added (which moves the environment array under its readers).
void fixVariablesForPlayers()
{
    fixWindowSinkVariables();
}
Q_CONSTRUCTOR_FUNCTION(fixVariablesForPlayers)

} // namespace

PlayerProcessBackend::PlayerProcessBackend(QObject* parent)
    : QtAVStandInBackend(parent), m_surface(new ForwardingSurface(this))
{
    m_watch.setInterval(kWatchMs);
    connect(&m_watch, &QTimer::timeout, this, &PlayerProcessBackend::watch);
}

PlayerProcessBackend::~PlayerProcessBackend()
{
    m_running = false;
    end();
    if (m_sourceFile >= 0)
        ::close(m_sourceFile);
}

bool PlayerProcessBackend::launch(QString* why)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        *why = QStringLiteral("no socket for the player: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The child's end blocks: it waits for commands with its event loop, and its own sends never wait.
    ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) & ~O_NONBLOCK);
    QString program = QtAVStandInSeam::playerProgram();
    if (program.isEmpty())
        program = defaultProgram();
    const QByteArray path = QFile::encodeName(program);
    const QByteArray memory = QByteArray::number(kMemoryBytes);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    const char* argv[] = {path.constData(), "--memory-bytes",   memory.constData(),
                          "--parent",       parent.constData(), nullptr};
    pid_t pid = -1;
    const int spawned = spawnHelper(path.constData(), argv, pair[1], &pid);
    ::close(pair[1]);
    if (spawned != 0) {
        ::close(pair[0]);
        *why = QStringLiteral("the player %1 cannot be run: %2")
                   .arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return false;
    }
    m_pid = pid;
    m_socket = pair[0];
    m_ready = false;
    ++m_launches;
    m_picturesUnanswered = 0;
    m_messageWindow.invalidate();
    m_cpuAtProgressMs = m_cpuAtWatchMs = -1;
    // A decoder's threads spend it together: 2 s for each processor the process may use, four at most
    // (a 4K picture took some 4 s of two processors' time to come).
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int processors = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    m_cpuBudgetMs = qint64(kCpuMs) * qBound(1, processors, 4);
    m_sinceLaunch.start();
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &PlayerProcessBackend::onReadable);
    m_watch.start();
    QByteArray volume(1, PlayerWire::kVolume);
    PlayerWire::putI32(&volume, m_volumePerThousand);
    send(volume);
    return true;
}

QString PlayerProcessBackend::end(bool expectEnd)
{
    m_watch.stop();
    dropOutbox();
    // Called from the notifier's own signal too: it goes once that has returned.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    QString why;
    if (m_pid > 0) {
        int status = 0;
        pid_t got = -1;
        do {
            got = ::waitpid(m_pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        // A process whose socket came to its end is gone or going: it is waited for a little, for why.
        for (int i = 0; got == 0 && expectEnd && i < 1000; ++i) {
            ::usleep(1000);
            got = ::waitpid(m_pid, &status, WNOHANG);
        }
        if (got == m_pid) {
            why = deathText(status);
        } else {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
    }
    m_ready = false;
    if (m_surface->isActive())
        m_surface->stop();
    return why;
}

void PlayerProcessBackend::send(const QByteArray& message, int fd)
{
    if (m_socket < 0)
        return;
    if (m_outbox.empty()) {
        if (PlayerWire::send(m_socket, message, fd))
            return;
        // Its end: gone, and why is what its end says.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lose(QString(), true);
            return;
        }
    }
    // The process is busy (a start takes it a while): what it has not read yet waits here, in order, with
    // its own copy of a file sent beside it. One that leaves this many unread is stuck.
    if (m_outbox.size() >= kMaxWaitingCommands) {
        lose(QStringLiteral("the player does not answer"));
        return;
    }
    if (m_outbox.empty())
        m_outboxStuck.start();
    m_outbox.push_back({message, fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1});
    if (!m_writable) {
        m_writable = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Write);
        connect(m_writable.get(), &QSocketNotifier::activated, this, &PlayerProcessBackend::onWritable);
    }
    m_writable->setEnabled(true);
}

void PlayerProcessBackend::onWritable()
{
    while (!m_outbox.empty() && m_socket >= 0) {
        const Waiting& next = m_outbox.front();
        if (!PlayerWire::send(m_socket, next.message, next.fd)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                lose(QString(), true);
            return;
        }
        if (next.fd >= 0)
            ::close(next.fd);
        m_outbox.pop_front();
        m_outboxStuck.start();
    }
    if (m_writable)
        m_writable->setEnabled(false);
}

void PlayerProcessBackend::dropOutbox()
{
    for (const Waiting& waiting : m_outbox) {
        if (waiting.fd >= 0)
            ::close(waiting.fd);
    }
    m_outbox.clear();
    if (m_writable) {
        m_writable->setEnabled(false);
        m_writable.release()->deleteLater();
    }
}

void PlayerProcessBackend::setSource(const QString& source)
{
    if (m_sourceFile >= 0)
        ::close(m_sourceFile);
    m_sourceFile = -1;
    m_fromFile = false;
    m_source = source;
}

void PlayerProcessBackend::setSourceFile(int descriptor, const QString& name)
{
    if (m_sourceFile >= 0)
        ::close(m_sourceFile);
    m_sourceFile = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    m_fromFile = true;
    m_source = name;
}

void PlayerProcessBackend::start()
{
    m_running = true;
    m_paused = false;
    m_showsPictures = false;
    m_positionMs = 0;
    // A process that kept half its memory after earlier runs (what a decoder keeps, or has left in
    // pieces) is replaced, so runs one after another never add up to its limit.
    if (m_pid > 0 && processDataBytes() > kMemoryBytes / 2)
        end();
    if (m_pid < 0) {
        QString why;
        if (!launch(&why)) {
            m_running = false;
            emit failed(why);
            return;
        }
    }
    // The test seams of the Qt Multimedia back end go with each run to the process that runs it.
    QByteArray settings(1, PlayerWire::kSettings);
    PlayerWire::putI32(&settings, QtAVStandInSeam::openTimeoutMs());
    PlayerWire::putI64(&settings, QtAVStandInSeam::soundOutputFailsAtMs());
    PlayerWire::putI32(&settings, QtAVStandInSeam::resumeSeekDelayMs());
    for (const qint64 ms : QtAVStandInSeam::takeStreamErrors())
        PlayerWire::putI64(&settings, ms);
    send(settings);
    if (m_fromFile)
        send(PlayerWire::kSourceFile + m_source.toUtf8(), m_sourceFile);
    else
        send(PlayerWire::kSource + m_source.toUtf8());
    m_run = m_place = ++m_lastCommand;
    QByteArray command(1, PlayerWire::kStart);
    PlayerWire::putI32(&command, m_run);
    send(command);
    progressed();
}

void PlayerProcessBackend::setPaused(bool paused)
{
    if (!m_running)
        return;
    m_paused = paused;
    send(QByteArray(1, PlayerWire::kPause) + (paused ? '\1' : '\0'));
}

void PlayerProcessBackend::stop()
{
    m_running = false;
    send(QByteArray(1, PlayerWire::kStop));
}

void PlayerProcessBackend::seek(qint64 positionMs)
{
    if (m_running)
        m_positionMs = positionMs;
    m_place = ++m_lastCommand;
    // A seek is going on: the pictures up to where it lands (from the key picture before it) are decoded
    // before one is shown.
    progressed();
    QByteArray message(1, PlayerWire::kSeek);
    PlayerWire::putI64(&message, positionMs);
    PlayerWire::putI32(&message, m_place);
    send(message);
}

void PlayerProcessBackend::setVolume(qreal volume)
{
    m_volumePerThousand = qRound(qBound<qreal>(0.0, volume, 1.0) * 1000);
    QByteArray message(1, PlayerWire::kVolume);
    PlayerWire::putI32(&message, m_volumePerThousand);
    send(message);
}

qint64 PlayerProcessBackend::position() const
{
    return m_positionMs;
}

qint64 PlayerProcessBackend::duration() const
{
    return m_durationMs;
}

void PlayerProcessBackend::setVideoSurface(QAbstractVideoSurface* surface)
{
    m_target = surface;
    m_surface->setTarget(surface);
}

void PlayerProcessBackend::onReadable()
{
    // The reports of one wake-up, up to the first picture: the window turns between pictures, and a
    // process that sends without end leaves the rest to the next turn.
    for (int i = 0; i < 256 && m_socket >= 0; ++i) {
        QByteArray message;
        int fd = -1;
        const PlayerWire::Received got = PlayerWire::receive(m_socket, &message, &fd);
        if (got == PlayerWire::Received::Nothing)
            return;
        if (got == PlayerWire::Received::End) {
            lose(QString(), true);
            return;
        }
        if (got == PlayerWire::Received::Broken) {
            lose(QStringLiteral("the player broke its protocol"));
            return;
        }
        // An honest process says some tens of things a second (positions ten times, pictures at their
        // rate); one that says thousands only keeps this process busy.
        if (!m_messageWindow.isValid() || m_messageWindow.elapsed() >= 1000) {
            m_messageWindow.start();
            m_messagesInWindow = 0;
        }
        const bool flooding = ++m_messagesInWindow > kMaxMessagesPerSecond;
        const bool picture = !message.isEmpty() && message.at(0) == PlayerWire::kFrame;
        const bool allowed = !flooding && take(message, fd);
        // A picture's memory file was checked to be one (closing it never waits); anything else goes aside.
        if (picture && allowed)
            ::close(fd);
        else
            PlayerWire::closeAside(fd);
        if (!allowed) {
            lose(flooding ? QStringLiteral("the player sends more than %1 reports a second").arg(kMaxMessagesPerSecond)
                          : QStringLiteral("the player broke its protocol"));
            return;
        }
        if (picture)
            return;
    }
}

bool PlayerProcessBackend::take(const QByteArray& message, int fd)
{
    if (message.isEmpty())
        return false;
    const char kind = message.at(0);
    if (kind != PlayerWire::kFrame && fd >= 0)
        return false;
    if (!m_ready) {
        // Its start's processor time is no file's.
        if (kind != PlayerWire::kReady || message.size() != 1)
            return false;
        m_ready = true;
        progressed();
        return true;
    }
    int at = 1;
    if (kind == PlayerWire::kFrame)
        return takeFrame(message, fd);
    if (kind == PlayerWire::kFrameStop) {
        if (m_surface->isActive())
            m_surface->stop();
        return message.size() == 1;
    }
    qint32 number = 0;
    if (!PlayerWire::takeI32(message, &at, &number))
        return false;
    // A report of a run before the current one, or a position from before the last seek: it was sent
    // before the command that makes it stale got there.
    const bool current = m_running && number == (kind == PlayerWire::kPosition ? m_place : m_run);
    switch (kind) {
    case PlayerWire::kOpened:
        if (current) {
            progressed();
            emit opened();
        }
        return true;
    case PlayerWire::kFinished:
        if (current) {
            progressed();
            m_running = false;
            emit finished();
        }
        return true;
    case PlayerWire::kFailed:
        if (current) {
            progressed();
            m_running = false;
            emit failed(QString::fromUtf8(message.mid(at)).left(1000));
        }
        return true;
    case PlayerWire::kPosition: {
        qint64 ms = 0;
        if (!PlayerWire::takeI64(message, &at, &ms) || ms < 0)
            return false;
        if (!current)
            return true;
        // A run without pictures goes on by its position; one with pictures by its pictures.
        if (!m_showsPictures && ms != m_positionMs)
            progressed();
        m_positionMs = ms;
        emit positionChanged(ms);
        return true;
    }
    case PlayerWire::kDuration: {
        qint64 ms = 0;
        if (!PlayerWire::takeI64(message, &at, &ms) || ms < 0)
            return false;
        if (number == m_run) {
            m_durationMs = ms;
            emit durationChanged(ms);
        }
        return true;
    }
    default: return false;
    }
}

bool PlayerProcessBackend::takeFrame(const QByteArray& message, int fd)
{
    int at = 1;
    qint32 run = 0;
    qint32 width = 0;
    qint32 height = 0;
    if (fd < 0 || !PlayerWire::takeI32(message, &at, &run) || !PlayerWire::takeI32(message, &at, &width) ||
        !PlayerWire::takeI32(message, &at, &height) || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        return false;
    // Two at most before this process answered; it answers once the window turned after each.
    if (++m_picturesUnanswered > 2)
        return false;
    // The picture must be a memory file that neither side can change or cut short any more: one that
    // shrank while this process reads it would end it.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    const int needed = F_SEAL_SHRINK | F_SEAL_WRITE;
    const qint64 bytes = qint64(width) * height * 4;
    struct stat status = {};
    if (seals < 0 || (seals & needed) != needed || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != bytes)
        return false;
    QTimer::singleShot(0, this, [this, launch = m_launches] {
        if (launch != m_launches || m_socket < 0)
            return;
        --m_picturesUnanswered;
        send(QByteArray(1, PlayerWire::kFrameTaken));
    });
    // A picture of an earlier run, sent before its start got there.
    if (!m_running || run != m_run)
        return true;
    void* mapped = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    // The picture is read where it lies, not copied: the mapping goes with the image's last copy (a
    // writer of it takes a copy of its own first).
    auto* mapping = new Mapping{mapped, size_t(bytes)};
    const QImage image(
        static_cast<const uchar*>(mapped), width, height, width * 4, QImage::Format_RGB32,
        [](void* info) {
            auto* done = static_cast<Mapping*>(info);
            ::munmap(done->address, done->bytes);
            delete done;
        },
        mapping);
    m_showsPictures = true;
    progressed();
    const QVideoFrame frame(image);
    if (!m_surface->isActive() || m_surface->surfaceFormat().frameSize() != image.size()) {
        if (m_surface->isActive())
            m_surface->stop();
        m_surface->start(QVideoSurfaceFormat(image.size(), QVideoFrame::Format_RGB32));
    }
    m_surface->present(frame);
    return true;
}

void PlayerProcessBackend::lose(const QString& why, bool socketEnded)
{
    const QString ended = end(socketEnded);
    const QString reason = !why.isEmpty() ? why : !ended.isEmpty() ? ended : QStringLiteral("the player ended");
    QTAV_DEBUG() << "player process lost:" << reason;
    if (!m_running)
        return;
    m_running = false;
    emit failed(reason);
}

void PlayerProcessBackend::progressed()
{
    // The next look takes its processor time as where it went on from: /proc is read four times a second,
    // never for each picture or position.
    m_cpuAtProgressMs = -1;
}

void PlayerProcessBackend::watch()
{
    if (m_pid < 0)
        return;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        lose(deathText(status));
        return;
    }
    if (!m_ready) {
        if (m_sinceLaunch.elapsed() > kStartMs)
            lose(QStringLiteral("the player did not start within %1 s").arg(kStartMs / 1000));
        return;
    }
    const qint64 cpu = processCpuMs();
    if (cpu < 0)
        return;
    if (m_cpuAtProgressMs < 0 || m_cpuAtWatchMs < 0) {
        m_cpuAtProgressMs = m_cpuAtWatchMs = cpu;
        return;
    }
    // A process that was all but idle since the last look (paused, or waiting for the disk) spent nothing
    // worth counting: a run paused for hours is never ended for its clock's ticks.
    if (cpu - m_cpuAtWatchMs <= kIdleMsPerWatch)
        m_cpuAtProgressMs += cpu - m_cpuAtWatchMs;
    m_cpuAtWatchMs = cpu;
    if (cpu - m_cpuAtProgressMs > m_cpuBudgetMs)
        lose(QStringLiteral("playing it costs more than %1 s of processor time without going on")
                 .arg(m_cpuBudgetMs / 1000));
    // Commands it has not taken for 10 s (and the files beside them): it is stuck.
    if (!m_outbox.empty() && m_outboxStuck.isValid() && m_outboxStuck.elapsed() > kOutboxStuckMs)
        lose(QStringLiteral("the player does not answer"));
}

qint64 PlayerProcessBackend::processCpuMs() const
{
    if (m_pid < 0)
        return -1;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = stat.read(1024);
    // "pid (name) state ppid ...": the name may hold anything; the user and system times are the 12th and
    // 13th fields after its last ')'.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    if (fields.size() < 13)
        return -1;
    const long ticksPerS = ::sysconf(_SC_CLK_TCK);
    if (ticksPerS <= 0)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / ticksPerS;
}

qint64 PlayerProcessBackend::processDataBytes() const
{
    if (m_pid < 0)
        return -1;
    QFile status(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = status.read(8192);
    const int at = text.indexOf("\nVmData:");
    if (at < 0)
        return -1;
    const int end = text.indexOf('\n', at + 1);
    const QByteArray field = text.mid(at + 8, end < 0 ? -1 : end - at - 8).trimmed(); // "123456 kB"
    return field.left(field.indexOf(' ')).toLongLong() * 1024;
}
