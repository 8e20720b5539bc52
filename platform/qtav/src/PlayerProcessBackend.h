#pragma once

#include "QtAVStandInBackend.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <memory>

#include <sys/types.h>

class ForwardingSurface;
class QSocketNotifier;

// The library's own back end: plays in a process of its own, the player process ("media-player",
// player/media_player.cpp, found beside this library), which runs the Qt Multimedia back end
// (MultimediaBackend) and sends its reports and pictures back. Whatever a file's structures make the
// demuxers and decoders do happens there, within that process's limits, never in the program:
// - at most kMemoryBytes of data memory (its heap, anonymous mappings, thread stacks); a process that
//   kept half of it after a run is replaced at the next start();
// - thread stacks of 1 MB, so a reader that recurses once per nested structure ends that process;
// - at most kCpuMs of processor time for each processor it may use (four at most) spent without going
//   on: a run that showed pictures goes on by new pictures, one without (sound only, or none yet) by its
//   position; its opening, end or failure and a seek are going on too. Time spent while the process was
//   all but idle (paused, stopped) is not counted.
// A player process that ends or is ended during a run fails the run, with the reason; the next start()
// starts a new one. One process serves the back end's runs one after another, from the first start()
// until the back end goes, which ends it at once (and the process ends by itself when the program does,
// however it ends).
//
// The process is as untrusted as the files it reads: every message is checked, a picture must come in a
// sealed memory file of the size it says, and a message the protocol does not allow ends the process.
class PlayerProcessBackend : public QtAVStandInBackend
{
    Q_OBJECT

public:
    // Room for a 4K stream's pictures (3840 x 2160 took 547 MB here, 1080p 220 MB), whatever its
    // structures cost beyond them.
    static constexpr qint64 kMemoryBytes = 1024LL * 1024 * 1024;
    static constexpr int kCpuMs = 2000; // a processor's share
    // How long a player process may take to start (GStreamer's first look at its plugins on a loaded
    // machine included) before its run fails.
    static constexpr int kStartMs = 60000;
    // The largest picture taken: 4096 x 4096.
    static constexpr int kMaxSide = 4096;
    // More reports than this in a second break the protocol.
    static constexpr int kMaxMessagesPerSecond = 2000;

    explicit PlayerProcessBackend(QObject* parent = nullptr);
    ~PlayerProcessBackend() override;

    void setSource(const QString& source) override;
    void setSourceFile(int descriptor, const QString& name) override;
    void start() override;
    void setPaused(bool paused) override;
    void stop() override;
    void seek(qint64 positionMs) override;
    void setVolume(qreal volume) override;
    qint64 position() const override;
    qint64 duration() const override;
    void setVideoSurface(QAbstractVideoSurface* surface) override;

    // The player process running now, or -1 (for tests).
    pid_t process() const { return m_pid; }

private:
    bool launch(QString* why);
    // Ends the player process at once (SIGKILL) and collects it; the reason it ended, when it had ended
    // by itself (expectEnd: its socket came to its end, so it is waited for a little first).
    QString end(bool expectEnd = false);
    void send(const QByteArray& message, int fd = -1);
    void onWritable();
    void dropOutbox();
    void onReadable();
    // One message of the process; false when the protocol does not allow it.
    bool take(const QByteArray& message, int fd);
    bool takeFrame(const QByteArray& message, int fd);
    // The process ended (socketEnded: its socket came to its end), or broke the protocol, or went over a
    // limit: it is ended, and a run going on fails with why, or else the reason it ended.
    void lose(const QString& why, bool socketEnded = false);
    void watch();
    // The processor time the player process has used so far, in ms; -1 when unknown.
    qint64 processCpuMs() const;
    // Its data memory now (VmData), in bytes; -1 when unknown.
    qint64 processDataBytes() const;
    void progressed();

    pid_t m_pid = -1;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QSocketNotifier> m_writable;
    // Commands the process has not taken yet, each with our copy of a file sent beside it (-1 for none).
    struct Waiting
    {
        QByteArray message;
        int fd;
    };
    std::deque<Waiting> m_outbox;
    static constexpr size_t kMaxWaitingCommands = 10000;
    // Since the process last took a command that waited (valid while some wait).
    QElapsedTimer m_outboxStuck;
    static constexpr int kOutboxStuckMs = 10000;
    bool m_ready = false;
    QElapsedTimer m_sinceLaunch;
    // What the last start() plays.
    QString m_source;
    int m_sourceFile = -1; // our duplicate of an open file's descriptor, -1 for none
    bool m_fromFile = false;
    // Between start() and the run's end, failure or stop().
    bool m_running = false;
    bool m_paused = false;
    // The current run has shown a picture: from then on it goes on by its pictures, not its position.
    bool m_showsPictures = false;
    qint64 m_positionMs = 0;
    qint64 m_durationMs = 0;
    int m_volumePerThousand = 1000;
    // Numbers of commands: each start and seek has the next one. The reports of a run are taken only from
    // its start (m_run), its positions only from its last start or seek (m_place).
    qint32 m_lastCommand = 0;
    qint32 m_run = -1;
    qint32 m_place = -1;
    // The processor time of the process when it last went on (-1: it went on since the last look, which
    // takes it).
    qint64 m_cpuAtProgressMs = -1;
    // ... and at the last look.
    qint64 m_cpuAtWatchMs = -1;
    // What it may spend without going on (kCpuMs for each processor it may use), set at its start.
    qint64 m_cpuBudgetMs = kCpuMs;
    QTimer m_watch;
    // Counts the processes started, so an answer meant for one never goes to the next.
    quint64 m_launches = 0;
    // Pictures taken and not answered yet.
    int m_picturesUnanswered = 0;
    QElapsedTimer m_messageWindow;
    int m_messagesInWindow = 0;
    ForwardingSurface* m_surface = nullptr;
    QPointer<QAbstractVideoSurface> m_target;
};
