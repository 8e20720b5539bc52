/*
 * Gives each application id one signalling object that runs its SignalingConnection on a thread of
 * its own. Each public call copies its arguments into QStrings and posts a closure to that thread.
 * stop ends the session with a blocking call, ends the thread and deletes the connection; after
 * that, posts are dropped with a warning. A registry keeps the instances per id for the process's
 * life and lists the living ones, so that a Qt post routine can stop every thread when the
 * application object goes.
 */
#include "AgoraAPI.h"

#include "SignalingConnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <map>
#include <mutex>
#include <set>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcSignaling)

struct AgoraAPI::Private
{
    QThread thread;
    std::mutex mutex;                          // guards connection
    SignalingConnection* connection = nullptr; // null once the thread has stopped
};

namespace {

// Every living instance, so that the application's end can stop their threads while Qt still
// stands, and the instances kept per application id.
struct Registry
{
    // livingMutex guards living and postRoutineAdded; perAppIdMutex guards creationRefused and
    // perAppId.
    std::mutex livingMutex;
    std::set<AgoraAPI*> living;
    bool postRoutineAdded = false;

    std::mutex perAppIdMutex;
    bool creationRefused = false;
    // Declared last so that it is destroyed first, while the members above still stand.
    std::map<std::string, std::unique_ptr<AgoraAPI>> perAppId;
};

// Built on first use; C++ makes that initialisation thread-safe.
Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

// Only creation is refused: an id that already has an instance still gets it.
void AgoraAPI::setCreationRefused(bool refused)
{
    std::lock_guard<std::mutex> lock(registry().perAppIdMutex);
    registry().creationRefused = refused;
}

AgoraAPI* AgoraAPI::getInstanceWithoutMedia(const std::string& appId)
{
    // Checked before the lock is taken; a malformed id never gets an instance.
    if (!SignalingConnection::isValidId(QString::fromStdString(appId))) {
        qCWarning(lcSignaling) << "no signalling instance for a malformed application id";
        return nullptr;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.perAppIdMutex);
    auto it = r.perAppId.find(appId);
    if (it == r.perAppId.end()) {
        if (r.creationRefused) {
            qCInfo(lcSignaling) << "signalling instance refused by the test seam";
            return nullptr;
        }
        // The registry owns the instance, and every later call with the same id returns the same
        // pointer.
        it = r.perAppId.emplace(appId, std::unique_ptr<AgoraAPI>(new AgoraAPI(appId))).first;
    }
    return it->second.get();
}

AgoraAPI::AgoraAPI(const std::string& appId) : d_(new Private)
{
    d_->thread.setObjectName(QStringLiteral("signaling %1").arg(QString::fromStdString(appId)));
    // The connection is made here and moved to the thread before the thread starts, so every call
    // queued to it runs on that thread.
    d_->connection = new SignalingConnection(*this);
    d_->connection->moveToThread(&d_->thread);
    d_->thread.start();

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.livingMutex);
    r.living.insert(this);
    if (!r.postRoutineAdded) {
        qAddPostRoutine(&AgoraAPI::stopAll);
        r.postRoutineAdded = true;
    }
}

AgoraAPI::~AgoraAPI()
{
    // stop does nothing when the connection is already gone, so an instance already stopped by
    // stopAll is destroyed without waiting again.
    stop();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.livingMutex);
    r.living.erase(this);
}

void AgoraAPI::stopAll()
{
    std::set<AgoraAPI*> living;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.livingMutex);
        // Copied so that the lock is not held while stop waits for each thread; instances stay in
        // the set, and a second stop of one returns at once.
        living = r.living;
        // The routine list is emptied when it runs; a later application object needs it again.
        r.postRoutineAdded = false;
    }
    for (AgoraAPI* api : living) {
        api->stop();
    }
}

void AgoraAPI::stop()
{
    SignalingConnection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // Taken under the mutex that post holds, so only the first caller goes on, and every call
        // posted before this one is queued ahead of the shutdown.
        connection = std::exchange(d_->connection, nullptr);
    }
    if (connection == nullptr) {
        return;
    }
    if (QThread::currentThread() == &d_->thread) {
        // A blocking call to its own thread from that thread would wait for itself forever.
        qFatal("a signalling instance was destroyed from one of its own callbacks");
    }
    // Calls posted before this one still run, and may still report, before the session ends.
    QThread* here = QThread::currentThread();
    QMetaObject::invokeMethod(
        connection, [connection, here] { connection->shutdown(here); }, Qt::BlockingQueuedConnection);
    // The connection is deleted only after the thread has finished, so none of its code runs any
    // more.
    d_->thread.quit();
    d_->thread.wait();
    delete connection;
}

void AgoraAPI::post(const char* call, std::function<void(SignalingConnection*)> fn)
{
    // The lock is held while queuing, so stop cannot take and delete the connection between the
    // check and the queued call.
    std::lock_guard<std::mutex> lock(d_->mutex);
    SignalingConnection* connection = d_->connection;
    if (connection == nullptr) {
        qCWarning(lcSignaling) << call << "ignored: the signalling thread has stopped";
        return;
    }
    QMetaObject::invokeMethod(
        connection, [connection, fn = std::move(fn)] { fn(connection); }, Qt::QueuedConnection);
}

void AgoraAPI::login(const std::string& appId, const std::string& account, const std::string& token, uint32_t uid,
                     const std::string& deviceID)
{
    // The service assigns the uid and knows no devices.
    (void)uid;
    (void)deviceID;
    post("login", [appId = QString::fromStdString(appId), account = QString::fromStdString(account),
                   token = QString::fromStdString(token)](SignalingConnection* c) { c->login(appId, account, token); });
}

void AgoraAPI::logout()
{
    post("logout", [](SignalingConnection* c) { c->logout(); });
}

void AgoraAPI::channelJoin(const std::string& channelID)
{
    post("channelJoin",
         [channel = QString::fromStdString(channelID)](SignalingConnection* c) { c->channelJoin(channel); });
}

void AgoraAPI::channelLeave(const std::string& channelID)
{
    post("channelLeave",
         [channel = QString::fromStdString(channelID)](SignalingConnection* c) { c->channelLeave(channel); });
}

void AgoraAPI::messageChannelSend(const std::string& channelID, const std::string& msg, const std::string& msgID)
{
    post("messageChannelSend", [channel = QString::fromStdString(channelID), message = QString::fromStdString(msg),
                                messageId = QString::fromStdString(msgID)](SignalingConnection* c) {
        c->channelSend(channel, message, messageId);
    });
}

void AgoraAPI::messageInstantSend(const std::string& account, uint32_t uid, const std::string& msg,
                                  const std::string& msgID)
{
    // uid is passed on here, unlike in login.
    post("messageInstantSend", [account = QString::fromStdString(account), uid, message = QString::fromStdString(msg),
                                messageId = QString::fromStdString(msgID)](SignalingConnection* c) {
        c->instantSend(account, uid, message, messageId);
    });
}

void AgoraAPI::setAttr(const std::string& name, const std::string& value)
{
    post("setAttr", [name = QString::fromStdString(name),
                     value = QString::fromStdString(value)](SignalingConnection* c) { c->setAttr(name, value); });
}

void AgoraAPI::getUserAttrAll(const std::string& account)
{
    post("getUserAttrAll",
         [account = QString::fromStdString(account)](SignalingConnection* c) { c->getUserAttrAll(account); });
}
