#include "ScreenRecorder.h"

#include "ScreenRecLog.h"
#include "X11WindowFinder.h"
#include "libmedia.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSize>
#include <QStandardPaths>

#include <algorithm>
#include <csignal>
#include <utility>

#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const char* const kDefaultEncoder = "ffmpeg";
constexpr int kDefaultStartTimeoutMs = 30000;
constexpr int kDefaultStopTimeoutMs = 10000;
// How long the encoder with the sound input may take to open it (it takes its first frame right after)
// before the guard gives it up and the held encoder with a silent track takes over. The start of the
// recording waits for it on the program's main thread, so it is short; yet a device that is merely slow
// (a PulseAudio server started on demand, a Bluetooth headset switching its profile: a second or two)
// and ffmpeg's own start on a loaded machine (3.3 s seen at worst) fit in it. A sound input slower than
// this is not recorded this time: the recording has a silent track, and the log says so.
constexpr int kDefaultSoundInputWaitMs = 5000;
// After the stop timeout: how long a terminated encoder, then a killed one, is waited for.
constexpr int kTerminateWaitMs = 3000;
constexpr int kKillWaitMs = 5000;
constexpr int kMaxFramesPerSecond = 120;
// The end of the encoder's error output kept for the log.
constexpr int kErrorTailBytes = 4096;
// Frames waiting in the encoder for its encoding: a full-screen frame is several megabytes, so an
// encoder that falls behind must make the guard wait (and repeat or leave out frames) rather than hold
// them.
constexpr int kGrabQueuePackets = 4;

// The encoder's guard, a program beside this library: it grabs the window, runs the encoder on its
// frames and ends them once, on the stop ("q") or when the program is gone (see
// guard/screenrec_guard.cpp).
const char* const kGuardName = "screenrec-guard";
// The guard's lines on standard output: the encoder's process id; that the encoder took its first frame;
// the frames written so far; that the sound input could not be opened (a silent track is recorded).
const char* const kEncoderPidKey = "encoder_pid=";
const char* const kRecordingLine = "recording";
const char* const kFramesKey = "frames=";
const char* const kSoundFailedLine = "sound_input_failed";
// Before kSoundFailedLine where the sound input did not open within the guard's wait.
const char* const kSoundWaitedKey = "sound_input_waited_ms=";

// The guard, in this library's folder; empty when the library's file cannot be found.
QString guardProgram()
{
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void*>(&libmedia_startup), &info) == 0 || info.dli_fname == nullptr) {
        return QString();
    }
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QLatin1Char('/') + QLatin1String(kGuardName);
}

// However the program ends (a crash, SIGKILL, SIGTERM, Ctrl-C to its terminal, a lost display), the
// encoder is asked once to finish its file, and finishes it. Not by the kernel's signal on the death
// of its parent: that comes once per thread of the parent as each dies in turn, and ffmpeg gives up at
// once, its file unfinished, on its fourth signal; the program has dozens of threads. The end of a pipe
// comes once: the guard reads its input from this program and tells the encoder when it ends. The
// guard runs in a session of its own, so a terminal's signals to the program's process group do not
// reach it or the encoder, and ignores the usual ending signals.
class EncoderProcess : public QProcess
{
protected:
    // Runs in the child between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override
    {
        ::setsid();
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(signalNumber, &ignore, nullptr);
        }
    }
};

bool looksLikeAlsaDevice(const QString& id)
{
    return id == QLatin1String("default") || id.startsWith(QLatin1String("hw:")) ||
           id.startsWith(QLatin1String("plughw:")) || id.startsWith(QLatin1String("sysdefault"));
}

// The encoder's sound input: the given device, or silence when id is empty. A device gives its samples
// as the clock goes; silence is made on demand, so it is read at the clock's pace ("-re"): unpaced, the
// encoder makes it as fast as it can whenever the picture has nothing to give, ahead of the picture by as
// much as its muxer holds.
QStringList audioInputArguments(const QByteArray& latin1Id)
{
    const QString id = QString::fromLatin1(latin1Id);
    if (id.isEmpty()) {
        return {"-re", "-f", "lavfi", "-i", "anullsrc=channel_layout=mono:sample_rate=48000"};
    }
    if (id.startsWith(QLatin1String("alsa:"))) {
        return {"-thread_queue_size", "512", "-f", "alsa", "-i", id.mid(5)};
    }
    if (looksLikeAlsaDevice(id)) {
        return {"-thread_queue_size", "512", "-f", "alsa", "-i", id};
    }
    return {"-thread_queue_size", "512", "-f", "pulse", "-i", id};
}

// The size of the recording: the window's at the start, cut to even numbers (H.264 in 4:2:0 needs them).
QSize frameSizeOf(const X11WindowFinder::Target& target)
{
    return QSize(std::max(2, target.width / 2 * 2), std::max(2, target.height / 2 * 2));
}

// The encoder's arguments: the sound input first, so that an encoder that cannot open it exits before
// it takes a picture, then the guard's raw frames on its standard input (see guard/screenrec_guard.cpp),
// which the guard takes from the window's own picture at the recording's rate. The file ends with the
// frames (the guard closes that input once, on the stop or when the program is gone), the sound with it.
QStringList buildEncoderArguments(QSize frameSize, int framesPerSecond, const QByteArray& audioInput,
                                  const QString& path)
{
    const QString fps = QString::number(framesPerSecond);
    QStringList args{"-hide_banner", "-nostats", "-nostdin", "-loglevel", "warning", "-y"};
    args << audioInputArguments(audioInput);
    args += QStringList{"-thread_queue_size",
                        QString::number(kGrabQueuePackets),
                        "-f",
                        "rawvideo",
                        "-pix_fmt",
                        "yuv420p",
                        "-video_size",
                        QStringLiteral("%1x%2").arg(frameSize.width()).arg(frameSize.height()),
                        "-framerate",
                        fps,
                        "-i",
                        "pipe:0"};
    args += QStringList{"-map", "1:v", "-map", "0:a", "-shortest"};
    args += QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"};
    args += QStringList{"-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-f", "mp4"};
    // "file:" keeps a path with a colon from being taken for a protocol and one with a leading dash
    // for an option.
    args << QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
    return args;
}

// Whether the process runs with file as its last argument (an encoder of this library's, writing it).
bool writesFile(long long pid, const QString& file)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (file.isEmpty() || !cmdline.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray arguments = cmdline.readAll();
    if (arguments.endsWith('\0')) {
        arguments.chop(1);
    }
    return arguments.mid(arguments.lastIndexOf('\0') + 1) == QFile::encodeName(file);
}

} // namespace

ScreenRecorder& ScreenRecorder::instance()
{
    // Never destroyed: a recording still running when the application ends is finished by the
    // post routine that startup() adds, while Qt is still there.
    static ScreenRecorder* recorder = new ScreenRecorder;
    return *recorder;
}

ScreenRecorder::~ScreenRecorder() = default;

bool ScreenRecorder::startup()
{
    if (!m_postRoutineAdded && QCoreApplication::instance() != nullptr) {
        qAddPostRoutine(&ScreenRecorder::stopAtExit);
        m_postRoutineAdded = true;
    }
    const QString program = m_encoderProgram.isEmpty() ? QString::fromLatin1(kDefaultEncoder) : m_encoderProgram;
    const bool found = program.contains(QLatin1Char('/')) ? QFileInfo(program).isExecutable()
                                                          : !QStandardPaths::findExecutable(program).isEmpty();
    if (!found) {
        qCWarning(lcScreenRec) << "screen recording unavailable: encoder" << program << "not found";
    }
    m_guardProgram = guardProgram();
    const bool guardFound = QFileInfo(m_guardProgram).isExecutable();
    if (!guardFound) {
        qCWarning(lcScreenRec) << "screen recording unavailable: the encoder's guard" << m_guardProgram << "not found";
    }
    m_startedUp = found && guardFound;
    return m_startedUp;
}

void ScreenRecorder::setAudioInput(const QByteArray& latin1DeviceId)
{
    m_audioInput = latin1DeviceId;
}

void ScreenRecorder::setWindowTitle(const QString& title)
{
    m_windowTitle = title;
}

int ScreenRecorder::start(const QString& path, int framesPerSecond, int mode)
{
    if (!m_startedUp) {
        qCWarning(lcScreenRec) << "recording not started: the library was not started up";
        return LIBMEDIA_ERR_NOT_STARTED_UP;
    }
    if (m_process && !m_endedEarly) {
        qCWarning(lcScreenRec) << "recording not started: already recording to" << m_path;
        return LIBMEDIA_ERR_BUSY;
    }
    if (m_process) {
        // The previous encoder ended on its own and was never stopped.
        discardProcess();
    }
    if (path.isEmpty() || framesPerSecond < 1 || framesPerSecond > kMaxFramesPerSecond) {
        qCWarning(lcScreenRec) << "recording not started: path" << path << "at" << framesPerSecond << "fps";
        return LIBMEDIA_ERR_INVALID_ARGUMENT;
    }
    const QFileInfo file(path);
    if (file.isDir() || !file.absoluteDir().exists()) {
        qCWarning(lcScreenRec) << "recording not started: cannot write" << path;
        return LIBMEDIA_ERR_OUTPUT;
    }
    const QByteArray display = qgetenv("DISPLAY");
    X11WindowFinder::Target target;
    // Until this program's own window is shown the recording is black; the guard takes it once it is.
    QString notShown;
    switch (X11WindowFinder(display).find(m_windowTitle, &target)) {
    case X11WindowFinder::Outcome::NoDisplay:
        qCWarning(lcScreenRec) << "recording not started: no X display" << display;
        return LIBMEDIA_ERR_NO_DISPLAY;
    case X11WindowFinder::Outcome::NoWindow:
        qCWarning(lcScreenRec) << "recording not started: this program has no window titled" << m_windowTitle
                               << "on the screen";
        return LIBMEDIA_ERR_NO_WINDOW;
    case X11WindowFinder::Outcome::OwnerUnknown:
        qCWarning(lcScreenRec) << "the X server cannot say which program made a window (no X-Resource extension "
                                  "1.2, or it does not see this process): no window is recorded, the recording "
                                  "is black";
        notShown = QStringLiteral(" (none of this program's can be told: black)");
        break;
    case X11WindowFinder::Outcome::NotShown:
        notShown = QStringLiteral(" (not shown: black until it is)");
        break;
    case X11WindowFinder::Outcome::Found: break;
    }

    const QSize frameSize = frameSizeOf(target);
    const QString encoder = m_encoderProgram.isEmpty() ? QString::fromLatin1(kDefaultEncoder) : m_encoderProgram;
    QStringList guardArguments{"--display",
                               QString::fromLocal8Bit(display),
                               "--window",
                               QString::number(target.windowId),
                               "--title",
                               m_windowTitle,
                               "--program",
                               QString::number(::getpid()),
                               "--size",
                               QStringLiteral("%1x%2").arg(frameSize.width()).arg(frameSize.height()),
                               "--fps",
                               QString::number(framesPerSecond),
                               "--sound-wait",
                               QString::number(m_soundInputWaitMs > 0 ? m_soundInputWaitMs : kDefaultSoundInputWaitMs),
                               "--",
                               encoder};
    guardArguments += buildEncoderArguments(frameSize, framesPerSecond, m_audioInput, path);
    if (!m_audioInput.isEmpty()) {
        // Where the sound input cannot be opened, the guard starts this one at once in its place.
        guardArguments << "--or" << encoder << buildEncoderArguments(frameSize, framesPerSecond, QByteArray(), path);
    }
    if (!launch(guardArguments)) {
        return LIBMEDIA_ERR_ENCODER;
    }
    m_path = path;
    QProcess* p = m_process.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [this] { readProgress(); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [this] { keepErrorOutput(); });
    QObject::connect(p, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), p,
                     [this] { onEncoderFinished(); });
    const QString what = !m_windowTitle.isEmpty() ? QStringLiteral("window \"%1\"%2").arg(m_windowTitle, notShown)
                                                  : QStringLiteral("whole screen");
    qCInfo(lcScreenRec).nospace().noquote()
        << "recording started: \"" << path << "\" at " << framesPerSecond << " fps, " << what << " " << target.width
        << "x" << target.height << " into " << frameSize.width() << "x" << frameSize.height() << ", mode " << mode;
    if (p->state() == QProcess::NotRunning) {
        // It ended while start waited for its first report, before finished could be heard.
        onEncoderFinished();
    }
    return LIBMEDIA_OK;
}

int ScreenRecorder::stop()
{
    if (!m_process) {
        return LIBMEDIA_ERR_NOT_RECORDING;
    }
    m_stopping = true;
    int result = LIBMEDIA_OK;
    if (m_endedEarly) {
        result = LIBMEDIA_ERR_UNFINISHED;
    } else {
        // "q" makes the guard end the encoder's frames, on which the encoder finishes the file (the MP4
        // index) and exits.
        m_process->write("q");
        m_process->closeWriteChannel();
        const int timeoutMs = m_stopTimeoutMs > 0 ? m_stopTimeoutMs : kDefaultStopTimeoutMs;
        if (!m_process->waitForFinished(timeoutMs)) {
            qCWarning(lcScreenRec) << "encoder did not finish" << m_path << "within" << timeoutMs << "ms; ending it";
            result = LIBMEDIA_ERR_UNFINISHED;
        } else if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0) {
            qCWarning(lcScreenRec) << "encoder failed while finishing" << m_path << "exit code"
                                   << m_process->exitCode();
            result = LIBMEDIA_ERR_UNFINISHED;
        }
    }
    readProgress();
    keepErrorOutput();
    if (result != LIBMEDIA_OK && !m_errorTail.isEmpty()) {
        qCWarning(lcScreenRec).noquote() << "encoder said:" << QString::fromLocal8Bit(m_errorTail);
    }
    // The picture is written at a constant rate: where the grab had no new picture in time, the guard
    // repeats the one before, so the frames alone look complete whatever the grab missed.
    qCInfo(lcScreenRec).nospace().noquote()
        << "recording stopped: \"" << m_path << "\", " << m_frames.written << " frames, " << m_frames.repeated
        << " repeated, " << m_frames.dropped << " dropped" << (result == LIBMEDIA_OK ? "" : ", file unfinished");
    discardProcess();
    return result;
}

bool ScreenRecorder::launch(const QStringList& guardArguments)
{
    // The encoder's own arguments, and those of the one the guard starts where the sound input fails.
    const int encoderAt = guardArguments.indexOf(QStringLiteral("--")) + 2;
    const int fallbackAt = guardArguments.indexOf(QStringLiteral("--or"), encoderAt);
    m_arguments = guardArguments.mid(encoderAt, fallbackAt < 0 ? -1 : fallbackAt - encoderAt);
    m_fallbackArguments = fallbackAt < 0 ? QStringList() : guardArguments.mid(fallbackAt + 2);
    m_frames = ScreenRecStandInSeam::FrameCounts();
    m_encoderPid = 0;
    m_progressSeen = false;
    m_soundFailed = false;
    m_soundWaitedMs = 0;
    m_stopping = false;
    m_endedEarly = false;
    m_errorTail.clear();
    m_process = std::make_unique<EncoderProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setProgram(m_guardProgram);
    m_process->setArguments(guardArguments);
    const int timeoutMs = m_startTimeoutMs > 0 ? m_startTimeoutMs : kDefaultStartTimeoutMs;
    QElapsedTimer elapsed;
    elapsed.start();
    m_process->start();
    if (!m_process->waitForStarted(timeoutMs)) {
        qCWarning(lcScreenRec) << "the encoder's guard" << m_guardProgram
                               << "cannot be started:" << m_process->errorString();
        discardProcess();
        return false;
    }
    // Recording has begun once the encoder took its first frame; an encoder that cannot open the sound
    // input or the file exits before that (the guard then starts one with a silent track).
    while (!readProgress()) {
        keepErrorOutput();
        const qint64 leftMs = timeoutMs - elapsed.elapsed();
        if (leftMs <= 0 || m_process->state() != QProcess::Running) {
            break;
        }
        m_process->waitForReadyRead(static_cast<int>(leftMs));
    }
    if (m_soundFailed && m_soundWaitedMs > 0) {
        qCWarning(lcScreenRec) << "sound input" << QString::fromLatin1(m_audioInput) << "did not open within"
                               << m_soundWaitedMs << "ms; recording a silent sound track";
    } else if (m_soundFailed) {
        qCWarning(lcScreenRec) << "sound input" << QString::fromLatin1(m_audioInput)
                               << "cannot be recorded; recording a silent sound track";
    }
    if (m_progressSeen) {
        return true;
    }
    keepErrorOutput();
    if (m_process->state() == QProcess::Running) {
        qCWarning(lcScreenRec) << "encoder did not begin recording within" << timeoutMs << "ms";
    } else {
        qCWarning(lcScreenRec) << "encoder exited at once with code" << m_process->exitCode();
    }
    if (!m_errorTail.isEmpty()) {
        qCWarning(lcScreenRec).noquote() << "encoder said:" << QString::fromLocal8Bit(m_errorTail);
    }
    if (m_process->state() == QProcess::NotRunning && m_encoderPid > 0 &&
        writesFile(m_encoderPid, m_arguments.value(m_arguments.size() - 1))) {
        // The guard is gone (killed) before its encoder took a frame: the encoder, which may be still
        // opening its sound input, would write the file later for a recording reported as not started.
        // It took no frame, so it is owed no finish.
        ::kill(pid_t(m_encoderPid), SIGKILL);
    }
    discardProcess();
    return false;
}

bool ScreenRecorder::readProgress()
{
    if (!m_process) {
        return false;
    }
    m_process->setReadChannel(QProcess::StandardOutput);
    while (m_process->canReadLine()) {
        const QByteArray line = m_process->readLine().trimmed();
        if (line.startsWith(kEncoderPidKey)) {
            m_encoderPid = line.mid(int(qstrlen(kEncoderPidKey))).toLongLong();
        } else if (line == kRecordingLine) {
            m_progressSeen = m_encoderPid > 0;
        } else if (line.startsWith(kSoundWaitedKey)) {
            m_soundWaitedMs = line.mid(int(qstrlen(kSoundWaitedKey))).toLongLong();
        } else if (line == kSoundFailedLine) {
            m_soundFailed = true;
            m_arguments = m_fallbackArguments;
        } else if (line.startsWith(kFramesKey)) {
            // "frames=<n> repeated=<r> dropped=<d>"
            for (const QByteArray& field : line.split(' ')) {
                const int equals = field.indexOf('=');
                const QByteArray key = field.left(equals);
                const long long value = field.mid(equals + 1).toLongLong();
                if (key == "frames") {
                    m_frames.written = value;
                } else if (key == "repeated") {
                    m_frames.repeated = value;
                } else if (key == "dropped") {
                    m_frames.dropped = value;
                }
            }
        }
    }
    return m_progressSeen;
}

void ScreenRecorder::keepErrorOutput()
{
    if (!m_process) {
        return;
    }
    m_errorTail += m_process->readAllStandardError();
    if (m_errorTail.size() > kErrorTailBytes) {
        m_errorTail = m_errorTail.right(kErrorTailBytes);
    }
}

void ScreenRecorder::onEncoderFinished()
{
    if (m_stopping || m_endedEarly) {
        return;
    }
    m_endedEarly = true;
    keepErrorOutput();
    qCWarning(lcScreenRec) << "encoder ended on its own while recording" << m_path << "exit code"
                           << m_process->exitCode();
    if (!m_errorTail.isEmpty()) {
        qCWarning(lcScreenRec).noquote() << "encoder said:" << QString::fromLocal8Bit(m_errorTail);
    }
}

void ScreenRecorder::discardProcess()
{
    if (!m_process) {
        return;
    }
    QObject::disconnect(m_process.get(), nullptr, nullptr, nullptr);
    if (m_process->state() != QProcess::NotRunning) {
        // The guard ignores SIGTERM and ends with its encoder: the encoder is ended, which the guard
        // outlives as long as it runs (the id is not taken by another process meanwhile). Without the
        // encoder's id, the guard's death ends it.
        if (m_encoderPid > 0) {
            ::kill(pid_t(m_encoderPid), SIGTERM);
            if (!m_process->waitForFinished(kTerminateWaitMs) && m_process->state() != QProcess::NotRunning) {
                ::kill(pid_t(m_encoderPid), SIGKILL);
                m_process->waitForFinished(kKillWaitMs);
            }
        }
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(kKillWaitMs);
        }
    }
    m_process.reset();
    m_stopping = false;
    m_endedEarly = false;
}

void ScreenRecorder::stopAtExit()
{
    ScreenRecorder& recorder = instance();
    recorder.m_postRoutineAdded = false;
    if (recorder.m_process) {
        qCWarning(lcScreenRec).nospace() << "the application ends while recording " << recorder.m_path
                                         << "; finishing it";
        recorder.stop();
    }
}

void ScreenRecorder::recordCall(ScreenRecStandInSeam::Call call)
{
    if (m_recordingCalls) {
        m_calls.push_back(std::move(call));
    }
}

bool ScreenRecorder::refusal(const std::string& call, int* result) const
{
    const auto it = m_refusals.find(call);
    if (it == m_refusals.end()) {
        return false;
    }
    *result = it->second;
    return true;
}

void ScreenRecorder::setRefusal(const std::string& call, bool refused, int result)
{
    if (refused) {
        m_refusals[call] = result;
    } else {
        m_refusals.erase(call);
    }
}

void ScreenRecorder::reset()
{
    if (m_process) {
        stop();
    }
    m_startedUp = false;
    m_audioInput.clear();
    m_windowTitle.clear();
    m_encoderProgram.clear();
    m_startTimeoutMs = 0;
    m_stopTimeoutMs = 0;
    m_soundInputWaitMs = 0;
    m_arguments.clear();
    m_frames = ScreenRecStandInSeam::FrameCounts();
    m_recordingCalls = false;
    m_calls.clear();
    m_refusals.clear();
}

void ScreenRecorder::setEncoderProgram(const QString& program)
{
    m_encoderProgram = program;
}

void ScreenRecorder::setStartTimeoutMs(int timeoutMs)
{
    m_startTimeoutMs = timeoutMs;
}

void ScreenRecorder::setStopTimeoutMs(int timeoutMs)
{
    m_stopTimeoutMs = timeoutMs;
}

void ScreenRecorder::setSoundInputWaitMs(int waitMs)
{
    m_soundInputWaitMs = waitMs;
}

long long ScreenRecorder::encoderProcessId() const
{
    return m_process && m_process->state() != QProcess::NotRunning ? m_encoderPid : 0;
}

bool ScreenRecorder::isRecording() const
{
    return m_process && !m_endedEarly;
}
