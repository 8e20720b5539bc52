#pragma once

#include "KLAppUserInfo.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class FakeImEngine;
class QListView;

// What the chat window's suites share: the room's users, the live-class control on fake engines,
// messages arriving from a peer and what was sent, read back as text.

// A room user as the school API lists one: role and user id from the live uid.
KLAppUserInfo chatMember(int uid, const QString& name);
void setChatSelf(int uid);

// Logs in to the live-class control as the given user on a fake media engine (kept for the rest of
// the run) and a fake signalling engine, which is left in *im. False when no engine was made.
bool joinChatClass(QPointer<FakeImEngine>* im, const QString& name, int uid, const QString& channel);

enum class EnvelopeSender
{
    Hidden,
    Shown
};
// One sent envelope as "type target content" ("type sender->target content" with the sender shown),
// content as compact JSON; "unreadable" for what does not parse.
QString describeEnvelope(const QString& envelope, EnvelopeSender sender);
QStringList describeSent(const FakeImEngine& im, EnvelopeSender sender);

// A message from sender arriving over signalling, through the membership and role checks of the
// message dispatch.
void receiveChatMessage(FakeImEngine* im, const QString& type, const QJsonObject& content, int sender, int target);

// The chat list's lines as "me: text" or "other: text".
QStringList chatLines(QListView* list);
