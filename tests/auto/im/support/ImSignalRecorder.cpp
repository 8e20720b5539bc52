/*
 * Turns signals of the engine and of the client into named events on one recorder. Each hooked
 * signal goes to a lambda that holds a shared Link, and the Link decides how the event reaches
 * record(). Events from the main thread are recorded within the emission; events from other
 * threads are queued to the recorder. The destructor clears the Link's pointer under its mutex, so
 * later emissions find no recorder and drop their events.
 */
#include "ImSignalRecorder.h"

#include "HYLiveImClientObject.h"
#include "HYLiveImObject.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

// Shared by the recorder and every connection lambda, so it stays alive as long as any hook can
// still run.
struct ImSignalRecorder::Link
{
    std::mutex mutex;
    ImSignalRecorder* recorder = nullptr;

    void post(const QString& name, const QStringList& args)
    {
        ImEvent event;
        event.name = name;
        event.args = args;
        // Taken before the lock, because it describes the emitting thread and not the recorder's
        // thread.
        event.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        std::lock_guard<std::mutex> lock(mutex);
        // The recorder has been destroyed; the event is dropped.
        if (recorder == nullptr) {
            return;
        }
        if (event.onMainThread) {
            // Recorded while the mutex is held, so the destructor, which takes the same mutex,
            // cannot run in between.
            recorder->record(event);
            return;
        }
        ImSignalRecorder* target = recorder;
        // Copies the pointer while locked; if the recorder is deleted before the queued call runs,
        // Qt discards the call along with its context object.
        QMetaObject::invokeMethod(
            target, [target, event] { target->record(event); }, Qt::QueuedConnection);
    }
};

namespace {

// One overload per argument type the hooked signals carry; a signal with any other parameter type
// would not compile in hook.
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString text(const QString& value)
{
    return value;
}

QString text(qint64 value)
{
    return QString::number(value);
}

} // namespace

ImSignalRecorder::ImSignalRecorder() : m_link(std::make_shared<Link>())
{
    m_link->recorder = this;
}

ImSignalRecorder::~ImSignalRecorder()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->recorder = nullptr;
}

// Connects directly so the lambda runs in the emitter's thread, which lets post tell threads
// apart. name is stored as a raw pointer, so it must outlive the connection, as the string
// literals in watch do.
template <typename Sender, typename... Args>
void ImSignalRecorder::hook(Sender& sender, void (Sender::*signal)(Args...), const char* name)
{
    const std::shared_ptr<Link> link = m_link;
    connect(
        &sender, signal, this, [link, name](Args... args) { link->post(name, QStringList{text(args)...}); },
        Qt::DirectConnection);
}

void ImSignalRecorder::watch(HYLiveImObject& engine)
{
    using E = HYLiveImObject;
    // Each event name is the signal's own name, so tests can wait for a signal by that name.
    hook(engine, &E::onLoginSuccess, "onLoginSuccess");
    hook(engine, &E::onUserLeave, "onUserLeave");
    hook(engine, &E::onLoginFail, "onLoginFail");
    hook(engine, &E::onLogout, "onLogout");
    hook(engine, &E::onForceOffline, "onForceOffline");
    hook(engine, &E::onNetworkDisconnected, "onNetworkDisconnected");
    hook(engine, &E::onMessage, "onMessage");
    hook(engine, &E::onMessageSend, "onMessageSend");
    hook(engine, &E::onUserAtrr, "onUserAtrr");
}

void ImSignalRecorder::watch(HYLiveImClientObject& client)
{
    using C = HYLiveImClientObject;
    hook(client, &C::onAgoraInited, "onAgoraInited");
    hook(client, &C::onAgoraLogined, "onAgoraLogined");
    hook(client, &C::onAgoraLoginFail, "onAgoraLoginFail");
    hook(client, &C::onAgoraLogout, "onAgoraLogout");
    hook(client, &C::onAgoraDisconnected, "onAgoraDisconnected");
    hook(client, &C::onAgoraJoined, "onAgoraJoined");
    hook(client, &C::onAgoraJoinFail, "onAgoraJoinFail");
    hook(client, &C::onAgoraLeaved, "onAgoraLeaved");
    hook(client, &C::onAgoraMessage, "onAgoraMessage");
    hook(client, &C::onAgoraMessageSendSuccess, "onAgoraMessageSendSuccess");
    hook(client, &C::onAgoraUserAtrr, "onAgoraUserAtrr");
}
