#include "KLClassRecorder.h"

#include "KLAgoraLiveDevice.h"
#include "KLAgoraLiveDeviceType.h"
#include "KLAgoraLiveManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLRecordingFile.h"

#include <libmedia.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <QWindow>
#include <QtDebug>

namespace {

// The classroom window's title: the recorder finds the window to record by it.
const char* const kClassroomWindowTitle = "Tolvane Live Room";
constexpr int kFramesPerSecond = 15;
constexpr int kRecordMode = 0;
// Asks the recorder to finish the file, so it plays to its end.
constexpr int kStopAndFinish = 1;
// Names tried for the file a recording is written under.
constexpr int kMaxPartNames = 100;
// Tries (at the retry interval) that a start waits for a classroom window of this program that is shown
// but not drawn yet.
constexpr int kUndrawnTries = 4;

// Whether a classroom window of this program is on the screen but has not drawn itself yet: the screen
// still shows what lay there before it (another window, the desktop), which the recorder would take for
// its picture. It draws as soon as the event loop hands it its expose; one never exposed (all of it
// covered) shows nothing of what lies under it.
bool classroomWindowUndrawn()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* window : windows) {
        if (window->windowTitle() != QLatin1String(kClassroomWindowTitle) || !window->isVisible() ||
            window->isMinimized())
            continue;
        const QWindow* handle = window->windowHandle();
        if (handle != nullptr && !handle->isExposed())
            return true;
    }
    return false;
}

} // namespace

KLClassRecorder::KLClassRecorder(QObject* parent) : QObject(parent)
{
    m_retry.setInterval(kWindowRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &KLClassRecorder::onRetry);
}

KLClassRecorder::~KLClassRecorder()
{
    // A recording left running would leave a file without its index, which the uploader then sends as a
    // video that does not play.
    stop();
}

void KLClassRecorder::setWindowWait(int retryMs, int tries)
{
    m_retry.setInterval(retryMs);
    m_tries = tries;
}

void KLClassRecorder::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

KLClassRecorder::StartResult KLClassRecorder::start()
{
    if (m_recording || m_retry.isActive())
        return StartResult::AlreadyRecording;

    KLConfig::mkdir(recordFolder());
    if (!m_mediaStarted)
        m_mediaStarted = libmedia_startup() != 0;
    if (!m_mediaStarted) {
        // Nothing was created yet; the next start tries the start-up again.
        qWarning() << "class recording not started: the recorder did not start up";
        return StartResult::Failed;
    }

    m_pendingPath = recordFile(m_clock ? m_clock() : QDateTime::currentDateTime());
    m_undrawnTriesLeft = kUndrawnTries;
    const int result = tryStart();
    if (result == LIBMEDIA_OK)
        return StartResult::Started;
    if (result == LIBMEDIA_ERR_NO_WINDOW && m_tries > 0) {
        qInfo() << "class recording waits for the classroom window";
        m_triesLeft = m_tries;
        m_retry.start();
        return StartResult::WaitingForWindow;
    }
    return StartResult::Failed;
}

int KLClassRecorder::tryStart()
{
    if (m_undrawnTriesLeft > 0 && classroomWindowUndrawn()) {
        // Tried again once it has drawn itself; after a few tries started anyway (the recorder then takes
        // only what it sees of the window drawn).
        --m_undrawnTriesLeft;
        return LIBMEDIA_ERR_NO_WINDOW;
    }
    const QString path = m_pendingPath;
    const QString part = createPartFile(path);
    if (part.isEmpty()) {
        qWarning() << "class recording not started: cannot create a file beside" << path;
        return LIBMEDIA_ERR_OUTPUT;
    }
    qInfo() << "start record video : " << path;

    const KLAgoraLiveDevice microphone = KLAgoraLiveManager::instance().getCurDeviceByType(KLAgoraLiveDeviceMicphone);
    if (!microphone.id.isEmpty())
        libmedia_set_audioin(microphone.id.toLatin1().constData());
    libmedia_set_record_window_titile(kClassroomWindowTitle);
    // The encoder is started inside this call: it takes the lock with it, so the file stays locked
    // while the encoder finishes it after this program is gone.
    m_lock.setNewChildren(KLWriterLock::NewChildren::Inherit);
    const int result = libmedia_start_record(part.toUtf8().constData(), kFramesPerSecond, kRecordMode);
    m_lock.setNewChildren(KLWriterLock::NewChildren::DoNotInherit);
    if (result < 0) {
        // Nothing records into the file created above.
        if (result != LIBMEDIA_ERR_NO_WINDOW)
            qWarning() << "class recording not started, recorder result" << result;
        QFile::remove(part);
        m_lock.unlock();
        return result;
    }
    m_filePath = path;
    m_writingPath = part;
    m_recording = true;
    return result;
}

QString KLClassRecorder::createPartFile(const QString& filePath)
{
    for (int n = 1; n <= kMaxPartNames; ++n) {
        const QString part = partFile(filePath, n);
        QFile file(part);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            // Created here, so only a page looking at it in this instant can hold it: it sees an empty
            // file, which it leaves, and this name is given up for the next.
            if (m_lock.tryLock(part, KLWriterLock::IfMissing::Fail))
                return part;
            QFile::remove(part);
            continue;
        }
        if (!QFileInfo::exists(part))
            break; // the folder cannot be written
    }
    return QString();
}

QString KLClassRecorder::partFile(const QString& filePath, int n)
{
    return KLRecordingFile::partFile(filePath, n);
}

void KLClassRecorder::onRetry()
{
    const int result = tryStart();
    if (result == LIBMEDIA_OK) {
        m_retry.stop();
        return;
    }
    if (result == LIBMEDIA_ERR_NO_WINDOW && --m_triesLeft > 0)
        return;
    m_retry.stop();
    qWarning() << "class recording not started: the classroom window did not come";
    emit startFailed();
}

void KLClassRecorder::stop()
{
    m_retry.stop();
    if (!m_recording)
        return;
    m_recording = false;
    const int result = libmedia_stop_record(kStopAndFinish);
    if (result < 0) {
        // Let go: the recordings page judges what the file holds.
        qWarning() << "class recording unfinished, recorder result" << result << "- it stays as" << m_writingPath;
        m_lock.unlock();
        return;
    }
    // Comes into place whole, never over another file: a lesson entered twice within one second gets
    // the next free second's name. Still locked while it moves, so no page takes it meanwhile.
    const QString placed = KLRecordingFile::moveIntoPlace(m_writingPath, m_filePath);
    if (placed.isEmpty())
        qWarning() << "class recording finished but not renamed to" << m_filePath << "- it stays as" << m_writingPath;
    else
        m_filePath = placed;
    m_lock.unlock();
}

QString KLClassRecorder::recordFolder()
{
    KLAppConfig* config = KLAppConfig::instance();
    return KLConfig::recordPath() + QStringLiteral("/tch_") + QString::number(config->getSelfInfo().id) +
           QLatin1Char('/') + config->getRoomInfo().channel + QLatin1Char('/');
}

QString KLClassRecorder::recordFile(const QDateTime& localTime)
{
    const KLAppRoomInfo& room = KLAppConfig::instance()->getRoomInfo();
    const QString name = QStringLiteral("%1%2-%3%4.mp4")
                             .arg(recordFolder(), localTime.toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")),
                                  room.channel, room.experience ? QStringLiteral("-exp") : QString());
    return name;
}
