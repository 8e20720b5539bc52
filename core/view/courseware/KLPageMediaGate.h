#pragma once

#include "KLPageMediaCheck.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>

// Which files of the courseware package the web engine may load as media. The engine's own media player
// reads what a page's <video> or <audio> names with no limit of its own, so a package medium reaches it
// only once the media judge allowed that very file (KLPageMediaCheck, as the program's own players'
// media): a request for a medium with no verdict is blocked, and the medium is judged on the check's
// worker threads. Once allowed, allowed() says so, and the page's elements are loaded again by their
// owner; a refused medium stays blocked, and is logged once.
//
// A medium is any file the engine reads as media (the caller says so) and any package file of a kind
// the media allow-list takes, whatever reads it (a frame navigated to a video plays it just the same):
// told by its name's extension or, for any other name, by its first bytes as FFmpeg's probe reads them.
// An allowed verdict holds while the file is unchanged (the same device, inode, size, modification and
// status change times as the file judged); a changed file is judged again. Files of the program's
// "html" folder and other addresses are left to the request rules (KLCourseUrlPolicy).
//
// setPackageFolder and the signals: the thread that made the object (the GUI thread). mayLoad: any thread.
class KLPageMediaGate : public QObject
{
    Q_OBJECT
public:
    enum class Request
    {
        Media, // the engine's media player asks (QWebEngineUrlRequestInfo::ResourceTypeMedia)
        Other  // anything else: a medium only by its name or its bytes
    };

    explicit KLPageMediaGate(QObject* parent = nullptr);
    // Ends the judgements still running (their answers are dropped).
    ~KLPageMediaGate() override;

    // The package folder the page was loaded from (as the request rules get it); an empty text, none. A
    // new folder forgets every verdict and ends the judgements of the old one.
    void setPackageFolder(const QString& folder);

    // Whether a request for url may go on now. A package medium without a valid "allowed" verdict is
    // not, and its judgement is started (on this object's thread, after the call returns). Never waits
    // for a judgement. Any thread.
    bool mayLoad(const QUrl& url, Request request);

    // Whether the file at path (a local path) is of a media kind the allow-list takes: by the extension
    // of its name, else by its first bytes (read without waiting; only from a regular file). Any thread.
    static bool isMediaKind(const QString& path);

    // Media judged at most, for one package folder; a request for another one is blocked unjudged.
    static constexpr int kMaxMedia = 1024;

signals:
    // path (a local path, as the engine asked for it) was allowed after a request for it was blocked:
    // the page's elements that name it may load it now.
    void allowed(const QString& path);
    // Every verdict reached, allowed or not (tests and the log).
    void judged(const QString& path, bool allowed);

private:
    enum class State
    {
        Pending,
        Allowed,
        Refused
    };
    struct Identity
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Identity& other) const;
    };
    struct Verdict
    {
        State state = State::Pending;
        Identity identity;
    };

    static Identity identityOf(const struct stat& status);
    void judge(const QString& path, const QString& folder, const QString& name, quint64 forGeneration);
    void finish(const QString& path, const QString& name, quint64 forGeneration);
    void logRefusal(const QString& name, const QString& reason);

    mutable QMutex mutex;
    QString packageGiven;     // as set
    QString packageCanonical; // canonical, empty when none
    quint64 generation = 0;   // counts package folders: an answer for an older one is dropped
    QHash<QString, Verdict> verdicts;
    bool overflowLogged = false;

    // This object's thread only.
    std::map<QString, std::unique_ptr<KLPageMediaCheck>> running;
    // The package's checks take a few of the pool's threads at most: a page of many slow media holds up
    // neither the checks of other owners nor those of the next package.
    std::shared_ptr<KLPageMediaCheck::Owner> checks = KLPageMediaCheck::makeOwner();
    QSet<QString> loggedRefusals; // of this package
};
