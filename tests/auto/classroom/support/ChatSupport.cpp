/*
 * Helpers for the chat suites. They build room users from a live uid and log the live-class
 * singleton in on fake media and signalling engines. They also inject incoming signalling messages
 * and read sent envelopes and chat list rows back as text. joinChatClass must succeed before
 * receiveChatMessage, which needs the FakeImEngine it left in *im.
 */
#include "ChatSupport.h"

#include "AgoraFakes.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLChatInfo.h"

#include <QAbstractItemModel>
#include <QJsonDocument>
#include <QListView>

KLAppUserInfo chatMember(int uid, const QString& name)
{
    KLAppUserInfo user;
    user.uid = uid;
    // The low three bits give the role and the rest gives the id, so 1009 becomes role 1 and id
    // 126. Because % and / truncate toward zero, a negative uid gives a negative role, for example
    // -9 gives role -1 and id -1.
    user.role = uid % 8;
    user.id = uid / 8;
    user.name = name;
    return user;
}

void setChatSelf(int uid)
{
    KLAppConfig::instance()->setSelfInfo(chatMember(uid, QStringLiteral("Self")));
}

bool joinChatClass(QPointer<FakeImEngine>* im, const QString& name, int uid, const QString& channel)
{
    // This engine is built on the first call and reused by every later call, recorded state
    // included. The lambdas reach it without capturing anything because it is static.
    static FakeMediaEngine engine; // the live-class control keeps it for the rest of the run
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine; });
    live.getMessageManager()->setMediaEngineSource([] { return &engine; });
    // The factory writes through im each time the manager makes an engine, so the pointed-to
    // QPointer must outlive any such call.
    live.getMessageManager()->setImEngineFactory([im] {
        auto* made = new FakeImEngine;
        *im = made;
        return made;
    });
    live.initAgora("app1", "signal-token", {name, "PC", QString::number(uid), "Linux", "", "3.4.3"});
    live.joinIm(channel, QString());
    // If no engine was made, *im keeps its prior value, so pass a null QPointer for the result to
    // mean anything.
    FakeImEngine* made = *im;
    if (made) {
        // The fake's login success is emitted by hand, with the uid as the account string.
        emit made->onLoginSuccess(QString::number(uid));
    }
    return made != nullptr;
}

QString describeEnvelope(const QString& envelope, EnvelopeSender sender)
{
    KLAgoraEnvelope::Parsed parsed;
    if (!KLAgoraEnvelope::parse(envelope.toUtf8(), &parsed))
        return QStringLiteral("unreadable");
    // QJsonObject sorts its keys, so the same content always gives the same text.
    const QString content =
        QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(parsed.content)).toJson(QJsonDocument::Compact));
    if (sender == EnvelopeSender::Shown)
        return QStringLiteral("%1 %2->%3 %4").arg(parsed.type).arg(parsed.sender).arg(parsed.target).arg(content);
    return QStringLiteral("%1 %2 %3").arg(parsed.type).arg(parsed.target).arg(content);
}

QStringList describeSent(const FakeImEngine& im, EnvelopeSender sender)
{
    QStringList out;
    for (const QString& envelope : qAsConst(im.sent))
        out << describeEnvelope(envelope, sender);
    return out;
}

void receiveChatMessage(FakeImEngine* im, const QString& type, const QJsonObject& content, int sender, int target)
{
    // The content is serialised to compact JSON and wrapped in an envelope with a fresh message
    // id. The sender uid is passed as the signalling account.
    const QString text = QString::fromUtf8(
        KLAgoraEnvelope::build(type, QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact)), target,
                               KLAgoraEnvelope::newMessageId(), sender));
    emit im->onMessage(text, QString::number(sender));
}

QStringList chatLines(QListView* list)
{
    QStringList out;
    QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        // Each row's KLChatInfo is read from column 0 under Qt::UserRole.
        const KLChatInfo info = model->index(row, 0).data(Qt::UserRole).value<KLChatInfo>();
        out << (info.mine ? QStringLiteral("me: ") : QStringLiteral("other: ")) + info.text;
    }
    return out;
}
