/*
 * Implements the video-wall fixture. The constructor sets the form up on a plain widget and points
 * config at a temporary folder. enter writes settings, sets the own user and the room, installs
 * the fake engines and logs in. After that, receive, sent and engineCalls talk through those
 * fakes. The destructor deletes the wall, leaves the class and replaces the signalling factory.
 */
#include "WallFixture.h"

#include "EngineDevices.h"

#include "AgoraFakes.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "KLVideoItem.h"
#include "KLVideoViewDelegate.h"
#include "ui_KLClassRoomView.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>

namespace {

QString compact(const QVariantMap& map)
{
    // QJsonObject sorts keys, so sent lines compare stably.
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

} // namespace

KLAppUserInfo WallFixture::member(int uid, const QString& name)
{
    KLAppUserInfo user;
    user.uid = uid;
    // Converting to unsigned keeps the role within 0..7 for any uid. 1003 gives role 3 and id 125,
    // and -1 gives role 7 and id 536870911.
    user.role = int(quint32(uid) % 8);
    user.id = int(quint32(uid) / 8);
    user.name = name;
    return user;
}

const char* const WallFixture::kDevices = "spk:Out A=s1,Out B=s2;mic:Mic A=m1,Mic B=m2;cam:Cam A=c1,Cam B=c2";

FakeMediaEngine& WallFixture::engine()
{
    // One engine is shared by every fixture of the process, and its calls accumulate until
    // clearCalls, which enter runs at its end.
    static FakeMediaEngine media; // the control keeps its media engine for the rest of the run
    return media;
}

WallFixture::WallFixture() : m_form(std::make_unique<Ui_KLClassRoomView>())
{
    m_form->setupUi(&m_window);
    // Each fixture's config.ini lives under its own temporary folder. Clearing the hook keeps an
    // earlier test's answers off this test's message boxes.
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Teacher");
    KLMessageBox::setAnswerHook(nullptr);
}

WallFixture::~WallFixture()
{
    // The wall is deleted explicitly so that it is gone before the class is left.
    m_wall.reset();
    KLMessageBox::setAnswerHook(nullptr);
    // Only after enter has the live-class control been set up by this fixture.
    if (m_entered) {
        KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
        live.leaveClass();
        if (m_im != nullptr)
            emit m_im->onLogout();
        // Later logins of the run must not reach this fixture.
        live.getMessageManager()->setImEngineFactory([] { return new FakeImEngine; });
    }
    // Pending deleteLater deletions run now, while the data path override and the temporary folder
    // still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    KLConfig::setAppDataPathOverride(QString());
}

void WallFixture::enter(int ownUid, const QVariantMap& ini, const QString& devices)
{
    // Settings are written before anything below reads config.
    for (auto it = ini.cbegin(); it != ini.cend(); ++it)
        KLConfig::setIniValue(it.key(), it.value());

    KLAppConfig* config = KLAppConfig::instance();
    const KLAppUserInfo self = member(ownUid, QStringLiteral("Own"));
    config->setSelfInfo(self);

    KLAppRoomInfo room;
    room.channel = QStringLiteral("3456");
    room.englishName = QStringLiteral("Reading");
    room.users = {member(kTeacher, QStringLiteral("Tan Wei")), member(kStudentA, QStringLiteral("Ann <b>Lee</b>")),
                  member(kStudentB, QStringLiteral("Bo"))};
    config->setRoomInfo(room);

    // From here on the destructor leaves the class.
    m_entered = true;
    FakeMediaEngine& media = engine();
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    // The factory records the engine it makes in m_im, and that pointer is what receive and sent
    // use.
    live.getMessageManager()->setImEngineFactory([this] {
        m_im = new FakeImEngine;
        return m_im;
    });
    live.initAgora("app1", "signal-token", {"Own", "Mac", QString::number(ownUid), "Linux", "", "1.0"});
    // The devices are installed after initAgora and before queryDevices, so the query reports
    // them.
    media.deviceManager.devices = engineDevices(devices);
    live.queryDevices();
    live.joinIm(room.channel, QString());
    // Login success is emitted by hand, and only when the manager made an engine.
    if (m_im != nullptr)
        emit m_im->onLoginSuccess(QString::number(ownUid));
    // Calls made during setup are dropped, so engineCalls shows only the test's own.
    clearCalls();
}

KLVideoViewDelegate* WallFixture::makeWall()
{
    m_wall = std::make_unique<KLVideoViewDelegate>(m_form.get());
    return m_wall.get();
}

KLVideoViewDelegate* WallFixture::releaseWall()
{
    return m_wall.release();
}

void WallFixture::receive(int sender, const QVariantMap& content, int target)
{
    // This needs enter to have made m_im. The sender account goes out as an unsigned number, so -1
    // is sent as "4294967295".
    const QByteArray envelope =
        KLAgoraEnvelope::build("classcontrol", compact(content), target, KLAgoraEnvelope::newMessageId(), sender);
    emit m_im->onMessage(QString::fromUtf8(envelope), QString::number(quint32(sender)));
}

QStringList WallFixture::sent() const
{
    QStringList result;
    if (m_im == nullptr)
        return result;
    for (const QString& text : qAsConst(m_im->sent)) {
        KLAgoraEnvelope::Parsed envelope;
        // An envelope that does not parse is kept with its raw text after "unreadable ".
        if (!KLAgoraEnvelope::parse(text.toUtf8(), &envelope))
            result.append("unreadable " + text);
        else
            result.append(QString("%1 %2").arg(envelope.target).arg(compact(envelope.content)));
    }
    return result;
}

void WallFixture::clearSent()
{
    if (m_im != nullptr)
        m_im->sent.clear();
}

QStringList WallFixture::engineCalls() const
{
    QStringList result;
    for (const QString& call : qAsConst(engine().calls)) {
        // Only calls whose names start with these prefixes are kept, and all other engine calls
        // are ignored.
        if (call.startsWith("mute") || call.startsWith("setCur") || call.startsWith("setRecordVolume") ||
            call.startsWith("setPlayBackVolume"))
            result.append(call);
    }
    return result;
}

void WallFixture::clearCalls()
{
    engine().calls.clear();
}

QString WallFixture::tileState(int uid) const
{
    // There is no tile either when no wall exists or when it has no item for uid.
    KLVideoItem* item = m_wall ? m_wall->videoItem(uid) : nullptr;
    if (item == nullptr)
        return QStringLiteral("no tile");
    auto* mic = item->findChild<QPushButton*>("btnVoiceQuality");
    auto* pen = item->findChild<QPushButton*>("btnPenColor");
    auto* reward = item->findChild<QLabel*>("labelReward");
    auto* hand = item->findChild<QPushButton*>("btnHandup");
    if (mic == nullptr || pen == nullptr || reward == nullptr || hand == nullptr)
        return QStringLiteral("tile without its buttons");
    // A result reads, for example, "mic on, pen off, reward 3, hand hidden, visible".
    return QString("mic %1, pen %2, reward %3, hand %4, %5")
        .arg(mic->isChecked() ? "on" : "off", pen->isChecked() ? "on" : "off", reward->text(),
             hand->isHidden() ? "hidden" : "shown", item->isHidden() ? "hidden" : "visible");
}
