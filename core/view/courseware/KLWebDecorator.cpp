#include "KLWebDecorator.h"

#include "KLLogText.h"
#include "KLMediaInput.h"
#include "KLWebGifItem.h"
#include "KLWebImageItem.h"
#include "KLWebItem.h"
#include "KLWebVideoItem.h"
#include "KLWebViewBase.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Refused ids come from pages and peers; a hostile peer may send many, so the log gets each once and
// only this many different ones.
constexpr int kMaxRefusalsLogged = 64;
constexpr int kMaxLoggedChars = 80;

QString printable(const QString& text)
{
    return klPrintableForLog(text, kMaxLoggedChars);
}

// The real location of path: symbolic links of the part that exists resolved, the rest taken as written.
// Empty when the path cannot be judged (a ".." step, or a link that leads nowhere).
QString resolvedPath(const QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return QString();
    const QStringList steps = QDir::fromNativeSeparators(path).split('/');
    if (steps.contains(".."))
        return QString();
    QString existing = QDir::cleanPath(path);
    QStringList rest;
    while (!QFileInfo::exists(existing) && !QFileInfo(existing).isSymLink()) {
        const QFileInfo info(existing);
        rest.prepend(info.fileName());
        const QString parent = info.path();
        if (parent == existing)
            return QString();
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        return QString();
    return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + "/" + rest.join('/'));
}

} // namespace

KLWebDecorator::KLWebDecorator(KLWebViewBase* view) : view(view)
{
    syncTimer.setInterval(kSyncIntervalMs);
    connect(view, &KLWebViewBase::onVideoPlay, this, &KLWebDecorator::onVideoPlay);
    connect(view, &KLWebViewBase::onAudioPlay, this, &KLWebDecorator::onAudioPlay);
    connect(&syncTimer, &QTimer::timeout, this, &KLWebDecorator::onAudioSyncTimer);
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveMixAudioState, this,
            &KLWebDecorator::onAgoraLiveMixAudioState);
}

KLWebDecorator::~KLWebDecorator()
{
    syncTimer.stop();
    stopOwnMixing();
}

void KLWebDecorator::load(const QString& htmlPath)
{
    basePath = QFileInfo(htmlPath).absolutePath().remove("/plugins");
    qInfo().noquote() << "dec url : " + basePath;
    model.load(htmlPath);
}

void KLWebDecorator::onPageFrameChange(int page, int frame)
{
    // A page medium still being checked belongs to the page it was started on.
    if (page != curPage)
        check.reset();
    curPage = page;
    curFrame = frame;
    if (mediaPage != 0 && mediaPage != page) {
        mediaName.clear();
        mediaPage = 0;
        ownMixPath.clear();
        KLAgoraLiveManager::instance().stopAudioMixing();
    }
    if (page != builtPage || frame != builtFrame)
        removeItems();
    else if (recordsShown)
        return; // the same step again: its records are already shown, once each

    const QVector<KLWebDecoratorItemInfo> records = model.getData(page, frame);
    builtPage = page;
    builtFrame = frame;
    recordsShown = true;
    for (const KLWebDecoratorItemInfo& record : records) {
        KLWebItem* item = nullptr;
        if (record.type == KLWebDecoratorItemInfo::Gif)
            item = new KLWebGifItem(view);
        else if (record.type == KLWebDecoratorItemInfo::Image)
            item = new KLWebImageItem(view);
        else if (record.type == KLWebDecoratorItemInfo::Video)
            item = new KLWebVideoItem(view);
        else
            continue; // a kind this program does not show
        item->setupInfo(record);
        item->show();
        connect(item, &KLWebItem::onPlayMedia, this, &KLWebDecorator::onPlayMedia);
        items.append(item);
    }
}

void KLWebDecorator::clear()
{
    check.reset();
    removeItems();
    recordsShown = false;
    // Closing the courseware ends the page media it started: nothing keeps playing into the class.
    stopOwnMixing();
    mediaName.clear();
    mediaPage = 0;
    syncTimer.stop();
}

bool KLWebDecorator::hasMedia(int page, int frame) const
{
    const QVector<KLWebDecoratorItemInfo> records = model.getData(page, frame);
    for (const KLWebDecoratorItemInfo& record : records) {
        if (record.type == KLWebDecoratorItemInfo::Video)
            return true;
    }
    return false;
}

bool KLWebDecorator::playMedia(const QString& content, bool play)
{
    for (KLWebItem* item : qAsConst(items)) {
        if (item->getItemInfo().data == content) {
            item->playMedia(play);
            return true;
        }
    }
    return false;
}

void KLWebDecorator::appendMedia(const QString& name, int x, int y, int w, int h, bool play)
{
    appendMediaItem(name, x, y, w, h, play, Announce::OnCreate);
}

void KLWebDecorator::appendMediaItem(const QString& name, int x, int y, int w, int h, bool play, Announce mode)
{
    KLWebItem* item = findById(name);
    if (item == nullptr) {
        if (!checkElementId(name))
            return;
        KLWebDecoratorItemInfo record;
        record.id = name;
        record.webKey = name;
        record.data = "/data/pres/" + name + ".mp4";
        record.path = basePath + record.data;
        // The item opens the video and hands the sound track beside it to the mixer.
        if (!insideFolder(record.path, basePath) || !insideFolder(basePath + "/data/pres/" + name + ".mp3", basePath)) {
            refuseOnce("page video outside the package", name);
            return;
        }
        record.x = x;
        record.y = y;
        record.w = w;
        record.h = h;
        auto* video = new KLWebVideoItem(view);
        connect(video, &KLWebItem::onPlayMedia, this, &KLWebDecorator::onPlayMedia);
        video->setupInfo(record);
        video->show();
        items.append(video);
        item = video;
        if (KLAppConfig::instance()->getSelfInfo().role == 0)
            announce(item);
    } else if (mode == Announce::Always) {
        // The page's video has an overlay of the same id already (the package describes it too):
        // the teacher's start must still reach the class, or only this machine would play it.
        announce(item);
    }
    item->playMedia(play);
}

void KLWebDecorator::announce(const KLWebItem* item)
{
    const KLWebDecoratorItemInfo info = item->getItemInfo();
    const QVariantMap data{{"webKey", info.webKey}, {"content", info.data}, {"x", info.x},
                           {"y", info.y},           {"w", info.w},          {"h", info.h}};
    emit onPlayMedia(info.data, data, true);
}

void KLWebDecorator::onSyncVideo(const QVariantMap& msg)
{
    const QString key = msg.value("webKey").toString();
    KLWebItem* item = findById(key);
    if (item == nullptr) {
        appendMedia(key, msg.value("x").toInt(), msg.value("y").toInt(), msg.value("w").toInt(), msg.value("h").toInt(),
                    true);
        item = findById(key);
        if (item == nullptr)
            return;
    }
    item->syncPosition(msg.value("position").toLongLong());
}

void KLWebDecorator::onMoveWindow()
{
    for (KLWebItem* item : qAsConst(items))
        item->onWindowMove();
}

void KLWebDecorator::setSyncIntervalMs(int ms)
{
    syncTimer.setInterval(ms);
}

bool KLWebDecorator::isValidElementId(const QString& id)
{
    static const QRegularExpression pattern("^[A-Za-z0-9_-]{1,64}$");
    return pattern.match(id).hasMatch();
}

void KLWebDecorator::onVideoPlay(QString name, double x, double y, double w, double h)
{
    if (!isTeacherInClass() || name == mediaName)
        return;
    if (!checkElementId(name))
        return;
    const QString video = basePath + "/data/pres/" + name + ".mp4";
    if (!insideFolder(video, basePath) || !insideFolder(basePath + "/data/pres/" + name + ".mp3", basePath)) {
        refuseOnce("page video outside the package", name);
        return;
    }
    // Reported again while it is checked.
    if (check != nullptr && checkedName == name)
        return;
    // The page's own element is silenced only once the medium is allowed. A refused medium plays nowhere:
    // the web engine never gets a package medium the judge has not allowed either (KLPageMediaGate), so
    // the page's element stays without it. (The overlay checks its sound track before mixing it.)
    checkMedium(video, name, [this, name, x, y, w, h] {
        view->runJs(silenceScript(name));
        mediaName = name;
        mixState = "playing";
        mediaPage = curPage;
        const double width = view->width();
        const double height = view->height();
        const auto relative = [](double value, double size) { return size > 0 ? int(value / size * 10000) : 0; };
        appendMediaItem(name, relative(x, width), relative(y, height), relative(w, width), relative(h, height), true,
                        Announce::Always);
    });
}

void KLWebDecorator::onAudioPlay(QString name)
{
    if (!isTeacherInClass())
        return;
    if (!checkElementId(name))
        return;
    const QString path = basePath + "/data/pres/" + name + ".mp3";
    if (!insideFolder(path, basePath)) {
        refuseOnce("page audio outside the package", name);
        return;
    }
    // Pressed again before its check answered: the start is dropped, as this press would have paused it.
    if (check != nullptr && checkedName == name) {
        check.reset();
        return;
    }
    // Only the sound that starts now is handed to the mixer; a pause or resume acts on one checked before.
    const bool starts = name != mediaName || (mixState != "playing" && mixState != "paused");
    if (starts)
        checkMedium(path, name, [this, name, path] { playAudio(name, path); });
    else
        playAudio(name, path);
}

void KLWebDecorator::playAudio(const QString& name, const QString& path)
{
    view->runJs(silenceScript(name));
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    if (name == mediaName && mixState == "playing") {
        mixState = "paused";
        live.pauseAudioMixing();
    } else if (name == mediaName && mixState == "paused") {
        mixState = "playing";
        live.resumeAudioMixing();
    } else {
        mediaName = name;
        mixState = "playing";
        mediaPage = curPage;
        ownMixPath = path;
        live.startAudioMixing(path, false);
    }
}

void KLWebDecorator::onAudioSyncTimer()
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    const QString key = QFileInfo(live.getAudioMixPath()).fileName().section('.', 0, 0);
    const qint64 position = live.getAudioMixingCurrentPosition();
    KLWebItem* item = findById(key);
    if (item == nullptr)
        return;
    item->syncPosition(position);
    const KLWebDecoratorItemInfo info = item->getItemInfo();
    emit onAudioPosition(key, info.data, position, info.x, info.y, info.w, info.h);
}

void KLWebDecorator::onAgoraLiveMixAudioState(QString type)
{
    qDebug().noquote() << "mix audio state " + type;
    mixState = type;
    if (type == "playing")
        syncTimer.start();
    else
        syncTimer.stop();
    if ((type == "finished" || type == "stoped" || type == "failed") &&
        KLAgoraLiveManager::instance().getAudioMixPath() == ownMixPath)
        ownMixPath.clear();
}

bool KLWebDecorator::isTeacherInClass() const
{
    return KLAgoraLiveManager::instance().isJoined() && KLAppConfig::instance()->getSelfInfo().role == 0;
}

KLWebItem* KLWebDecorator::findById(const QString& id) const
{
    for (KLWebItem* item : items) {
        if (item->getItemInfo().id == id)
            return item;
    }
    return nullptr;
}

void KLWebDecorator::removeItems()
{
    for (KLWebItem* item : qAsConst(items))
        item->deleteLater();
    items.clear();
}

void KLWebDecorator::stopOwnMixing()
{
    if (ownMixPath.isEmpty())
        return;
    // Only while the mixer still plays our file: a video overlay may have started its own since.
    if (KLAgoraLiveManager::instance().getAudioMixPath() == ownMixPath)
        KLAgoraLiveManager::instance().stopAudioMixing();
    ownMixPath.clear();
}

bool KLWebDecorator::checkElementId(const QString& id)
{
    if (isValidElementId(id))
        return true;
    refuseOnce("element id refused", id);
    return false;
}

bool KLWebDecorator::insideFolder(const QString& path, const QString& folder) const
{
    const QString root = resolvedPath(folder);
    const QString target = resolvedPath(path);
    if (root.isEmpty() || target.isEmpty())
        return false;
    return target.startsWith(root.endsWith('/') ? root : root + "/");
}

void KLWebDecorator::checkMedium(const QString& path, const QString& name, std::function<void()> allowed)
{
    check.reset();
    if (!path.startsWith(basePath + '/')) {
        refuseOnce("page medium refused ()", name);
        return;
    }
    check = std::make_unique<KLPageMediaCheck>(basePath, QStringList{path.mid(basePath.size())});
    checkedName = name;
    connect(check.get(), &KLPageMediaCheck::finished, this, [this, name, allowed = std::move(allowed)] {
        const KLPageMediaCheck::Answer answer = check->answers().first();
        // Inside its own signal: deleted once that has returned.
        check.release()->deleteLater();
        if (answer.medium == KLMediaInput::Medium::Refused) {
            refuseOnce("page medium refused (" + answer.reason + ")", name);
            return;
        }
        allowed();
    });
}

void KLWebDecorator::refuseOnce(const QString& what, const QString& value)
{
    if (refused.contains(value) || refused.size() >= kMaxRefusalsLogged)
        return;
    refused.insert(value);
    qWarning().noquote() << what + " : \"" + printable(value) + "\"";
}

QString KLWebDecorator::silenceScript(const QString& name)
{
    return QString("document.getElementById(\"%1\").currentTime = 0;document.getElementById(\"%1\").volume = "
                   "0;document.getElementById(\"%1\").pause();")
        .arg(name);
}
