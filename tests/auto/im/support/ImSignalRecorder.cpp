#include "ImSignalRecorder.h"

#include "HYLiveImClientObject.h"
#include "HYLiveImObject.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>

#include <mutex>

struct ImSignalRecorder::Link
{
    std::mutex mutex;
    ImSignalRecorder* recorder = nullptr;

    void post(const QString& name, const QStringList& args)
    {
        ImEvent event;
        event.name = name;
        event.args = args;
        event.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        std::lock_guard<std::mutex> lock(mutex);
        if (recorder == nullptr) {
            return;
        }
        if (event.onMainThread) {
            recorder->record(event);
            return;
        }
        ImSignalRecorder* target = recorder;
        QMetaObject::invokeMethod(
            target, [target, event] { target->record(event); }, Qt::QueuedConnection);
    }
};

namespace {

QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString text(const QString& value)
{
    return value;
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

void ImSignalRecorder::record(const ImEvent& event)
{
    m_events.append(event);
    emit recorded();
}

QStringList ImSignalRecorder::names() const
{
    QStringList found;
    for (const ImEvent& event : m_events) {
        found.append(event.name);
    }
    return found;
}

QList<QStringList> ImSignalRecorder::argsOf(const QString& name) const
{
    QList<QStringList> found;
    for (const ImEvent& event : m_events) {
        if (event.name == name) {
            found.append(event.args);
        }
    }
    return found;
}

int ImSignalRecorder::count(const QString& name) const
{
    return argsOf(name).size();
}

bool ImSignalRecorder::has(const QString& name, const QStringList& args) const
{
    for (const ImEvent& event : m_events) {
        if (event.name == name && event.args.mid(0, args.size()) == args) {
            return true;
        }
    }
    return false;
}

bool ImSignalRecorder::waitFor(const QString& name, const QStringList& args, int timeoutMs)
{
    return waitUntil([&] { return has(name, args); }, timeoutMs);
}

bool ImSignalRecorder::waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    // An event loop rather than QTest::qWaitFor, whose sleeps between polls would slow every round
    // trip through the service, which runs on this thread.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        const qint64 remainingMs = timeoutMs - elapsed.elapsed();
        if (remainingMs <= 0) {
            return false;
        }
        QSignalSpy spy(this, &ImSignalRecorder::recorded);
        spy.wait(static_cast<int>(remainingMs));
    }
    return true;
}
