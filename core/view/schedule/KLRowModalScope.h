#pragma once

#include <QObject>

#include <functional>

// Marks a modal dialog run from inside a lesson row's handler (a question, a player, an evaluation form, a
// preview). While one is open the lists do not rebuild their rows: the row, its buttons and its avatar
// frames are still on the call stack under the dialog's event loop. A rebuild asked for meanwhile runs
// when the last scope ends (closed()). Main thread only; scopes nest.
class KLRowModalScope
{
public:
    KLRowModalScope();
    ~KLRowModalScope();
    KLRowModalScope(const KLRowModalScope&) = delete;
    KLRowModalScope& operator=(const KLRowModalScope&) = delete;

    static bool isOpen();
    // Emits closed() when the outermost scope ends.
    static QObject* notifier();
    // Runs work once, on the event loop turn after the outermost scope has ended (at once on the next turn
    // when none is open); dropped when context is destroyed first.
    static void runWhenClosed(QObject* context, std::function<void()> work);
};

class KLRowModalNotifier : public QObject
{
    Q_OBJECT
signals:
    void closed();
};
