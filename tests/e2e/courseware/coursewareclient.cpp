// One class member's courseware pane in a process of its own: the lesson's package prepared as the
// program prepares it, the pane in a window, the live-class control joined through devcloud's live
// service. One line per event on standard output:
//   prepared | ready | page <page> <step> | media <element id> <1 playing, 0 paused>
//   | rcv <type> <actionType> <sender> | rcv classcontrol <contentType> <sender> | drawing-right <0|1>
//   | canvas <page> <shapes> (the drawing layer's page on display changed or was drawn on)
//   | shapes <page> <count> | element <element id> <1 paused, 0 playing> <current time in s>
//   | im-joined | im-failed | im-lost | joined <uid> | left <uid> | shot <ok|failed>
//   | counter <1 shown, 0 hidden> <text> (the tool bar's page counter) | bye
// --members names the room's teacher and students by live uid; the own role is the uid mod 8.
// A teacher joins the class at once; anybody else once the own page reported its size ("ready"), so
// that the teacher's answers to the catch-up requests find a page to move.
// Commands on standard input: "open", "close", "next", "prev", "goto <page> <step>",
// "play <element id>" (what the teacher's press on the element does to the page; with --scripted-play
// only), "send <type> <content JSON>" (any class message, to all, as a member that does not keep to
// the rules might send it), "grant <uid> <0|1>" (the teacher's drawing-right button on a tile: the
// room record and the message, as the wall does), "pen" (the tool bar's pen), "stroke <x1> <y1> <x2>
// <y2>" (a mouse stroke on the drawing layer, in fractions of its size), "shapes <page>", "element
// <element id>" (the element's state as the page reads it), "seek <element id> <seconds>" (the
// element's playing position set in the page, as a drag of its slider would), "counter", "shot <file>",
// "quit".
#include "ClassMember.h"
#include "EngineProcess.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLClassState.h"
#include "KLConfig.h"
#include "KLCoursewareCanvas.h"
#include "KLCoursewarePaintView.h"
#include "KLCoursewareToolDelegate.h"
#include "KLCoursewareView.h"
#include "KLPageCompositing.h"
#include "KLPageScript.h"
#include "KLWebViewBase.h"
#include "LessonPackage.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstdio>
#include <memory>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void say(const QString& line)
{
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Prints the courseware messages this member obeys, after the pane (registered first) took them, and
// the pane's drawing right after a class-control message.
class Printer : public KLAgoraLiveMessageHandler
{
public:
    explicit Printer(const KLCoursewareView* pane) : m_pane(pane) { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Printer() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& type) override
    {
        return type == QLatin1String("statecontrol") || type == QLatin1String("pptcontrol") ||
               type == QLatin1String("classcontrol");
    }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int) override
    {
        if (type == QLatin1String("classcontrol")) {
            say(QString("rcv classcontrol %1 %2").arg(content.value("contentType").toString()).arg(sender));
            say(QString("drawing-right %1").arg(m_pane->hasDrawingRight() ? 1 : 0));
            return;
        }
        say(QString("rcv %1 %2 %3").arg(type).arg(content.value("actionType").toInt()).arg(sender));
    }

private:
    const KLCoursewareView* m_pane;
};

// A left-button stroke from one point to the other through the widget's mouse handlers, as a user's
// drag arrives.
void mouseStroke(QWidget* widget, const QPoint& from, const QPoint& to)
{
    QMouseEvent press(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    constexpr int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        const QPoint at = from + (to - from) * i / steps;
        QMouseEvent move(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
}

} // namespace

int main(int argc, char* argv[])
{
    EngineProcess::prepare();
    int result = 0;
    {
        QApplication app(argc, argv);
        KLPageCompositing::choose();
        QCommandLineParser parser;
        const QCommandLineOption appOpt("app", "application id", "id");
        const QCommandLineOption channelOpt("channel", "channel", "name");
        const QCommandLineOption uidOpt("uid", "live uid", "uid");
        const QCommandLineOption keyOpt("key", "media channel key", "key");
        const QCommandLineOption tokenOpt("token", "signalling token", "token");
        const QCommandLineOption membersOpt("members", "live uids of the lesson's teacher and students", "uid,uid,...");
        const QCommandLineOption packageOpt("package", "the lesson's courseware package", "zip");
        const QCommandLineOption materialOpt("material", "the lesson's material id", "id", "501");
        const QCommandLineOption scriptedPlayOpt("scripted-play", "let \"play\" start media without a press");
        parser.addOptions(
            {appOpt, channelOpt, uidOpt, keyOpt, tokenOpt, membersOpt, packageOpt, materialOpt, scriptedPlayOpt});
        parser.process(app);
        const QString uid = parser.value(uidOpt);
        const QString channel = parser.value(channelOpt);
        const QString key = parser.value(keyOpt);

        QTemporaryDir data;
        KLConfig::setAppDataPathOverride(data.path() + "/Tolvane/Student");
        ClassMember::setUp(uid.toInt(), channel, parser.value(membersOpt), parser.value(materialOpt).toInt());
        const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();

        QTemporaryDir package;
        if (!LessonPackage::unpack(parser.value(packageOpt), package.path()) ||
            !LessonPackage::copyRuntimeOver(package.path())) {
            say("prepare-failed");
            return 1;
        }
        say("prepared");
        const QString pageSet = QDir(package.path()).filePath(QStringLiteral("template.html"));
        const int materialId = KLAppConfig::instance()->getRoomInfo().materialId;
        KLCoursewareView::setPageSetSource(
            [pageSet, materialId](int id) { return id == materialId ? pageSet : QString(); });

        KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
        KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();

        auto window = std::make_unique<QWidget>();
        window->setWindowTitle("courseware " + uid);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* pane = new KLCoursewareView(window.get());
        layout->addWidget(pane);
        Printer printer(pane);
        KLWebViewBase* page = pane->pageView();
        KLCoursewareCanvas* canvas = pane->drawingLayer()->canvas();
        QString lastCanvas;
        QObject::connect(canvas, &KLCoursewareCanvas::onCanvasUpdated, &app, [&] {
            const QString line = QString("canvas %1 %2")
                                     .arg(canvas->currentPage())
                                     .arg(canvas->pageShapes(canvas->currentPage()).size());
            if (line != lastCanvas)
                say(line);
            lastCanvas = line;
        });

        // "play" stands for the teacher's press on the element, a gesture in the page; a script is no
        // gesture, so the engine has to let it start media here. The class's pages are left as the
        // program makes them: they start the element from the script the teacher's pane sends.
        if (parser.isSet(scriptedPlayOpt)) {
            for (QWebEngineView* engine : pane->findChildren<QWebEngineView*>())
                engine->page()->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        }

        bool joinRequested = false;
        auto joinIm = [&] {
            if (joinRequested)
                return;
            joinRequested = true;
            live.joinIm(channel, self.name);
        };
        QObject::connect(page, &KLWebViewBase::onPptInfo, &app, [&] {
            say("ready");
            joinIm();
        });
        QObject::connect(page, &KLWebViewBase::onPageInfo, &app,
                         [](int, int pageNo, int step) { say(QString("page %1 %2").arg(pageNo).arg(step)); });
        QObject::connect(page, &KLWebViewBase::onPlayMedia, &app, [](const QString& name, bool playing) {
            say(QString("media %1 %2").arg(name).arg(playing ? 1 : 0));
        });
        QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinSuccess, &app, [&] {
            say("im-joined");
            if (!live.isJoined())
                live.joinClass(channel, key);
        });
        QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinFailed, &app, [] { say("im-failed"); });
        QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraImDisconnected, &app, [] { say("im-lost"); });
        QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave, &app,
                         [](int who) { say(QString("left %1").arg(who)); });
        QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, &app,
                         [](int who) { say(QString("joined %1").arg(who)); });

        live.initAgora(parser.value(appOpt), parser.value(tokenOpt), {self.name, "e2e", uid, "Debian 12", "", "3.4.3"});

        window->resize(1024, 768);
        window->show();
        if (self.role == 0)
            joinIm();

        // Raw reads, not stdio: several commands may arrive in one read, and stdio would keep the rest
        // buffered where the notifier cannot see it.
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QByteArray pending;
        auto finish = [&] {
            input.setEnabled(false);
            live.leaveClass();
            app.quit();
        };
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
            char chunk[4096];
            const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0) {
                finish();
                return;
            }
            pending.append(chunk, static_cast<int>(got));
            int end = 0;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(pending.left(end)).trimmed();
                pending.remove(0, end + 1);
                const QStringList words = line.split(' ', Qt::SkipEmptyParts);
                const QString command = words.value(0);
                if (command == QLatin1String("quit")) {
                    finish();
                    return;
                }
                if (command == QLatin1String("open") || command == QLatin1String("close"))
                    pane->onOpenPPT(command == QLatin1String("open"));
                else if (command == QLatin1String("next"))
                    pane->onNextPage();
                else if (command == QLatin1String("prev"))
                    pane->onPrevPage();
                else if (command == QLatin1String("goto") && words.size() == 3)
                    pane->onGotoPage(words.at(1).toInt(), words.at(2).toInt());
                else if (command == QLatin1String("play") && words.size() == 2)
                    page->runJs(KLPageScript::play(words.at(1)).text());
                else if (command == QLatin1String("send") && words.size() >= 3)
                    notify.sendData(words.at(1), line.section(' ', 2), 0);
                else if (command == QLatin1String("grant") && words.size() == 3) {
                    const int who = words.at(1).toInt();
                    const bool open = words.at(2) == QLatin1String("1");
                    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
                    room.paintEnabledUids.removeAll(who);
                    if (open)
                        room.paintEnabledUids.append(who);
                    KLClassState::storePaintEnabled(room.paintEnabledUids);
                    KLAppConfig::instance()->setRoomInfo(room);
                    notify.sendData(
                        "classcontrol",
                        QString("{\"contentType\":\"CanDoodle\",\"userId\":%1,\"open\":%2}").arg(who).arg(open ? 1 : 0),
                        0);
                } else if (command == QLatin1String("pen"))
                    emit pane->toolBar()->onOpenPaint(true, false);
                else if (command == QLatin1String("stroke") && words.size() == 5) {
                    const QSize size = canvas->size();
                    auto at = [&size](const QString& x, const QString& y) {
                        return QPoint(int(x.toDouble() * size.width()), int(y.toDouble() * size.height()));
                    };
                    mouseStroke(canvas, at(words.at(1), words.at(2)), at(words.at(3), words.at(4)));
                } else if (command == QLatin1String("shapes") && words.size() == 2) {
                    const int pageNo = words.at(1).toInt();
                    say(QString("shapes %1 %2").arg(pageNo).arg(canvas->pageShapes(pageNo).size()));
                } else if (command == QLatin1String("element") && words.size() == 2) {
                    const QString id = words.at(1);
                    const QString read = QString("(function () { var e = document.getElementById('%1');"
                                                 " return e ? (e.paused ? '1 ' : '0 ') + e.currentTime : 'none'; })()")
                                             .arg(id);
                    for (QWebEngineView* engine : pane->findChildren<QWebEngineView*>()) {
                        engine->page()->runJavaScript(read, [id](const QVariant& state) {
                            say(QString("element %1 %2").arg(id, state.toString()));
                        });
                    }
                } else if (command == QLatin1String("seek") && words.size() == 3)
                    page->runJs(QString("document.getElementById('%1').currentTime = %2;")
                                    .arg(words.at(1))
                                    .arg(words.at(2).toDouble()));
                else if (command == QLatin1String("counter")) {
                    // A flat button of the tool bar's form.
                    const QWidget* counter = pane->findChild<QWidget*>(QStringLiteral("labelPage"));
                    say(counter ? QString("counter %1 %2")
                                      .arg(counter->isVisible() ? 1 : 0)
                                      .arg(counter->property("text").toString())
                                : QString("counter none"));
                } else if (command == QLatin1String("shot") && words.size() == 2)
                    say(window->grab().save(words.at(1)) ? "shot ok" : "shot failed");
            }
        });
        result = app.exec();
        window.reset();
    }
    say("bye");
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // Libraries the web engine loaded are unloaded at exit, after which their leaks carry no module name
    // to suppress by: check while they are still loaded, then end without the exit handlers.
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
