/*
 * Tests the facade against a fresh View, Model and Controller per case. Recording mediators and
 * commands append to a shared string list, so the order of delivery can be compared. The cases
 * settle several points: which mediator wins a shared notification name, that observers run before
 * commands, how proxies and commands are replaced and removed, and that a missing observer is
 * logged with its source context. The last case works on the process-wide facade and unregisters
 * everything it added.
 */
#include "Command.h"
#include "Controller.h"
#include "Facade.h"
#include "Mediator.h"
#include "Model.h"
#include "Notification.h"
#include "Proxy.h"
#include "View.h"

#include <QStringList>
#include <QtTest>

namespace {

// Records every notification it observes as "<name>:<notification>".
class RecordingMediator : public Mediator
{
public:
    RecordingMediator(const QString& name, QStringList* log) : Mediator(name), m_log(log) {}
    // Logs the mediator's own name, so a test can tell which of two mediators observing one
    // notification was reached.
    void onNotification(INotification* n) override { m_log->append(getMediatorName() + ':' + n->getNotificationName()); }

private:
    QStringList* m_log;
};

class RecordingCommand : public Command
{
public:
    explicit RecordingCommand(QStringList* log) : m_log(log) {}
    void execute(INotification* n) override
    {
        // Casts the body to QString, so every notification reaching this command must carry a
        // QString body or the cast throws.
        m_log->append(QStringLiteral("command:") + n->getNotificationName() + ':' + n->getBody().cast<QString>());
    }

private:
    QStringList* m_log;
};

// The messages logged while it lives, with the context each reached the log handler with.
class LogCapture
{
public:
    struct Entry
    {
        QString message;
        QByteArray file;
        QByteArray function;
        int line;
    };

    // Keeps the previous handler so it can be chained and restored later. Entries are static
    // because a Qt message handler is a plain function with no object.
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture()
    {
        // Restores the handler before clearing, then empties the static list so a later capture
        // starts with no entries.
        qInstallMessageHandler(s_previous);
        s_entries.clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QList<Entry>& entries() const { return s_entries; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_entries.append({message, QByteArray(context.file), QByteArray(context.function), context.line});
        // Passes every message on to the handler it replaced, so that handler still sees it.
        s_previous(type, context, message);
    }

    static QtMessageHandler s_previous;
    static QList<Entry> s_entries;
};

QtMessageHandler LogCapture::s_previous = nullptr;
QList<LogCapture::Entry> LogCapture::s_entries;

// One set of registries per test, so that tests do not see each other's entries.
struct Registries {
    View view;
    Model model;
    Controller controller;
    // Declared after the three registries, so they are constructed before the facade takes their
    // addresses.
    Facade facade{&view, &model, &controller};
};

} // namespace

class tst_Facade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lastMediatorOfANameObserves();
    void observerBeforeCommand();
    void proxyEntries();
    void missingObserverIsLogged_data();
    void missingObserverIsLogged();
    void removedMediatorKeepsItsObservers();
    void commandsReplaceAndRemove();
    void notifierReachesProcessFacade();
};

void tst_Facade::lastMediatorOfANameObserves()
{
    Registries r;
    QStringList log;
    RecordingMediator first("first", &log);
    RecordingMediator second("second", &log);
    first.appendNotification("shared");
    first.appendNotification("onlyFirst");
    second.appendNotification("shared");
    // Both mediators observe "shared"; the later registration takes that name over, while
    // "onlyFirst" stays with first.
    r.facade.registMediator(&first);
    r.facade.registMediator(&second);

    Notification shared("shared", MBAny(nullptr));
    Notification onlyFirst("onlyFirst", MBAny(nullptr));
    r.facade.notifiObserver(&shared);
    r.facade.notifiObserver(&onlyFirst);
    QCOMPARE(log, QStringList({"second:shared", "first:onlyFirst"}));
    QCOMPARE(r.facade.getMediator("first"), &first);
    QCOMPARE(r.facade.getMediator("second"), &second);
}

void tst_Facade::observerBeforeCommand()
{
    Registries r;
    QStringList log;
    RecordingMediator mediator("m", &log);
    mediator.appendNotification("go");
    RecordingCommand command(&log);
    // The command is registered before the mediator, yet the expected log has the observer first,
    // so delivery order does not follow registration order.
    r.facade.registCommand("go", &command);
    r.facade.registMediator(&mediator);

    Notification go("go", MBAny(QStringLiteral("body")));
    r.facade.notifiObserver(&go);
    QCOMPARE(log, QStringList({"m:go", "command:go:body"}));
}

void tst_Facade::proxyEntries()
{
    Registries r;
    QCOMPARE(r.facade.getProxy("settings"), nullptr);

    Proxy settings("settings");
    r.facade.registProxy(&settings);
    QCOMPARE(r.facade.getProxy("settings"), &settings);

    // A second proxy of the same name replaces the first rather than sitting beside it.
    Proxy replacement("settings");
    r.facade.registProxy(&replacement);
    QCOMPARE(r.facade.getProxy("settings"), &replacement);

    // Removing the replacement leaves no entry; the first proxy does not come back.
    r.facade.removeProxy(&replacement);
    QCOMPARE(r.facade.getProxy("settings"), nullptr);
}

void tst_Facade::missingObserverIsLogged_data()
{
    QTest::addColumn<bool>("registerNull");
    QTest::newRow("never registered") << false;
    QTest::newRow("registered as null") << true;
}

void tst_Facade::missingObserverIsLogged()
{
    QFETCH(bool, registerNull);
    Registries r;
    if (registerNull) {
        // Registers the name with a null observer; the expected message is the same as for a name
        // never registered.
        r.view.registObserver("lonely", nullptr);
    }
    Notification lonely("lonely", MBAny(nullptr));
    // Set up before the capture installs its handler; the capture forwards each message to the
    // handler that was in place.
    QTest::ignoreMessage(QtInfoMsg, "can not find lonely observer !");
    LogCapture capture;
    r.view.notifiObserver(&lonely);

    // The message names where it comes from, as the other libraries' messages do, also when the
    // library is compiled for a release.
    QCOMPARE(capture.entries().size(), 1);
    const LogCapture::Entry& entry = capture.entries().first();
    QCOMPARE(entry.message, QStringLiteral("can not find lonely observer !"));
    // Qt fills file, function and line only when the message context is compiled in, so these
    // checks fail for a library built without it.
    QVERIFY2(entry.file.endsWith("View.cpp"), entry.file.constData());
    QVERIFY2(entry.function.contains("View::notifiObserver"), entry.function.constData());
    QVERIFY(entry.line > 0);
}

void tst_Facade::removedMediatorKeepsItsObservers()
{
    Registries r;
    QStringList log;
    RecordingMediator mediator("m", &log);
    mediator.appendNotification("tick");
    r.facade.registMediator(&mediator);
    // Removing the mediator drops only its name lookup. The observer it registered for "tick"
    // stays in the view and still delivers to it until removeObserver clears the name.
    r.facade.removeMediator(&mediator);

    QCOMPARE(r.facade.getMediator("m"), nullptr);
    QVERIFY(r.view.isHasObserver("tick"));
    Notification tick("tick", MBAny(nullptr));
    r.facade.notifiObserver(&tick);
    QCOMPARE(log, QStringList({"m:tick"}));

    r.facade.removeObserver("tick");
    QVERIFY(!r.view.isHasObserver("tick"));
}

void tst_Facade::commandsReplaceAndRemove()
{
    Registries r;
    QStringList firstLog;
    QStringList secondLog;
    RecordingCommand first(&firstLog);
    RecordingCommand second(&secondLog);
    r.facade.registCommand("run", &first);
    // The second registration under "run" replaces the first command.
    r.facade.registCommand("run", &second);

    Notification run("run", MBAny(QStringLiteral("x")));
    r.facade.notifiObserver(&run);
    QVERIFY(firstLog.isEmpty());
    QCOMPARE(secondLog, QStringList({"command:run:x"}));

    r.facade.removeCommand("run");
    QVERIFY(!r.controller.hasCommand("run"));
    // Calling the controller directly after removal adds nothing, so the removed command is not
    // run.
    r.controller.excuteCommand(&run);
    QCOMPARE(secondLog.size(), 1);
}

void tst_Facade::notifierReachesProcessFacade()
{
    QStringList log;
    RecordingMediator mediator("processWide", &log);
    mediator.appendNotification("processWideNote");
    // Works on the process-wide facade rather than a Registries set, so every entry is
    // unregistered at the end to leave nothing behind.
    Facade::instance()->registMediator(&mediator);
    RecordingCommand command(&log);
    Facade::instance()->registCommand("processWideNote", &command);

    // Sending from the mediator itself reaches the process-wide facade: the mediator's observer
    // gets it first, then the command.
    mediator.sendNotification("processWideNote", MBAny(QStringLiteral("sent")));
    QCOMPARE(log, QStringList({"processWide:processWideNote", "command:processWideNote:sent"}));

    Proxy proxy("processWideProxy");
    Facade::instance()->registProxy(&proxy);
    // Mediators and commands both look proxies up through that same facade.
    QCOMPARE(mediator.getProxy("processWideProxy"), &proxy);
    QCOMPARE(command.getProxy("processWideProxy"), &proxy);

    Facade::instance()->removeObserver("processWideNote");
    Facade::instance()->removeMediator(&mediator);
    Facade::instance()->removeCommand("processWideNote");
    Facade::instance()->removeProxy(&proxy);
}

QTEST_GUILESS_MAIN(tst_Facade)
#include "tst_facade.moc"
