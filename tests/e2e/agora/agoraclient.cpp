// One class member's live control in a process of its own: logs in to the signalling channel, joins
// the media channel after the login, and sends and prints class messages. One line per event on
// standard output:
//   im-joined | im-failed | rtc-joined <uid> | rcv <sender> <n> | sig-raw <n> | stream-raw <n> | bye
// --members names the room's teacher and students by live uid.
// Commands on standard input: "send <n>" (an envelope of type "e2e" with content {"n": n}), "quit".
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "ClassMember.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include "HYLiveEngineManager.h"
#include "HYLiveMacImAgoraClient.h"
#include "HYLiveObject.h"
#include "IHYLiveEngine.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>

#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs((line + '\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// The "n" of an envelope's content, or -1.
int numberIn(const QString& envelope)
{
    const QJsonObject object = QJsonDocument::fromJson(envelope.toUtf8()).object();
    if (object.value("type").toString() != QLatin1String("e2e"))
        return -1;
    return object.value("content").toObject().value("n").toInt(-1);
}

class Printer : public KLAgoraLiveMessageHandler
{
public:
    Printer() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Printer() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& type) override { return type == QLatin1String("e2e"); }
    void onRcv(const QString&, const QVariantMap& content, int sender, int) override
    {
        say(QString("rcv %1 %2").arg(sender).arg(content.value("n").toInt()));
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption appOpt("app", "application id", "id");
    const QCommandLineOption channelOpt("channel", "channel", "name");
    const QCommandLineOption uidOpt("uid", "live uid", "uid");
    const QCommandLineOption keyOpt("key", "media channel key", "key");
    const QCommandLineOption tokenOpt("token", "signalling token", "token");
    const QCommandLineOption membersOpt("members", "live uids of the lesson's teacher and students", "uid,uid,...");
    parser.addOptions({appOpt, channelOpt, uidOpt, keyOpt, tokenOpt, membersOpt});
    parser.process(app);
    const QString uid = parser.value(uidOpt);
    const QString channel = parser.value(channelOpt);
    const QString key = parser.value(keyOpt);

    // Device choices go to a settings file of this run only.
    QTemporaryDir data;
    KLConfig::setAppDataPathOverride(data.path() + "/Tolvane/Student");
    // The room as the lesson's details name it: class messages are obeyed from these members only.
    ClassMember::setUp(uid.toInt(), channel, parser.value(membersOpt));
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    Printer printer;
    QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinSuccess, &app, [&] {
        say("im-joined");
        if (!live.isJoined())
            live.joinClass(channel, key);
    });
    QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinFailed, &app, [] { say("im-failed"); });
    QObject::connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, &app,
                     [](int who) { say(QString("rtc-joined %1").arg(who)); });

    live.initAgora(parser.value(appOpt), parser.value(tokenOpt), {self.name, "e2e", uid, "Debian 12", "", "3.4.3"});

    // What arrives on each path before the duplicate filter, to show both paths carry every message.
    QObject::connect(HYLiveEngineManager::instance().getLiveEngine()->object(), &HYLiveObject::onLiveChannelMessage,
                     &app, [](const QString& message, const QString&) {
                         const int n = numberIn(message);
                         if (n >= 0)
                             say(QString("stream-raw %1").arg(n));
                     });
    QObject::connect(HYLiveMacImAgoraClient::instance(), &HYLiveImClientObject::onAgoraMessage, &app,
                     [uid](const QString& from, const QString& message) {
                         const int n = numberIn(message);
                         if (n >= 0 && from != uid)
                             say(QString("sig-raw %1").arg(n));
                     });

    live.joinIm(channel, self.name);

    // Raw reads, not stdio: several commands may arrive in one read, and stdio would keep the rest
    // buffered where the notifier cannot see it.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input, &live, &pending]() {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false);
            live.leaveClass();
            app.quit();
            return;
        }
        pending.append(chunk, static_cast<int>(got));
        int end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (command == QLatin1String("quit")) {
                input.setEnabled(false);
                live.leaveClass();
                app.quit();
                return;
            }
            if (command.startsWith("send ")) {
                const QJsonObject content{{"n", command.section(' ', 1).toInt()}};
                KLAgoraLiveNotify::instance().sendData(
                    "e2e", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact)), 0);
            }
        }
    });
    const int result = app.exec();
    say("bye");
    return result;
}
