#include "KLVideoViewer.h"

#include "KLVideoListWidget.h"
#include "KLVideoManager.h"
#include "ui_KLVideoViewer.h"

#include "KLMessageBox.h"
#include "KLPageMediaCheck.h"
#include "KLUniqueFd.h"
#include "MediaJudge.h"
#include "NamedFileOpen.h"

#include <QtAV/AVError.h>
#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QThreadPool>
#include <QWindow>
#include <QtMath>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int overlayLeft = 15;
constexpr int overlayBottomGap = 55; // just above the tool bar

bool isWebAddress(const QString& entry)
{
    return entry.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
           entry.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

// A read-only open file that goes by the recording's name, though it was opened by descriptor.
class OpenedRecording : public QFile
{
public:
    explicit OpenedRecording(const QString& name) : m_name(name) {}
    QString fileName() const override { return m_name; }

private:
    QString m_name;
};

// Opens the local recording at path for reading into *file; empty on success, else why not. The name
// is looked at without being followed and without opening what stands there (a pipe would wait for a
// writer, a device never end), then that very file is opened; *status is what it is.
QString openRecording(const QString& path, KLUniqueFd* file, struct stat* status)
{
    const namedfiles::RegularFile found = namedfiles::openRegular(QFile::encodeName(path), O_RDONLY);
    if (!found.isOpen()) {
        if (found.failure == namedfiles::RegularFile::Failure::Opening && found.error == ENOENT)
            return QStringLiteral("no such file");
        if (found.isOtherKind())
            return S_ISLNK(found.kind) ? QStringLiteral("a link, not a recording") : QStringLiteral("not a plain file");
        return QStringLiteral("cannot be opened");
    }
    KLUniqueFd readable(found.fd);
    if (::fstat(readable.get(), status) != 0 || !S_ISREG(status->st_mode))
        return QStringLiteral("cannot be opened");
    file->reset(readable.release());
    return QString();
}
} // namespace

struct KLVideoViewer::Verdict
{
    bool allowed = false;
    bool stopped = false; // ended before it judged the file: says nothing of it
    QString reason;       // why it was refused
};

KLVideoViewer::KLVideoViewer(QWidget* parent) : KLCommonDialog(parent), ui(new Ui::KLVideoViewer)
{
    ui->setupUi(this);

    videoListWidget = new KLVideoListWidget(this);
    placeOverlay();
    videoListWidget->hide();

    // A dialog, so that the window manager keeps it above the window it was opened from (showEvent).
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_ShowModal);
    setWindowState(Qt::WindowActive);

    KLVideoManager* manager = KLVideoManager::instance();
    player = manager->getVideoPlayer();
    renderer = manager->getRender();
    manager->takeOver(this);
    player->audio()->setVolume(1.0);
    player->setRenderer(renderer);
    player->setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player->setVideoDecoderPriority(QStringList{QStringLiteral("FFmpeg")});
    ui->videoContentLayout->addWidget(renderer->widget());

    connect(ui->btnPlay, &QPushButton::clicked, this, &KLVideoViewer::onPlayVideo);
    connect(ui->btnSize, &QPushButton::clicked, this, &KLVideoViewer::onSizeChange);
    connect(ui->btnClose, &QPushButton::clicked, this, &KLVideoViewer::close);
    connect(ui->btnNextVideo, &QPushButton::clicked, this, &KLVideoViewer::setNextVideo);
    connect(ui->btnPreVideo, &QPushButton::clicked, this, &KLVideoViewer::setPreVideo);
    connect(ui->btnVideoList, &QPushButton::clicked, this, &KLVideoViewer::showVideoList);
    connect(videoListWidget, &KLVideoListWidget::onSelectVideo, this, &KLVideoViewer::onSelectVideo);
    connectPlayer();

    ui->progressBar->installEventFilter(this);
}

KLVideoViewer::~KLVideoViewer()
{
    stopJudging();
    QWidget* widget = renderer->widget();
    if (KLVideoManager::instance()->isOwner(this)) {
        player->stop();
        if (widget->isHidden())
            widget->show();
        // Stops the player again and takes the shared widget out of this dialog, so it outlives it.
        KLVideoManager::instance()->release(this);
    } else if (widget->parent() != nullptr && isAncestorOf(widget)) {
        widget->setParent(nullptr);
    }
    delete ui;
}

void KLVideoViewer::connectPlayer()
{
    connect(player, &QtAV::AVPlayer::durationChanged, this, &KLVideoViewer::durationChanged);
    connect(player, &QtAV::AVPlayer::positionChanged, this, &KLVideoViewer::positionChanged);
    connect(player, &QtAV::AVPlayer::stopped, this, &KLVideoViewer::onVideoStoped);
    connect(player, &QtAV::AVPlayer::paused, this, &KLVideoViewer::onVideoPaused);
    connect(player, &QtAV::AVPlayer::started, this, &KLVideoViewer::onVideoStarted);
    connect(player, &QtAV::AVPlayer::error, this, &KLVideoViewer::onPlayerError);
}

void KLVideoViewer::setVideoList(QStringList list)
{
    stopJudging();
    videoList = list;
    videoListWidget->setVideoList(list);
    curIndex = 0;
    if (videoList.isEmpty())
        return;
    loadEntry(0);
    renderer->widget()->hide();
    videoListWidget->setCurVideo(videoList.at(0));
    ui->labelVideoName->setText(KLVideoListWidget::displayName(videoList.at(0)));
}

QString KLVideoViewer::timeText(qint64 ms)
{
    const qint64 totalSeconds = qMax<qint64>(0, ms) / 1000;
    const qint64 hours = totalSeconds / 3600;
    const qint64 minutes = (totalSeconds / 60) % 60;
    const qint64 seconds = totalSeconds % 60;
    const QString minSec =
        QStringLiteral("%1 : %2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return minSec;
    return QStringLiteral("%1 : %2").arg(hours).arg(minSec);
}

void KLVideoViewer::onPlayVideo()
{
    // Without entries of its own the dialog plays nothing: the shared player may still hold another
    // view's file.
    if (videoList.isEmpty() || curIndex >= videoList.size())
        return;
    // Another view may have taken the shared pair since (it never does while this modal dialog runs);
    // take it back with the file this dialog shows.
    if (KLVideoManager::instance()->takeOver(this)) {
        connectPlayer();
        player->setRenderer(renderer);
        ui->videoContentLayout->addWidget(renderer->widget());
        loadEntry(curIndex);
    } else if (loadState == Load::Unloaded) {
        // Its judgement was stopped as the dialog closed.
        loadEntry(curIndex);
    }
    if (loadState == Load::Judging) {
        // Plays once the judge allowed it; nothing shows meanwhile.
        playWhenAllowed = true;
        ui->btnPlay->setChecked(false);
        return;
    }
    if (loadState == Load::Handed && player->isPlaying()) {
        renderer->widget()->show();
        player->togglePause();
        return;
    }
    playLoaded();
}

void KLVideoViewer::playLoaded()
{
    // What cannot be handed to the player shows no picture, not the last one of another file.
    if (loadState != Load::Handed) {
        renderer->widget()->hide();
        ui->btnPlay->setChecked(false);
        if (loadState == Load::Refused)
            showFailure(videoList.at(curIndex), loadRefusal);
        return;
    }
    renderer->widget()->show();
    player->play();
}

void KLVideoViewer::loadEntry(int index)
{
    stopJudging();
    const QString entry = videoList.at(index);
    loadRefusal.clear();
    if (isWebAddress(entry)) {
        player->setFile(entry);
        loadState = Load::Handed;
        return;
    }
    auto file = std::make_shared<KLUniqueFd>();
    struct stat status;
    loadRefusal = openRecording(entry, file.get(), &status);
    if (!loadRefusal.isEmpty()) {
        loadState = Load::Refused;
        return;
    }

    // The open file is judged, on a worker: what the judge allows is the very file the player gets. The
    // worker holds only copies (the descriptor, the flag, the way back); the watcher takes the verdict to
    // this thread only while it lives.
    loadState = Load::Judging;
    judgedFile = file;
    judgeStop = std::make_shared<std::atomic_bool>(false);
    judgement = std::make_unique<QFutureWatcher<Verdict>>();
    connect(judgement.get(), &QFutureWatcherBase::finished, this, &KLVideoViewer::onJudged);
    auto promise = std::make_shared<QFutureInterface<Verdict>>();
    promise->reportStarted();
    judgement->setFuture(promise->future());
    KLPageMediaCheck::pool()->start([file, status, stop = judgeStop, promise] {
        const MediaJudge::Verdict verdict = MediaJudge::judgeShared(file->get(), status, MediaJudge::Kind::PageMedium,
                                                                    nullptr, [stop] { return stop->load(); });
        Verdict answer;
        answer.allowed = verdict.allowed;
        answer.stopped = verdict.stopped;
        answer.reason = verdict.reason.empty() ? QStringLiteral("not a recording the player may open")
                                               : QString::fromStdString(verdict.reason);
        promise->reportResult(answer);
        promise->reportFinished();
    });
}

void KLVideoViewer::stopJudging()
{
    if (loadState != Load::Judging)
        return;
    // The judge asks the flag every few tens of milliseconds and ends its child; nothing waits for it.
    judgeStop->store(true);
    judgement.reset();
    judgedFile.reset();
    playWhenAllowed = false;
    loadState = Load::Unloaded;
}

void KLVideoViewer::onJudged()
{
    const Verdict verdict = judgement->result();
    const std::shared_ptr<KLUniqueFd> file = std::move(judgedFile);
    const bool play = playWhenAllowed;
    playWhenAllowed = false;
    // The watcher is still emitting: it goes once back in the event loop.
    judgement.release()->deleteLater();
    judgeStop.reset();
    if (verdict.stopped) {
        loadState = Load::Unloaded;
        return;
    }
    if (!verdict.allowed) {
        loadState = Load::Refused;
        loadRefusal = verdict.reason;
    } else {
        // The player reads its own duplicate of the descriptor; this one closes when recording goes.
        OpenedRecording recording(videoList.at(curIndex));
        const int readable = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0);
        if (readable < 0 || !recording.open(readable, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            if (readable >= 0)
                ::close(readable);
            loadState = Load::Refused;
            loadRefusal = QStringLiteral("cannot be opened");
        } else {
            player->setIODevice(&recording);
            loadState = Load::Handed;
        }
    }
    if (play)
        playLoaded();
}

void KLVideoViewer::onPlayerError(const QtAV::AVError& error)
{
    if (curIndex < videoList.size())
        showFailure(videoList.at(curIndex), error.string());
}

void KLVideoViewer::showFailure(const QString& entry, const QString& reason)
{
    qWarning().noquote() << QStringLiteral("recording player: %1 cannot be played: %2").arg(entry, reason);
    KLMessageBox::tell(
        QStringLiteral("This recording cannot be played: %1\n%2").arg(KLVideoListWidget::displayName(entry), reason));
}

void KLVideoViewer::playEntry(int index)
{
    curIndex = index;
    const QString entry = videoList.at(index);
    player->stop();
    loadEntry(index);
    ui->labelVideoName->setText(KLVideoListWidget::displayName(entry));
    if (loadState == Load::Judging) {
        renderer->widget()->hide();
        playWhenAllowed = true;
        return;
    }
    playLoaded();
}

void KLVideoViewer::setNextVideo()
{
    if (curIndex + 1 >= videoList.size())
        return;
    playEntry(curIndex + 1);
    videoListWidget->setCurVideo(videoList.at(curIndex));
}

void KLVideoViewer::setPreVideo()
{
    if (curIndex <= 0 || videoList.isEmpty())
        return;
    playEntry(curIndex - 1);
    videoListWidget->setCurVideo(videoList.at(curIndex));
}

void KLVideoViewer::onSelectVideo(const QString& entry)
{
    const int index = videoList.indexOf(entry);
    if (index < 0)
        return;
    playEntry(index);
}

void KLVideoViewer::showVideoList()
{
    videoListWidget->setVisible(videoListWidget->isHidden());
    if (videoListWidget->isVisible())
        videoListWidget->raise();
}

void KLVideoViewer::onSizeChange()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void KLVideoViewer::onVideoStarted()
{
    ui->btnPlay->setChecked(true);
}

void KLVideoViewer::onVideoPaused(bool paused)
{
    ui->btnPlay->setChecked(!paused);
}

void KLVideoViewer::onVideoStoped()
{
    ui->btnPlay->setChecked(false);
    position = 0;
    updateTimeProgress();
}

void KLVideoViewer::durationChanged(qint64 ms)
{
    duration = ms;
    updateTimeProgress();
}

void KLVideoViewer::positionChanged(qint64 ms)
{
    position = ms;
    updateTimeProgress();
}

void KLVideoViewer::updateTimeProgress()
{
    ui->labelTime->setText(QStringLiteral("%1 | %2").arg(timeText(position), timeText(duration)));
    if (duration > 0) {
        const double share = double(qBound<qint64>(0, position, duration)) / double(duration);
        ui->progressBar->setValue(int(share * ui->progressBar->maximum()));
    }
}

bool KLVideoViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->progressBar && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const int width = ui->progressBar->width();
        if (width > 0)
            player->seek(qreal(float(qRound(press->localPos().x())) / float(width)));
    }
    return KLCommonDialog::eventFilter(watched, event);
}

void KLVideoViewer::resizeEvent(QResizeEvent* event)
{
    Q_UNUSED(event)
    placeOverlay();
}

void KLVideoViewer::showEvent(QShowEvent* event)
{
    KLCommonDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // Both callers make the dialog without a parent: it belongs to the window it was opened from, the
    // modal one in use (the materials window) or else the active one. Set before the window is mapped.
    QWidget* opener = QApplication::activeModalWidget();
    if (opener == nullptr || opener == this)
        opener = QApplication::activeWindow();
    QWindow* own = windowHandle();
    if (parentWidget() == nullptr && own != nullptr && opener != nullptr && opener != this &&
        opener->window()->windowHandle() != nullptr)
        own->setTransientParent(opener->window()->windowHandle());
    raise();
    activateWindow();
}

void KLVideoViewer::done(int result)
{
    // Closed: a judgement still running ends now; Play on a later showing judges the entry again.
    stopJudging();
    KLCommonDialog::done(result);
}

void KLVideoViewer::placeOverlay()
{
    videoListWidget->move(overlayLeft, height() - videoListWidget->height() - overlayBottomGap);
}
