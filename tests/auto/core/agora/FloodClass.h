#pragma once

#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"

#include "SignalingTestClient.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

// The class the flood suites play in: its channel and members, and what this member's program dispatches.
namespace flood {

const char* const kAppId = SignalingTestClient::kAppId;
const QString kChannel = QStringLiteral("4712");
const QString kTeacher = QStringLiteral("1000");
const QString kOwn = QStringLiteral("1001");
const QString kFlooder = QStringLiteral("1009");

// Every class message this member's program dispatches, as "type sender kind-or-text".
class Recorder : public KLAgoraLiveMessageHandler
{
public:
    Recorder() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Recorder() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString&) override { return true; }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int) override
    {
        got.append(QString("%1 %2 %3")
                       .arg(type, QString::number(sender),
                            content.value("contentType").toString() + content.value("text").toString()));
    }
    QStringList got;
};

} // namespace flood
