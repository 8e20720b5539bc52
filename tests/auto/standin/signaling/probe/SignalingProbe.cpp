/*
 * Turns each callback of one AgoraAPI into a named event whose arguments are strings, and hands it
 * to the probe's event log. The constructor replaces the instance's callbacks with lambdas that
 * all share one Link. Each callback builds its event on whatever thread the instance calls it
 * from, then queues a call to record on the probe's thread. The destructor clears the Link's probe
 * pointer under the Link's mutex, after which the lambdas, which still hold the Link, post
 * nothing.
 */
#include "SignalingProbe.h"

#include "AgoraAPI.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <string>

// Shared by the probe and every callback lambda, so it lives as long as the longest holder. The
// mutex guards probe, which is either the live probe or null.
struct SignalingProbe::Link
{
    std::mutex mutex;
    SignalingProbe* probe = nullptr;

    void post(const QString& name, const QStringList& args)
    {
        ProbeEvent event;
        event.name = name;
        event.args = args;
        // Taken in the calling thread, before the hop to the probe, so tests can check the
        // instance never reported on the main thread. It needs a QCoreApplication to exist.
        event.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        event.thread = QThread::currentThreadId();
        // Held across the queuing so the destructor cannot clear probe and return between the null
        // check and invokeMethod.
        std::lock_guard<std::mutex> lock(mutex);
        if (probe != nullptr) {
            SignalingProbe* target = probe;
            // Queued, so record runs later in the probe's own thread and not in the instance's.
            // The event is captured by value because the callback's arguments are gone by then.
            QMetaObject::invokeMethod(
                target, [target, event] { target->record(event); }, Qt::QueuedConnection);
        }
    }
};

namespace {

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

QString number(unsigned long long n)
{
    return QString::number(n);
}

} // namespace

SignalingProbe::SignalingProbe(AgoraAPI& api) : m_link(std::make_shared<Link>())
{
    m_link->probe = this;
    // Each lambda copies this shared pointer, so the Link stays valid whichever of probe and
    // instance is destroyed first.
    const std::shared_ptr<Link> link = m_link;
    api.onLoginSuccess = [link](uint32_t uid, int fd) {
        link->post("onLoginSuccess", {number(uid), QString::number(fd)});
    };
    api.onLoginFailed = [link](AgoraAPI::ErrorCode ecode) { link->post("onLoginFailed", {number(ecode)}); };
    api.onLogout = [link](AgoraAPI::ErrorCode ecode) { link->post("onLogout", {number(ecode)}); };
    api.onChannelJoined = [link](const std::string& channel) { link->post("onChannelJoined", {text(channel)}); };
    api.onChannelJoinFailed = [link](const std::string& channel, AgoraAPI::ErrorCode ecode) {
        link->post("onChannelJoinFailed", {text(channel), number(ecode)});
    };
    api.onChannelLeaved = [link](const std::string& channel, AgoraAPI::ErrorCode ecode) {
        link->post("onChannelLeaved", {text(channel), number(ecode)});
    };
    api.onChannelUserJoined = [link](const std::string& account, uint32_t uid) {
        link->post("onChannelUserJoined", {text(account), number(uid)});
    };
    api.onChannelUserLeaved = [link](const std::string& account, uint32_t uid) {
        link->post("onChannelUserLeaved", {text(account), number(uid)});
    };
    api.onMessageSendError = [link](const std::string& messageId, AgoraAPI::ErrorCode ecode) {
        link->post("onMessageSendError", {text(messageId), number(ecode)});
    };
    api.onMessageSendSuccess = [link](const std::string& messageId) {
        link->post("onMessageSendSuccess", {text(messageId)});
    };
    // The trailing uint64_t is not recorded, so this event carries four arguments: channel,
    // account, uid and message.
    api.onMessageChannelReceive = [link](const std::string& channel, const std::string& account, uint32_t uid,
                                         const std::string& msg, uint64_t) {
        link->post("onMessageChannelReceive", {text(channel), text(account), number(uid), text(msg)});
    };
    api.onMessageInstantReceive = [link](const std::string& account, uint32_t uid, const std::string& msg) {
        link->post("onMessageInstantReceive", {text(account), number(uid), text(msg)});
    };
    api.onUserAttrAllResult = [link](const std::string& account, const std::string& value) {
        link->post("onUserAttrAllResult", {text(account), text(value)});
    };
    api.onUserAttrResult = [link](const std::string& account, const std::string& name, const std::string& value) {
        link->post("onUserAttrResult", {text(account), text(name), text(value)});
    };
}

// Taking the lock waits for any post already under way, so once this returns no further record
// call can be queued for this probe.
SignalingProbe::~SignalingProbe()
{
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->probe = nullptr;
}
