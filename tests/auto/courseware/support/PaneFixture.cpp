/*
 * Sets up the process for the pane suites. prepareProcess installs factories that hand the live
 * class the one static fake media engine and a new fake signalling engine, the newest kept in
 * signalling, and makes panes build FakeWebView pages. joinLiveClass must come after it, because
 * only then is signalling set; deliver and the readers of sent messages go through that engine.
 * openPane sets the own role and uid before it builds each pane.
 */
#include "PaneFixture.h"

#include "FakeWebView.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLLogger.h"

#include "QtAVStandInSeam.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace PaneFixture {

// A QPointer turns null when its engine is deleted, so the null checks below also cover a
// destroyed engine.
QPointer<FakeImEngine> signalling;

int ownUid(int role)
{
    // Role 0 gives kTeacher and role 1 gives kStudent; every other role, not only 3, gives kStaff.
    return role == 0 ? kTeacher : role == 1 ? kStudent : kStaff;
}

FakeMediaEngine& engine()
{
    static FakeMediaEngine fake;
    return fake;
}

void prepareProcess(const QString& appDataPath)
{
    KLConfig::setAppDataPathOverride(appDataPath);
    // Installing null puts Qt's default handler back and returns the test's handler, which is
    // reinstalled once the logger has started.
    const QtMessageHandler testHandler = qInstallMessageHandler(nullptr);
    KLLogger::instance();
    qInstallMessageHandler(testHandler);
    KLConfig::setIniValue("captureFrame", "FALSE");
    QtAVStandInSeam::useFakeBackend();

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.getMessageManager()->setImEngineFactory([] {
        auto* im = new FakeImEngine;
        signalling = im;
        return im;
    });
    KLCoursewareView::setPageViewFactory([](QWidget* parent) { return new FakeWebView(parent); });
}

bool joinLiveClass(int uid, const QString& name)
{
    const QString account = QString::number(uid);
    KLAppConfig::instance()->getSelfInfo().uid = uid;
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.initAgora("app1", "signal-token", {name, "Mac", account, "macOS 10.15", "", "3.4.3"});
    live.joinIm("77", QString());
    if (!signalling)
        return false;
    emit signalling->onLoginSuccess(account);
    return true;
}

void setRoom()
{
    setRoomMembers(QStringLiteral("77"), {kTeacher, kStudent, kTeacher2, kStudent2}, 42);
}

QList<KLAgoraEnvelope::Parsed> sentEnvelopes(const QString& type)
{
    QList<KLAgoraEnvelope::Parsed> all;
    if (!signalling)
        return all;
    for (const QString& text : qAsConst(signalling->sent)) {
        KLAgoraEnvelope::Parsed parsed;
        // Texts that fail to parse are skipped; an empty type keeps every parsed message.
        if (KLAgoraEnvelope::parse(text.toUtf8(), &parsed) && (type.isEmpty() || parsed.type == type))
            all.append(parsed);
    }
    return all;
}

QStringList sentSummary()
{
    QStringList summary;
    for (const KLAgoraEnvelope::Parsed& sent : sentEnvelopes())
        summary.append(
            QString("%1 %2 to %3").arg(sent.type).arg(sent.content.value("actionType").toInt()).arg(sent.target));
    return summary;
}

QStringList mixerCalls()
{
    QStringList calls;
    for (const QString& call : qAsConst(engine().calls)) {
        if (call.contains("AudioMixing"))
            calls.append(call);
    }
    return calls;
}

void deliver(const QString& type, const QString& contentJson, int sender, int target, int claimedSender)
{
    // A claimedSender of 0 means the envelope names the real sender: deliver(type, json, 1001, 0,
    // 1000) arrives from 1001 but claims to come from 1000.
    const QByteArray text = KLAgoraEnvelope::build(type, contentJson, target, KLAgoraEnvelope::newMessageId(),
                                                   claimedSender != 0 ? claimedSender : sender);
    // signalling is used here without a check, so a class joined through joinLiveClass is a
    // precondition.
    emit signalling->onMessage(QString::fromUtf8(text), QString::number(quint32(sender)));
}

std::unique_ptr<KLCoursewareView> openPane(int role, const QSize& size, KLCoursewareView::Scheduler scheduler)
{
    KLAppUserInfo& self = KLAppConfig::instance()->getSelfInfo();
    self.role = role;
    self.uid = ownUid(role);
    auto pane = std::make_unique<KLCoursewareView>();
    // Without a scheduler, delayed tasks are dropped and never run.
    if (!scheduler)
        scheduler = [](int, std::function<void()>) {};
    pane->setScheduler(std::move(scheduler));
    pane->resize(size);
    pane->show();
    return pane;
}

void flushDeletes()
{
    // Deletions posted with deleteLater run only when DeferredDelete events are processed; this
    // sends them now, without an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace PaneFixture
