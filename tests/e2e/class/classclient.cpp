// One member of a live class in a process of its own, entering the class as the program does: it logs
// in to the school API with a seeded account, fetches the lesson's detail and channel key, stores the
// room, joins the signalling channel and then the media channel, and opens the classroom window with
// the lesson's courseware. A test drives it through standard input and follows it on standard output.
//
// Reports, one line each (the program's own log is echoed on the same output; these lines are made to
// stand apart from it):
//   logged-in <live uid> | entered <channel> | im-joined | im-failed | im-lost | window | ready
//   | media-joined
//   | joined <uid> | left <uid> | mic <uid> <1 muted, 0 open> | page <page> <step>
//   | rcv <type> <kind> <sender> | question <text> | room-event <JSON text> | room-closed
//   | state <key> <value...>        (a probe of the windows, printed whenever a value changes)
//   | probed <n> | shot <ok|failed> | failed <what> | bye
// Probe keys: "tile <uid>" (hidden | blank | video: whether the tile shows and shows moving colour),
// "award <uid>" (the tile's award label), "voice <uid>" (the tile's microphone switch, 1 on),
// "drawing-right", "drawing-layer" (shown), "shapes <page>" (drawings stored for the page on display),
// "banner" (the connection banner), "chat" (the chat's lines, "|"-joined), "modal" (the class name of the
// modal dialog running, with "devices <n>" for a dialog of n device entries), "recording" (1 while the
// class recording runs).
//
// Options: --api --deploy --account --password --role (0, 1, 3) --lesson --material --package --data;
// --channel and --channel-key put the member into a channel of that name instead of the lesson's (the
// room stays the lesson's), --no-probe leaves the windows unobserved.
//
// Commands on standard input, one a line: "open", "close", "next", "prev", "goto <page> <step>",
// "press <uid> <button>" (a button of that uid's tile: btnVoiceQuality, btnPenColor, btnReward,
// btnSetting, btnKickOff), "stroke" (a pen stroke drawn with the mouse on the own drawing layer),
// "raw-stroke" (a stroke sent straight to the class, as a member that ignores its missing right would),
// "send <type> <content JSON>" (any class message to all, as a member that does not keep to the rules),
// "chat <text>", "pull-log <uid>" (the staff's log request), "probe" (every probe value now, then
// "probed <n>"), "close-modal", "leave" (the window's Close button, the question answered yes),
// "shot <file>", "quit".
#include "QClassRoomWidget.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLChatInfo.h"
#include "KLChatView.h"
#include "KLConfig.h"
#include "KLCoursewareCanvas.h"
#include "KLCoursewarePaintView.h"
#include "KLCoursewareToolDelegate.h"
#include "KLCoursewareView.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLLogger.h"
#include "KLMessageBox.h"
#include "KLNetworkDisconnectView.h"
#include "KLPageCompositing.h"
#include "KLVideoItem.h"
#include "KLWebViewBase.h"
#include "EngineProcess.h"
#include "LessonPackage.h"
#include "MBEventDispatcher.h"
#include "ScreenRecStandInSeam.h"

#include "HYVideoRender.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdio>
#include <functional>
#include <map>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Probe interval: how often the windows are looked at for changed values (not a wait of any test).
constexpr int kProbeIntervalMs = 400;

void say(const QString& line)
{
    QString text = line;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QJsonObject dataOf(const QString& reply)
{
    return QJsonDocument::fromJson(reply.toUtf8()).object().value(QStringLiteral("data")).toObject();
}

bool statusOk(const QString& reply)
{
    return QJsonDocument::fromJson(reply.toUtf8()).object().value(QStringLiteral("status")).toVariant().toString() ==
           QLatin1String("1");
}

// Prints the class messages this member obeyed, after every handler of the window took them.
class Printer : public KLAgoraLiveMessageHandler
{
public:
    Printer() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Printer() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& type) override
    {
        static const QSet<QString> kTypes = {"classcontrol",  "chatcontrol", "cmdcontrol",
                                             "doodlecontrol", "pptcontrol",  "statecontrol"};
        return kTypes.contains(type);
    }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int) override
    {
        QString kind = content.value(QStringLiteral("contentType")).toString();
        if (kind.isEmpty())
            kind = content.value(QStringLiteral("type")).toString();
        if (kind.isEmpty())
            kind = content.value(QStringLiteral("actionType")).toString();
        say(QStringLiteral("rcv %1 %2 %3").arg(type, kind.isEmpty() ? QStringLiteral("-") : kind).arg(sender));
    }
};

// "video" when the tile's view paints a picture of many colours (the synthetic camera's pattern), not
// the one-colour placeholder of a view without frames.
QString tileState(KLVideoItem* item)
{
    if (!item->isVisible())
        return QStringLiteral("hidden");
    auto* view = item->findChild<HYVideoRender*>();
    if (view == nullptr || view->width() < 8 || view->height() < 8)
        return QStringLiteral("blank");
    const QImage image = view->grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += qMax(1, image.height() / 24)) {
        for (int x = 0; x < image.width(); x += qMax(1, image.width() / 32))
            colours.insert(image.pixel(x, y));
    }
    return colours.size() >= 6 ? QStringLiteral("video") : QStringLiteral("blank");
}

class Member : public QObject
{
public:
    struct Options
    {
        QString account;
        QString password;
        int role = -1;
        int lessonId = 0;
        int materialId = 0;
        QString package;
        QString channel; // a channel of its own in place of the lesson's, with its key
        QString channelKey;
        bool probe = true;
    };

    explicit Member(Options options) : m_options(std::move(options))
    {
        KLMessageBox::setAnswerHook([](const QString& text) {
            say(QStringLiteral("question ") + text);
            return true;
        });
        MBEventDispatcher::instance()->addEventListener(QStringLiteral("EVT_ROOM_EVENT"), &Member::onRoomEvent, this);
        KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
        connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinSuccess, this, &Member::onImJoined);
        connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinFailed, this, [] { say(QStringLiteral("im-failed")); });
        connect(&notify, &KLAgoraLiveNotify::onAgoraImDisconnected, this, [] { say(QStringLiteral("im-lost")); });
        connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, this,
                [](int uid) { say(QStringLiteral("joined %1").arg(uid)); });
        connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave, this,
                [](int uid) { say(QStringLiteral("left %1").arg(uid)); });
        connect(&notify, &KLAgoraLiveNotify::onAgoraLiveMicphoneMuted, this,
                [](int uid, bool muted) { say(QStringLiteral("mic %1 %2").arg(uid).arg(muted ? 1 : 0)); });
        connect(&m_probe, &QTimer::timeout, this, &Member::probe);
    }

    ~Member() override
    {
        MBEventDispatcher::instance()->removeEventListener(QStringLiteral("EVT_ROOM_EVENT"), &Member::onRoomEvent,
                                                           this);
        KLMessageBox::setAnswerHook(nullptr);
        delete m_room.data();
    }

    void start()
    {
        KLAppUserInfo self;
        self.role = m_options.role;
        KLAppConfig::instance()->setSelfInfo(self);
        const QString userType = m_options.role == 0   ? QStringLiteral("teacher")
                                 : m_options.role == 1 ? QStringLiteral("student")
                                                       : QStringLiteral("employee");
        request(KLHttpApi::login(m_options.account, m_options.password,
                                 KLDeployConfig::current().appKey(m_options.role), userType, QStringLiteral("e2e")),
                &Member::onLogin);
    }

    void command(const QString& line);
    bool finished() const { return m_finished; }

private:
    using Step = void (Member::*)(const QString&);

    void request(KLHttpRequest* request, Step next)
    {
        connect(request, &KLHttpRequest::onSuccess, this, [this, next](const QString& reply) {
            if (!statusOk(reply)) {
                fail(QStringLiteral("reply ") + reply.left(200));
                return;
            }
            (this->*next)(reply);
        });
        connect(request, &KLHttpRequest::onFail, this, [this](int type, int code, const QString& err) {
            fail(QString("request %1 %2 %3").arg(type).arg(code).arg(err));
        });
    }

    void fail(const QString& what) { say(QStringLiteral("failed ") + what); }

    KLAppUserInfo& self() { return KLAppConfig::instance()->getSelfInfo(); }

    void onLogin(const QString& reply)
    {
        const QJsonObject data = dataOf(reply);
        KLHttpApi::setToken(data.value(QStringLiteral("token")).toString());
        if (m_options.role == 3) {
            KLAppUserInfo user = self();
            user.id = data.value(QStringLiteral("uid")).toInt();
            user.uid = user.id * 8 + 3;
            user.name = QStringLiteral("admin_%1").arg(user.id);
            KLAppConfig::instance()->setSelfInfo(user);
            request(KLHttpApi::requestAgoraToken(user.uid), &Member::onAgoraToken);
            return;
        }
        request(m_options.role == 0 ? KLHttpApi::getTeacherInfo() : KLHttpApi::getStudentInfo(), &Member::onInfo);
    }

    void onInfo(const QString& reply)
    {
        const QJsonObject data = dataOf(reply);
        KLAppUserInfo user = self();
        user.name = data.value(m_options.role == 1 ? QStringLiteral("name") : QStringLiteral("firstName")).toString();
        user.id = data.value(QStringLiteral("id")).toInt();
        user.uid = user.id * 8 + m_options.role;
        KLAppConfig::instance()->setSelfInfo(user);
        request(KLHttpApi::requestAgoraToken(user.uid), &Member::onAgoraToken);
    }

    void onAgoraToken(const QString& reply)
    {
        KLAppUserInfo user = self();
        user.token = dataOf(reply).value(QStringLiteral("token")).toString();
        KLAppConfig::instance()->setSelfInfo(user);
        KLLogger::instance()->setupUserID(QString::number(user.uid));
        KLLogger::instance()->setupUserName(user.name);
        say(QStringLiteral("logged-in %1").arg(user.uid));
        // As the main window does once: the application id is the token's second ':'-separated field.
        KLAgoraLiveManager::instance().initAgora(user.token.section(QLatin1Char(':'), 1, 1), user.token,
                                                 {user.name, QStringLiteral("e2e"), QString::number(user.uid),
                                                  QStringLiteral("Debian 12"), QString(), QStringLiteral("3.4.3")});
        request(KLHttpApi::getClassInfo(m_options.lessonId), &Member::onDetail);
    }

    void onDetail(const QString& reply)
    {
        m_detail = reply;
        request(KLHttpApi::checkEnterClass(m_options.lessonId, self().uid), &Member::onChannelKey);
    }

    // The room as the lesson controller builds it from the detail, then the signalling join.
    void onChannelKey(const QString& reply)
    {
        const QString key = dataOf(reply).value(QStringLiteral("channelKey")).toString();
        if (key.isEmpty()) {
            fail(QStringLiteral("no channel key"));
            return;
        }
        const QJsonObject data = dataOf(m_detail);
        const QJsonObject lesson = data.value(QStringLiteral("lesson")).toObject();
        KLAppRoomInfo room;
        room.channel = QString::number(m_options.lessonId);
        room.englishName = lesson.value(QStringLiteral("englishName")).toString();
        room.startTime = static_cast<qint64>(lesson.value(QStringLiteral("startTime")).toDouble());
        room.endTime = static_cast<qint64>(lesson.value(QStringLiteral("endTime")).toDouble());
        room.channelKey = key;
        if (!m_options.channel.isEmpty()) {
            room.channel = m_options.channel;
            room.channelKey = m_options.channelKey;
        }
        room.materialId = m_options.materialId; // the lesson row's, as the entry request carries it
        room.experience = data.value(QStringLiteral("type")).toString() == QLatin1String("experience");
        const QJsonObject teacher = data.value(QStringLiteral("teacher")).toObject();
        KLAppUserInfo tch;
        tch.role = 0;
        tch.id = teacher.value(QStringLiteral("id")).toInt();
        tch.uid = tch.id * 8;
        tch.name = teacher.value(QStringLiteral("firstName")).toString();
        room.users.append(tch);
        for (const QJsonValue& value : data.value(QStringLiteral("studentList")).toArray()) {
            const QJsonObject student = value.toObject();
            KLAppUserInfo stu;
            stu.role = 1;
            stu.id = student.value(QStringLiteral("id")).toInt();
            stu.uid = stu.id * 8 + 1;
            stu.name = student.value(QStringLiteral("englishName")).toString();
            room.users.append(stu);
        }
        KLAppConfig::instance()->setRoomInfo(room);
        if (!preparePackage(room.materialId))
            return;
        say(QStringLiteral("entered %1").arg(room.channel));
        KLAgoraLiveManager::instance().joinIm(room.channel, self().name);
    }

    bool preparePackage(int materialId)
    {
        if (!LessonPackage::unpack(m_options.package, m_package.path()) ||
            !LessonPackage::copyRuntimeOver(m_package.path())) {
            fail(QStringLiteral("package"));
            return false;
        }
        const QString pageSet = QDir(m_package.path()).filePath(QStringLiteral("template.html"));
        KLCoursewareView::setPageSetSource(
            [pageSet, materialId](int id) { return id == materialId ? pageSet : QString(); });
        return true;
    }

    // Every signalling login ends here, the automatic re-logins too: the media join and the window
    // come once.
    void onImJoined()
    {
        say(QStringLiteral("im-joined"));
        if (m_room || m_roomClosed)
            return;
        m_room = new QClassRoomWidget(nullptr);
        m_pane = m_room->findChild<KLCoursewareView*>();
        if (m_pane == nullptr) {
            fail(QStringLiteral("no courseware pane"));
            return;
        }
        connect(m_pane->pageView(), &KLWebViewBase::onPageInfo, this,
                [](int, int page, int step) { say(QStringLiteral("page %1 %2").arg(page).arg(step)); });
        m_printer = std::make_unique<Printer>();
        m_room->showRoom(0);
        say(QStringLiteral("window"));
        if (m_options.probe) {
            m_probe.start(kProbeIntervalMs);
            // The pane makes a banner when the connection is lost and deletes it once it is back, which a
            // quick reconnection does between two probes: each banner's showing and hiding are reported
            // as they happen.
            m_watchedPane = m_pane.data();
            m_watchedPane->installEventFilter(this);
        }
        // The pane asks the teacher for the page and the drawings 2000 ms after it sees the teacher
        // arrive, and a page that has not loaded by then loses the answer. The program joins the media
        // channel just before it opens the window; here everybody but the teacher joins once the own
        // page has loaded, so that a busy test machine does not decide the catch-up.
        if (m_options.role == 0) {
            joinMedia();
        } else {
            connect(m_pane->pageView(), &KLWebViewBase::onPptInfo, this, [this] {
                say(QStringLiteral("ready"));
                joinMedia();
            });
        }
    }

    void joinMedia()
    {
        KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
        if (live.isJoined() || m_roomClosed)
            return;
        const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        live.joinClass(room.channel, room.channelKey);
        if (m_options.role != 0 && m_options.role != 1) {
            live.muteAudio(true, self().uid);
            live.muteVideo(true, self().uid);
        }
        say(QStringLiteral("media-joined"));
    }

    void onRoomEvent(const QString&, const MBAny& payload)
    {
        say(QStringLiteral("room-event ") + payload.cast<QString>());
        // As the lesson controller does, but after the event's dispatch has ended.
        m_roomClosed = true;
        m_probe.stop();
        m_printer.reset();
        if (m_room)
            m_room->deleteLater();
        QTimer::singleShot(0, this, [] { say(QStringLiteral("room-closed")); });
    }

    KLVideoItem* tile(int uid) const
    {
        if (!m_room)
            return nullptr;
        for (KLVideoItem* item : m_room->findChildren<KLVideoItem*>()) {
            if (item->uid() == uid)
                return item;
        }
        return nullptr;
    }

    KLChatView* chat() const { return m_pane ? m_pane->toolBar()->chatView() : nullptr; }

    void probe();
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Compared as objects: the pane's events go on while it is being destroyed.
        if (watched == m_watchedPane && event->type() == QEvent::ChildPolished) {
            // Polished just before it is first shown, and whole by then.
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (qobject_cast<KLNetworkDisconnectView*>(child) != nullptr && !m_banners.contains(child)) {
                m_banners.insert(child);
                child->installEventFilter(this);
                connect(child, &QObject::destroyed, this, [this, child] {
                    m_banners.remove(child);
                    report(QStringLiteral("banner"), QStringLiteral("0"));
                });
            }
        } else if (m_banners.contains(watched)) {
            if (event->type() == QEvent::Show)
                report(QStringLiteral("banner"), QStringLiteral("1"));
            else if (event->type() == QEvent::Hide)
                report(QStringLiteral("banner"), QStringLiteral("0"));
        }
        return QObject::eventFilter(watched, event);
    }
    void report(const QString& key, const QString& value)
    {
        auto it = m_reported.find(key);
        if (it != m_reported.end() && it->second == value)
            return;
        m_reported[key] = value;
        say(QStringLiteral("state %1 %2").arg(key, value));
    }

    void stroke(bool raw);

    Options m_options;
    QString m_detail;
    QTemporaryDir m_package;
    QPointer<QClassRoomWidget> m_room;
    QPointer<KLCoursewareView> m_pane;
    std::unique_ptr<Printer> m_printer;
    bool m_roomClosed = false;
    bool m_finished = false;
    QTimer m_probe;
    std::map<QString, QString> m_reported;
    QObject* m_watchedPane = nullptr;
    QSet<QObject*> m_banners; // the connection banners watched, until each is destroyed
    int m_probes = 0;
};

void Member::probe()
{
    if (!m_room || !m_pane)
        return;
    const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    for (const KLAppUserInfo& user : room.users) {
        if (KLVideoItem* item = tile(user.uid)) {
            report(QStringLiteral("tile %1").arg(user.uid), tileState(item));
            if (auto* label = item->findChild<QWidget*>(QStringLiteral("labelReward")))
                report(QStringLiteral("award %1").arg(user.uid), label->property("text").toString());
            if (auto* voice = item->findChild<QAbstractButton*>(QStringLiteral("btnVoiceQuality")))
                report(QStringLiteral("voice %1").arg(user.uid), voice->isChecked() ? "1" : "0");
        }
    }
    for (KLVideoItem* item : m_room->findChildren<KLVideoItem*>()) {
        if (room.users.end() == std::find_if(room.users.begin(), room.users.end(),
                                             [item](const KLAppUserInfo& u) { return u.uid == item->uid(); }))
            report(QStringLiteral("tile %1").arg(item->uid()), tileState(item));
    }
    report(QStringLiteral("drawing-right"), m_pane->hasDrawingRight() ? "1" : "0");
    report(QStringLiteral("drawing-layer"), m_pane->drawingLayer()->isVisible() ? "1" : "0");
    KLCoursewareCanvas* canvas = m_pane->drawingLayer()->canvas();
    if (canvas->currentPage() > 0)
        report(QStringLiteral("shapes %1").arg(canvas->currentPage()),
               QString::number(canvas->pageShapes(canvas->currentPage()).size()));
    KLNetworkDisconnectView* banner = m_pane->connectionBanner();
    report(QStringLiteral("banner"), banner && banner->isVisible() ? "1" : "0");
    if (KLChatView* view = chat()) {
        QStringList lines;
        if (auto* list = view->findChild<QListView*>(QStringLiteral("listView"))) {
            QAbstractItemModel* model = list->model();
            for (int row = 0; model && row < model->rowCount(); ++row)
                lines << model->index(row, 0).data(Qt::UserRole).value<KLChatInfo>().text;
        }
        report(QStringLiteral("chat"), lines.isEmpty() ? QStringLiteral("-") : lines.join('|'));
    }
    QWidget* modal = QApplication::activeModalWidget();
    QString modalText = QStringLiteral("-");
    if (modal) {
        modalText = QString::fromLatin1(modal->metaObject()->className());
        int entries = 0;
        for (QComboBox* box : modal->findChildren<QComboBox*>())
            entries += box->count();
        if (!modal->findChildren<QComboBox*>().isEmpty())
            modalText += QStringLiteral(" devices %1").arg(entries);
    }
    report(QStringLiteral("modal"), modalText);
    report(QStringLiteral("recording"), ScreenRecStandInSeam::isRecording() ? "1" : "0");
}

// A pen stroke across the middle of the drawing layer: with the mouse on the canvas as the user draws,
// or sent straight to the class without the canvas.
void Member::stroke(bool raw)
{
    KLCoursewareCanvas* canvas = m_pane->drawingLayer()->canvas();
    if (raw) {
        KLPaintShape shape;
        shape.kind = KLPaintShapePen;
        shape.color = Qt::red;
        shape.page = qMax(1, canvas->currentPage());
        shape.points = {QPoint(20, 20), QPoint(60, 40), QPoint(100, 60)};
        m_pane->onCanvasPaintShape(shape);
        return;
    }
    if (!m_pane->hasDrawingRight()) {
        say(QStringLiteral("failed stroke: no drawing right"));
        return;
    }
    m_pane->onOpenPaint(true, false, true);
    const QRect box = canvas->rect();
    const QPoint from(box.width() / 4, box.height() / 3);
    const QPoint to(box.width() * 3 / 4, box.height() * 2 / 3);
    QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
    for (int i = 1; i <= 8; ++i)
        QTest::mouseMove(canvas, from + (to - from) * i / 8);
    QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
}

void Member::command(const QString& line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString command = words.value(0);
    if (command == QLatin1String("quit")) {
        KLAgoraLiveManager::instance().leaveClass();
        m_finished = true;
        return;
    }
    if (command == QLatin1String("shot") && words.size() == 2) {
        say(m_room && m_room->grab().save(words.at(1)) ? "shot ok" : "shot failed");
        return;
    }
    if (!m_room || !m_pane) {
        fail(QStringLiteral("no window for ") + line);
        return;
    }
    if (command == QLatin1String("open") || command == QLatin1String("close")) {
        m_pane->onOpenPPT(command == QLatin1String("open"));
    } else if (command == QLatin1String("next")) {
        m_pane->onNextPage();
    } else if (command == QLatin1String("prev")) {
        m_pane->onPrevPage();
    } else if (command == QLatin1String("goto") && words.size() == 3) {
        m_pane->onGotoPage(words.at(1).toInt(), words.at(2).toInt());
    } else if (command == QLatin1String("press") && words.size() == 3) {
        KLVideoItem* item = tile(words.at(1).toInt());
        auto* button = item ? item->findChild<QAbstractButton*>(words.at(2)) : nullptr;
        if (button == nullptr || !button->isEnabled())
            fail(QStringLiteral("press ") + words.mid(1).join(' '));
        else
            button->click();
    } else if (command == QLatin1String("stroke") || command == QLatin1String("raw-stroke")) {
        stroke(command == QLatin1String("raw-stroke"));
    } else if (command == QLatin1String("chat") && words.size() >= 2) {
        KLChatView* view = chat();
        auto* edit = view ? view->findChild<QTextEdit*>(QStringLiteral("textEdit")) : nullptr;
        auto* send = view ? view->findChild<QAbstractButton*>(QStringLiteral("btnSend")) : nullptr;
        if (!edit || !send) {
            fail(QStringLiteral("chat"));
            return;
        }
        edit->setPlainText(line.section(QLatin1Char(' '), 1));
        send->click();
    } else if (command == QLatin1String("pull-log") && words.size() == 2) {
        KLChatView* view = chat();
        auto* box = view ? view->findChild<QComboBox*>(QStringLiteral("cmbLog")) : nullptr;
        auto* button = view ? view->findChild<QAbstractButton*>(QStringLiteral("btnLog")) : nullptr;
        if (!box || !button) {
            fail(QStringLiteral("pull-log"));
            return;
        }
        view->initRoomUserList();
        const int at = box->findData(words.at(1).toInt());
        if (at < 0) {
            fail(QStringLiteral("pull-log: no such member"));
            return;
        }
        box->setCurrentIndex(at);
        button->click();
    } else if (command == QLatin1String("send") && words.size() >= 3) {
        KLAgoraLiveNotify::instance().sendData(words.at(1), line.section(QLatin1Char(' '), 2), 0);
    } else if (command == QLatin1String("probe")) {
        // Everything reported afresh, then a line that says so: what follows it is the state now.
        m_reported.clear();
        probe();
        say(QStringLiteral("probed %1").arg(++m_probes));
    } else if (command == QLatin1String("close-modal")) {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    } else if (command == QLatin1String("leave")) {
        auto* button = m_room->findChild<QAbstractButton*>(QStringLiteral("btnOver"));
        if (button)
            button->click();
        else
            fail(QStringLiteral("leave"));
    } else {
        fail(QStringLiteral("unknown command ") + line);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    EngineProcess::prepare();
    int result = 0;
    {
        QApplication app(argc, argv);
        KLPageCompositing::choose();
        // The member ends on "quit" alone. Here no main window waits hidden behind the classroom, and the
        // classroom does not count as a window whose closing may end the program: without this, the
        // last dialog closed in class, or the classroom itself, would end the process.
        app.setQuitOnLastWindowClosed(false);
        QCommandLineParser parser;
        const QCommandLineOption apiOpt("api", "school API base address", "url");
        const QCommandLineOption deployOpt("deploy", "the deployment configuration", "file");
        const QCommandLineOption accountOpt("account", "account", "account");
        const QCommandLineOption passwordOpt("password", "password", "password");
        const QCommandLineOption roleOpt("role", "0 teacher, 1 student, 3 staff", "role");
        const QCommandLineOption lessonOpt("lesson", "teacher-lesson id", "id");
        const QCommandLineOption packageOpt("package", "the lesson's courseware package", "zip");
        const QCommandLineOption materialOpt("material", "the lesson's material id", "id");
        const QCommandLineOption dataOpt("data", "the member's data folder", "dir");
        const QCommandLineOption channelOpt("channel", "a channel in place of the lesson's", "name");
        const QCommandLineOption channelKeyOpt("channel-key", "the key of that channel", "key");
        const QCommandLineOption noProbeOpt("no-probe", "no look at the windows (no \"state\" lines)");
        parser.addOptions({apiOpt, deployOpt, accountOpt, passwordOpt, roleOpt, lessonOpt, packageOpt, materialOpt,
                           dataOpt, channelOpt, channelKeyOpt, noProbeOpt});
        parser.process(app);

        if (KLDeployConfig::loadFromFile(parser.value(deployOpt)) != KLDeployConfig::Status::Loaded) {
            say(QStringLiteral("failed deploy"));
            return 1;
        }
        const int role = parser.value(roleOpt).toInt();
        // Each edition its own application folder, as the role file decides in the program.
        const QString edition = role == 0   ? QStringLiteral("Teacher")
                                : role == 1 ? QStringLiteral("Student")
                                            : QStringLiteral("employee");
        KLConfig::setAppDataPathOverride(QDir(parser.value(dataOpt)).filePath(QStringLiteral("Tolvane/") + edition));
        KLLogger::instance()->init(KLConfig::logPath());
        KLHttpApi::setBaseUrl(parser.value(apiOpt));

        Member::Options options;
        options.account = parser.value(accountOpt);
        options.password = parser.value(passwordOpt);
        options.role = role;
        options.lessonId = parser.value(lessonOpt).toInt();
        options.materialId = parser.value(materialOpt).toInt();
        options.package = parser.value(packageOpt);
        options.channel = parser.value(channelOpt);
        options.channelKey = parser.value(channelKeyOpt);
        options.probe = !parser.isSet(noProbeOpt);
        auto member = std::make_unique<Member>(options);
        member->start();

        // Raw reads, not stdio: several commands may arrive in one read.
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QByteArray pending;
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                input.setEnabled(false);
                member->command(QStringLiteral("quit"));
                app.quit();
                return;
            }
            pending.append(chunk, static_cast<int>(got));
            int end = 0;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(pending.left(end)).trimmed();
                pending.remove(0, end + 1);
                member->command(line);
                if (member->finished()) {
                    input.setEnabled(false);
                    app.quit();
                    return;
                }
            }
        });
        result = app.exec();
        member.reset();
        KLLogger::instance()->unInit();
    }
    say(QStringLiteral("bye"));
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
