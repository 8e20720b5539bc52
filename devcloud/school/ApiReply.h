#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The envelope every school API answer has: "status" (the text "1" on success), "msg" (a text for the
// user, on refusal) and "data". Refusals are answered with HTTP 200 like successes, as clients expect
// a server-side refusal as an envelope, never as a transport failure.
struct ApiReply
{
    QString status;
    QString msg;
    QJsonValue data;

    static ApiReply ok(const QJsonValue& data = QJsonObject()) { return {QStringLiteral("1"), QString(), data}; }
    // The request was understood and is turned down: a wrong password, a wrong code, a second evaluation.
    static ApiReply refused(const QString& msg) { return {QStringLiteral("0"), msg, QJsonObject()}; }
    // No token, an unknown or expired one, or the anonymous token where an account is needed.
    static ApiReply notLoggedIn() { return {QStringLiteral("-1"), QStringLiteral("please log in"), QJsonObject()}; }
    // The data belongs to someone else, or the role may not do this.
    static ApiReply forbidden() { return {QStringLiteral("-2"), QStringLiteral("not allowed"), QJsonObject()}; }
    // The body is not a JSON object, or a field is missing or of the wrong type.
    static ApiReply badRequest(const QString& msg) { return {QStringLiteral("-3"), msg, QJsonObject()}; }
    static ApiReply notFound(const QString& msg) { return {QStringLiteral("-4"), msg, QJsonObject()}; }

    bool isOk() const { return status == QLatin1String("1"); }
    QByteArray toJson() const;
};
