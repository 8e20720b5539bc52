#pragma once

#include "KLMediaInput.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <memory>

class QFile;

class QThreadPool;

// The checks of a few page media of one package (KLMediaInput::openPageMedium), made one after another on
// a worker thread (pool()): the media judge may take seconds for a hostile file, and the GUI thread must
// never wait for it. The answers come with finished(), on the thread that made the object, once.
//
// Deleting the object (or a stop of all judgements, MediaJudge::stopAll) ends the judgement that runs for
// it at once, and waits for nothing: its worker is done within some tens of milliseconds, and no
// finished() comes after the delete. The worker holds nothing of the object.
class KLPageMediaCheck : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        KLMediaInput::Medium medium = KLMediaInput::Medium::Refused;
        // The file checked, open at its start, when allowed (see KLMediaInput::openPageMedium).
        std::shared_ptr<QFile> file;
        QString reason; // why it was refused, for the log
    };

    // The checks of one owner that has many (the media of a page): at most kThreadsPerOwner of them run
    // at once, and the others wait, in the order they were made, for one of those to end, so that an
    // owner with many slow media never holds every thread of the pool. Shared by the owner and its
    // checks; a check made without one runs as soon as the pool has a thread.
    class Owner;
    static constexpr int kThreadsPerOwner = 2;
    static std::shared_ptr<Owner> makeOwner();

    // Starts checking names (media of the package folder packageDir, as KLMediaInput::openPageMedium takes
    // them), in that order; as one of owner's checks when given.
    KLPageMediaCheck(const QString& packageDir, const QStringList& names, QObject* parent = nullptr,
                     const std::shared_ptr<Owner>& owner = nullptr);
    ~KLPageMediaCheck() override;

    // The threads the checks made without an owner run on (the overlays' players' and the decorator's,
    // and the recording player's judgements):
    // a few of their own, since a judgement mostly waits for the judge's child, and a hostile file's must
    // not hold up the check of another. Never waited for at the program's end (the judgements still
    // running end with MediaJudge::stopAll). Lives for the process.
    static QThreadPool* pool();
    // The same for the checks of owners (pages' media): apart from pool(), so that pages of many slow
    // media, however many of them, never hold up a check made without an owner.
    static QThreadPool* ownersPool();

    QStringList names() const { return checked; }
    // One answer a name, in the order of names(); empty until finished().
    QVector<Answer> answers() const { return results; }
    bool isFinished() const { return done; }

signals:
    void finished();

private:
    QStringList checked;
    QVector<Answer> results;
    bool done = false;
    std::shared_ptr<std::atomic_bool> stop;
    QFutureWatcher<QVector<Answer>> watcher;
};
