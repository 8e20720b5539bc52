/*
 * Carries out the test seam along two paths. Process-wide settings go straight to static switches
 * on the connection and client classes. Per-instance changes are handed to the instance's post as
 * closures that later run against its connection. refuseCall checks the call name against a fixed
 * table first.
 */
#include "SignalingStandInSeam.h"

#include "SignalingConnection.h"

#include <QString>

#include <algorithm>
#include <iterator>

namespace {

// The only call names refuseCall accepts; any other name makes it return false without posting
// anything.
const char* const kCalls[] = {
    "login",   "logout",        "channelJoin", "channelLeave", "messageChannelSend", "messageInstantSend",
    "setAttr", "getUserAttrAll"};

} // namespace

void SignalingStandInSeam::setServiceUrl(const std::string& url)
{
    SignalingConnection::setServiceUrlOverride(QString::fromStdString(url));
}

std::unique_ptr<AgoraAPI> SignalingStandInSeam::makeSeparateInstance(const std::string& appId)
{
    // Reuses the connection's own id check, so a malformed id gives nullptr here just as it does
    // for registry instances.
    if (!SignalingConnection::isValidId(QString::fromStdString(appId))) {
        return nullptr;
    }
    return std::unique_ptr<AgoraAPI>(new AgoraAPI(appId));
}

void SignalingStandInSeam::setInstanceCreation(Creation creation)
{
    AgoraAPI::setCreationRefused(creation == Creation::Refused);
}

void SignalingStandInSeam::setLink(AgoraAPI& api, Link link)
{
    const auto to = link == Link::Up ? SignalingConnection::Link::Up : SignalingConnection::Link::Down;
    api.post("setLink", [to](SignalingConnection* c) { c->setLink(to); });
}

bool SignalingStandInSeam::refuseCall(AgoraAPI& api, const std::string& call, AgoraAPI::ErrorCode code)
{
    const bool known =
        std::any_of(std::begin(kCalls), std::end(kCalls), [&call](const char* name) { return call == name; });
    if (!known) {
        return false;
    }
    api.post("refuseCall",
             [name = QString::fromStdString(call), code](SignalingConnection* c) { c->refuse(name, code); });
    return true;
}

void SignalingStandInSeam::setAnswerTimeoutMs(AgoraAPI& api, int timeoutMs)
{
    api.post("setAnswerTimeoutMs", [timeoutMs](SignalingConnection* c) { c->setAnswerTimeoutMs(timeoutMs); });
}
