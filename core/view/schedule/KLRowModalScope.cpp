/*
 * Counts the open row-modal scopes in one file-level depth and uses a single function-local
 * notifier to announce when that count falls back to zero. runWhenClosed either queues work for
 * the next event-loop turn or waits for that announcement.
 */
#include "KLRowModalScope.h"

#include <QTimer>

#include <memory>

namespace {
int g_depth = 0;
KLRowModalNotifier* theNotifier()
{
    static KLRowModalNotifier notifier;
    return &notifier;
}
} // namespace

KLRowModalScope::KLRowModalScope()
{
    ++g_depth;
}

KLRowModalScope::~KLRowModalScope()
{
    if (--g_depth == 0)
        emit theNotifier()->closed();
}

bool KLRowModalScope::isOpen()
{
    return g_depth > 0;
}

QObject* KLRowModalScope::notifier()
{
    return theNotifier();
}

void KLRowModalScope::runWhenClosed(QObject* context, std::function<void()> work)
{
    if (!isOpen()) {
        QTimer::singleShot(0, context, std::move(work));
        return;
    }
    // The lambda shares the connection so it can disconnect itself. The flag stops a second queued
    // closed() that is already posted from running work twice.
    auto connection = std::make_shared<QMetaObject::Connection>();
    auto done = std::make_shared<bool>(false);
    *connection = QObject::connect(
        theNotifier(), &KLRowModalNotifier::closed, context,
        [connection, done, work = std::move(work)] {
            if (*done)
                return;
            *done = true;
            QObject::disconnect(*connection);
            work();
        },
        Qt::QueuedConnection);
}
