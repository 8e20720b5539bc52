// A minimal class member for the cross-process test: joins the media channel and the signalling
// channel through the stand-ins, greets every other member once on both paths, and prints one
// line per event on standard output. Ends on "quit" on standard input or after --run-ms.
#include "AgoraAPI.h"
#include "RtcStandInEngine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <mutex>
#include <string>

using namespace agora::rtc;

namespace {

// One lock for all output: say runs on the main thread and on the engine's callback threads, and
// the lock keeps each printed line whole; the flush lets the parent test read every line as soon
// as it is written.
std::mutex g_printLock;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_printLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs fn on the main thread: the stand-ins call back on threads of their own.
template <typename Fn>
void onMain(Fn fn)
{
    // A queued invocation on the application object, so fn runs later in the main event loop
    // instead of on the calling thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// One object serves as both the media engine's event handler and its video frame observer; main
// registers it for both.
class Member : public IRtcEngineEventHandler, public agora::media::IVideoFrameObserver
{
public:
    Member(IRtcEngine* engine, unsigned int uid) : m_engine(engine), m_uid(uid) {}

    void onJoinChannelSuccess(const char*, unsigned int uid, int) override
    {
        say("rtc-joined " + std::to_string(uid));
        // The data stream is created from the main thread after the join; until that queued call
        // runs, m_stream keeps its initial 0.
        onMain([this]() { m_engine->createDataStream(&m_stream, true, true); });
    }
    void onUserJoined(unsigned int uid, int) override
    {
        say("rtc-user-joined " + std::to_string(uid));
        // One greeting per join callback, e.g. uid 1000001 seeing 1000010 sends "hello from
        // 1000001 to 1000010", the text the test looks for.
        onMain([this, uid]() {
            const std::string text = "hello from " + std::to_string(m_uid) + " to " + std::to_string(uid);
            m_engine->sendStreamMessage(m_stream, text.data(), text.size());
        });
    }
    void onStreamMessage(unsigned int uid, int, const char* data, size_t length) override
    {
        // The payload is not null-terminated, so it is copied using its length.
        say("stream " + std::to_string(uid) + " " + std::string(data, length));
    }
    void onError(int err, const char*) override { say("rtc-error " + std::to_string(err)); }

    bool onCaptureVideoFrame(VideoFrame&) override { return true; }
    // Rendered frames may arrive on another thread; the lock guards the set, and only the first
    // frame of each uid is printed, as "frame <uid> <width>x<height>".
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override
    {
        std::lock_guard<std::mutex> lock(m_framesLock);
        if (!m_framesSeen.contains(uid)) {
            m_framesSeen.insert(uid);
            say("frame " + std::to_string(uid) + " " + std::to_string(frame.width) + "x" +
                std::to_string(frame.height));
        }
        return true;
    }

private:
    IRtcEngine* m_engine;
    unsigned int m_uid;
    int m_stream = 0;
    std::mutex m_framesLock;
    QSet<unsigned int> m_framesSeen;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption appOpt("app", "application id", "id");
    const QCommandLineOption channelOpt("channel", "channel name", "name");
    const QCommandLineOption uidOpt("uid", "own uid", "uid");
    const QCommandLineOption keyOpt("key", "channel key", "key");
    const QCommandLineOption tokenOpt("token", "signalling token", "token");
    const QCommandLineOption runOpt("run-ms", "how long to run", "ms", "30000");
    parser.addOptions({appOpt, channelOpt, uidOpt, keyOpt, tokenOpt, runOpt});
    parser.process(app);

    const std::string appId = parser.value(appOpt).toStdString();
    const std::string channel = parser.value(channelOpt).toStdString();
    const unsigned int uid = parser.value(uidOpt).toUInt();
    // The decimal uid doubles as the signalling account name and appears in the greetings; a uid
    // that does not parse becomes 0.
    const std::string account = std::to_string(uid);

    IRtcEngine* engine = createAgoraRtcEngine();
    Member member(engine, uid);
    RtcEngineContext context;
    context.appId = appId.c_str();
    context.eventHandler = &member;
    if (engine->initialize(context) != 0) {
        say("rtc-initialize-failed");
        return 1;
    }
    {
        InterfaceHandle<agora::media::IMediaHub> media;
        // The observer is registered only if the media interface is found; otherwise no frame
        // lines are ever printed.
        if (media.queryInterface(engine, kMediaEngineId)) {
            media->registerVideoFrameObserver(&member);
        }
    }
    engine->enableVideo();
    engine->setVideoProfile(20, false);
    engine->startPreview();
    const std::string key = parser.value(keyOpt).toStdString();
    engine->joinChannel(key.c_str(), channel.c_str(), nullptr, uid);

    AgoraAPI* api = AgoraAPI::getInstanceWithoutMedia(appId);
    if (api == nullptr) {
        say("sig-instance-failed");
        return 1;
    }
    // Captures copies of channel and account; sent once on the own channel join and once on every
    // other member's join, so late joiners are greeted too.
    auto greet = [api, channel, account]() {
        api->messageChannelSend(channel, "hi from " + account, "greeting-" + account);
    };
    // Login and join callbacks can come off the main thread, so the channel join and the greetings
    // are deferred through onMain.
    api->onLoginSuccess = [api, channel](uint32_t, int) {
        say("sig-login");
        onMain([api, channel]() { api->channelJoin(channel); });
    };
    api->onLoginFailed = [](AgoraAPI::ErrorCode code) { say("sig-login-failed " + std::to_string(code)); };
    api->onChannelJoined = [greet](const std::string&) {
        say("sig-joined");
        onMain(greet);
    };
    api->onChannelUserJoined = [greet](const std::string& who, uint32_t) {
        say("sig-user-joined " + who);
        onMain(greet);
    };
    api->onMessageChannelReceive = [](const std::string&, const std::string& who, uint32_t, const std::string& msg,
                                      uint64_t) { say("sig-message " + who + " " + msg); };
    api->login(appId, account, parser.value(tokenOpt).toStdString(), 0, std::string());

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    // Each activation reads one line of up to 63 characters; end of input or a line starting with
    // "quit" disables the notifier, so a closed stdin does not fire again, and ends the loop.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app, &input]() {
        char line[64] = {};
        if (std::fgets(line, sizeof line, stdin) == nullptr || std::string(line).rfind("quit", 0) == 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    // Ends the run after --run-ms (default 30000) even without "quit"; a value that does not parse
    // gives 0 and quits at once.
    QTimer::singleShot(parser.value(runOpt).toInt(), &app, &QCoreApplication::quit);

    const int status = app.exec();
    api->logout();
    engine->leaveChannel();
    engine->release();
    say("bye");
    return status;
}
