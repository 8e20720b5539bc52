/*
 * Runs the live classroom window. The constructor builds the form, the video wall and the
 * courseware pane, starts the one-second clock timer and registers for live notifications. The
 * three ways of ending the class follow the same order: leave the channel, tear down the wall,
 * close the window, then fire the bus event, after which no member is touched. The classEnded flag
 * makes the ending happen once. Resize events recompute the split between courseware and wall from
 * the screen's available area.
 */
#include "QClassRoomWidget.h"

#include "KLClassRoomHelpLink.h"
#include "KLClassRoomLayout.h"
#include "KLVideoViewDelegate.h"
#include "ui_KLClassRoomView.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLClassControlPolicy.h"
#include "KLCoursewareView.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLMacHelper.h"
#include "KLMessageBox.h"
#include "MBEventDispatcher.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

namespace {

// The message type this window takes from the live notifications; supportType matches it exactly.
const QString kClassControl = QStringLiteral("classcontrol");
const QString kRoomSizeChanged = QStringLiteral("EVT_ROOMSIZE_CHANGED");
constexpr int kClockIntervalMs = 1000;

// An index out of range makes value() return nullptr, so the primary screen is used; with no
// screen at all the result is an empty rectangle.
QRect availableArea(int screen)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* chosen = screens.value(screen, nullptr);
    if (chosen == nullptr)
        chosen = QGuiApplication::primaryScreen();
    return chosen != nullptr ? chosen->availableGeometry() : QRect();
}

// The Close path's event text: the id goes in as a JSON number. A channel that is not decimal (never
// made by the lesson controller) goes in as a JSON string, so the text stays one valid object.
QString closeEventText(const QString& channel)
{
    // Accepts 0, or up to 18 digits with no leading zero; anything else, an empty channel
    // included, takes the string branch.
    static const QRegularExpression decimal(QStringLiteral("^(0|[1-9][0-9]{0,17})$"));
    // Encoding {"id": channel} compactly, then cutting the six characters {"id": in front and the
    // closing brace, leaves the quoted and escaped JSON string. For example 12345 goes in bare,
    // while a channel holding a quote character comes out with that quote escaped.
    const QString id =
        decimal.match(channel).hasMatch()
            ? channel
            : QString::fromUtf8(
                  QJsonDocument(QJsonObject{{QStringLiteral("id"), channel}}).toJson(QJsonDocument::Compact))
                  .mid(6)
                  .chopped(1);
    return QStringLiteral("{ \"action\":\"close\", \"id\":%1}").arg(id);
}

} // namespace

QClassRoomWidget::QClassRoomWidget(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui_KLClassRoomView>()),
      timeSource([] { return KLAppConfig::instance()->getNowTime(); })
{
    ui->setupUi(this);
    ui->btnHide->hide();
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
    // The main window is hidden while the class runs: closing this window must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);

    // Built right after setupUi because it takes the form's widgets; the destructor deletes it
    // before the form.
    videoDelegate = std::make_unique<KLVideoViewDelegate>(ui.get());

    coursewareView = new KLCoursewareView(ui->widgetRight);
    ui->rightLayout->addWidget(coursewareView);

    // The lesson's name comes from the server: never rendered as markup.
    ui->labelTitle->setTextFormat(Qt::PlainText);
    ui->labelTitle->setText(KLAppConfig::instance()->getRoomInfo().englishName);

    // The id is kept so that timerEvent can tell the clock from any other timer.
    clockTimerId = startTimer(kClockIntervalMs, Qt::CoarseTimer);

    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // From here on, "classcontrol" messages reach onRcv; the destructor removes the handler before
    // anything else.
    notify.addHandler(this);

    connect(ui->btnHelp, &QPushButton::clicked, this, &QClassRoomWidget::onHelp);
    connect(ui->btnHide, &QPushButton::clicked, this, &QClassRoomWidget::onShowMinimized);
    connect(ui->btnOver, &QPushButton::clicked, this, &QClassRoomWidget::onClose);

    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveNetworkQuality, this, &QClassRoomWidget::onNetworkQuality);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveRtcStatus, this, &QClassRoomWidget::onRtcStatus);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveSyncQuit, this, &QClassRoomWidget::onAgoraSyncQuit);
}

QClassRoomWidget::~QClassRoomWidget()
{
    // Unregistered first, so that no message reaches a window that is half torn down.
    KLAgoraLiveNotify::instance().removeHandler(this);
    // The wall closes its own open dialogs and finishes a running recording as it goes; it uses the form.
    videoDelegate.reset();
    ui.reset();
}

QString QClassRoomWidget::roomEventName()
{
    return QStringLiteral("EVT_ROOM_EVENT");
}

void QClassRoomWidget::showRoom(int screenNumber)
{
    screen = screenNumber;
    // The geometry is set before show, so the window opens on the chosen screen; full screen
    // follows on the next turn of the event loop.
    setGeometry(availableArea(screen));
    show();
    QTimer::singleShot(0, this, &QWidget::showFullScreen);
}

bool QClassRoomWidget::supportType(const QString& type)
{
    return type == kClassControl;
}

void QClassRoomWidget::onRcv(const QString&, const QVariantMap& content, int sender, int)
{
    // Every "classcontrol" content other than kickOff is ignored here.
    if (content.value(QStringLiteral("contentType")).toString() != QLatin1String("kickOff"))
        return;
    // The message dispatch already refuses a removal from anyone but staff; a handler reached another
    // way must not be weaker.
    if (KLClassControlPolicy::roleOf(sender) != KLClassControlPolicy::Staff) {
        qWarning() << "kickOff ignored, not from staff:" << sender;
        return;
    }
    onKickOff(content.value(QStringLiteral("userId")).toInt());
}

void QClassRoomWidget::onKickOff(int uid)
{
    // The removal of another user does not end this class.
    if (uid != KLAppConfig::instance()->getSelfInfo().uid)
        return;
    endClassWithNotice(QObject::tr("you has been ejected by system!"));
}

void QClassRoomWidget::onAgoraSyncQuit(const QString& message)
{
    endClassWithNotice(message);
}

void QClassRoomWidget::onClose()
{
    // One question at a time: Close reached again while its question is open (the question's loop runs
    // every other event) must not ask a second time.
    if (classEnded || closeQuestionOpen)
        return;
    // Detects whether the window was deleted during the question's modal loop.
    QPointer<QClassRoomWidget> self(this);
    closeQuestionOpen = true;
    const bool yes = KLMessageBox::info(tr("Do u want to quit the class room ?"));
    // The class may have ended, and the window gone, while the question was open.
    if (self.isNull())
        return;
    // Cleared only while the window still exists.
    closeQuestionOpen = false;
    // classEnded is checked again because a removal or a synchronised quit may have ended the
    // class while the question was open.
    if (!yes || classEnded)
        return;
    classEnded = true;

    KLAgoraLiveManager::instance().leaveClass();
    videoDelegate->disponse();
    close();

    // Everything below is process-wide: the event's receiver may delete this window.
    const QString channel = KLAppConfig::instance()->getRoomInfo().channel;
    const int ownUid = KLAppConfig::instance()->getSelfInfo().uid;
    qInfo().noquote() << "dispatch quit class room evt : " + channel;
    MBEventDispatcher::instance()->dispatchEvent(roomEventName(), MBAny(closeEventText(channel)));

    // A failed leave report is only logged; it does not undo the ending.
    KLHttpRequest* leave = KLHttpApi::requestLeave(ownUid, channel);
    QObject::connect(leave, &KLHttpRequest::onFail, leave, [](int errType, int errCode, const QString& err) {
        qWarning() << "leave report failed:" << errType << errCode << err;
    });
    // Clears the current room in the config after the event has gone out.
    KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
}

void QClassRoomWidget::endClassWithNotice(const QString& info)
{
    if (classEnded)
        return;
    classEnded = true;

    // Unlike onClose, there is no question and no leave report to the server.
    KLAgoraLiveManager::instance().leaveClass();
    // As on Close: the tiles go and a running class recording is finished, so its file is complete.
    videoDelegate->disponse();
    close();

    // Everything below is process-wide: the event's receiver may delete this window.
    const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    qInfo().noquote() << "dispatch quit class room evt : " + room.englishName;
    // Here QJsonObject writes the id as a JSON string, unlike the number on the Close path, and
    // "info" carries the notice.
    const QJsonObject event{{QStringLiteral("action"), QStringLiteral("close")},
                            {QStringLiteral("id"), room.channel},
                            {QStringLiteral("info"), info}};
    const QString text = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
    MBEventDispatcher::instance()->dispatchEvent(roomEventName(), MBAny(text));
    KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
}

void QClassRoomWidget::onHelp()
{
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    const QUrl url = KLClassRoomHelpLink::forRole(role, KLDeployConfig::current());
    // An invalid URL only logs a warning; no browser is opened.
    if (!url.isValid()) {
        qWarning() << "help not opened: no https address configured for it";
        return;
    }
    QDesktopServices::openUrl(url);
}

void QClassRoomWidget::onShowMinimized()
{
    // Leaves full screen before minimizing; changeEvent makes the window full screen again when it
    // comes back from the minimized state.
    showNormal();
    showMinimized();
    // Notifies the listeners of EVT_ROOMSIZE_CHANGED, the wall among them, with true.
    MBEventDispatcher::instance()->dispatchEvent(kRoomSizeChanged, MBAny(true));
}

void QClassRoomWidget::onNetworkQuality(int quality)
{
    // These defaults apply to quality 0, 1 and anything above 6: the full signal icon, "Good" and
    // no colour change.
    QString icon = QStringLiteral("border-image: url(://image/img_signal_4.png);");
    QString text = tr("Good");
    QString color;
    switch (quality) {
    case 2:
    case 3:
    case 4:
        icon = QStringLiteral("border-image: url(://image/img_signal_3.png);");
        color = QStringLiteral("color:green");
        break;
    case 5:
        icon = QStringLiteral("border-image: url(://image/img_signal_2.png);");
        text = tr("Normal");
        color = QStringLiteral("color:yellow");
        break;
    case 6:
        icon = QStringLiteral("border-image: url(://image/img_signal_1.png);");
        text = tr("Bad");
        color = QStringLiteral("color:red");
        break;
    default: break;
    }
    ui->widgetNet->setStyleSheet(QStringLiteral("background-color:transparent;") + icon);
    ui->labelNet->setText(text);
    // With no colour, the label keeps whatever style sheet it last had.
    if (!color.isEmpty())
        ui->labelNet->setStyleSheet(color);
}

void QClassRoomWidget::onRtcStatus(int cpu, int, int)
{
    ui->labelCpu->setText(QStringLiteral("%1%").arg(cpu));
}

void QClassRoomWidget::updateClock()
{
    // A missing source gives 0, the value that stands for an unknown server time.
    const qint64 nowMs = timeSource ? timeSource() : 0;
    ui->labelTimer->setText(KLClassRoomLayout::clockText(nowMs, KLAppConfig::instance()->getRoomInfo().startTime));
}

void QClassRoomWidget::setTimeSource(TimeSource source)
{
    timeSource = std::move(source);
}

void QClassRoomWidget::timerEvent(QTimerEvent* event)
{
    // Any other timer is passed on to QWidget.
    if (event->timerId() == clockTimerId) {
        updateClock();
        return;
    }
    QWidget::timerEvent(event);
}

void QClassRoomWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The sizes come from the screen's available area and the head bar's height, not from the new
    // size in the event.
    const QRect available = availableArea(screen);
    const KLClassRoomLayout::Sizes sizes = KLClassRoomLayout::forScreen(available, ui->widgetHead->height());
    qDebug() << "classroom screen" << available << "ratio"
             << (available.height() > 0 ? double(available.width()) / available.height() : 0.0);
    ui->widgetRight->setFixedWidth(sizes.coursewareWidth);
    videoDelegate->setupVideoWidth(sizes.wallWidth, sizes.wallHeight);
}

void QClassRoomWidget::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    KLMacHelper::instance()->closeNsWindow(this);
}

void QClassRoomWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // Only a change away from the minimized state triggers this; the full-screen call runs on
        // the next turn of the event loop, after this event has been handled.
        if (change->oldState() & Qt::WindowMinimized)
            QTimer::singleShot(0, this, &QWidget::showFullScreen);
    }
    QWidget::changeEvent(event);
}
