/*
 * Wraps each registered route in a lambda that builds an ApiCall from the request and calls the
 * handler only after the body and token checks pass. post and get differ only in whether the body
 * is parsed. Both always answer HTTP 200 with the envelope's JSON, so a refusal from dispatch and
 * one from the handler look the same on the wire. The lambdas capture this, so the dispatcher must
 * outlive the server's routes.
 */
#include "ApiDispatcher.h"

#include "RequestLog.h"
#include "SchoolClock.h"
#include "SchoolStore.h"
#include "SessionTable.h"

#include <QJsonDocument>

#include <httplib.h>

namespace {

const char kContentType[] = "application/json; charset=utf-8";

} // namespace

ApiDispatcher::ApiDispatcher(const SchoolContext& context) : m_context(context) {}

ApiReply ApiDispatcher::badField(const char* key, const char* kind)
{
    return ApiReply::badRequest(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(kind)));
}

void ApiDispatcher::post(httplib::Server& server, const std::string& pattern, Access access, Body body,
                         Handler handler) const
{
    server.Post(pattern, [this, access, body, handler](const httplib::Request& request, httplib::Response& response) {
        const ApiReply reply = dispatch(request, access, true, body, handler);
        response.status = 200;
        response.set_content(reply.toJson().toStdString(), kContentType);
    });
}

void ApiDispatcher::get(httplib::Server& server, const std::string& pattern, Access access, Handler handler) const
{
    server.Get(pattern, [this, access, handler](const httplib::Request& request, httplib::Response& response) {
        const ApiReply reply = dispatch(request, access, false, Body::EmptyOrObject, handler);
        response.status = 200;
        response.set_content(reply.toJson().toStdString(), kContentType);
    });
}

ApiReply ApiDispatcher::dispatch(const httplib::Request& request, Access access, bool readBody, Body body,
                                 const Handler& handler) const
{
    // The request is logged before any check, so refused calls appear in the log too.
    if (m_context.log)
        m_context.log->record(request);

    ApiCall call;
    call.nowMs = m_context.clock->nowMs();
    call.hostAndPort = QStringLiteral("127.0.0.1:%1").arg(request.local_port);
    call.baseUrl = QStringLiteral("https://%1/").arg(call.hostAndPort);
    call.source = QString::fromStdString(request.remote_addr);
    // Index 0 of the matches is the whole path, so capture 0 seen by the handler is the pattern's
    // first group.
    for (size_t i = 1; i < request.matches.size(); ++i)
        call.captures.append(QString::fromStdString(request.matches[i].str()));

    // An empty body passes unparsed only on EmptyOrObject routes; on Object routes it fails to
    // parse and is refused as a bad request. The body is checked before the token, so a malformed
    // body is reported as such even without a session.
    if (readBody && !(request.body.empty() && body == Body::EmptyOrObject)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return ApiReply::badRequest(QStringLiteral("the body is not a JSON object"));
        call.body = document.object();
    }

    if (access != Access::Public) {
        SessionTable::Session session;
        const QString token = QString::fromStdString(request.get_header_value("Auth-Token"));
        if (!m_context.sessions->find(token, call.nowMs, &session))
            return ApiReply::notLoggedIn();
        call.token = token;
        // A guest token passes AnySession routes only; Account routes answer it as not logged in.
        if (session.guest) {
            if (access == Access::Account)
                return ApiReply::notLoggedIn();
            call.guest = true;
        } else {
            // A session whose account is no longer in the store counts as logged out. The user is
            // copied into the call inside the read callback, so the handler works on that copy.
            const bool known = m_context.store->read([&](const SchoolData& data) {
                const SchoolUser* user = data.user(session.userId);
                if (user)
                    call.user = *user;
                return user != nullptr;
            });
            if (!known)
                return ApiReply::notLoggedIn();
        }
    }
    return handler(call);
}
