/*
 * Tests the KLMacHelper singleton by swapping its backend through setBackend. FakeBackend gives
 * one fixed grant for every permission and answers each request from a new std::thread. Receiver's
 * slots record each answer and the thread it ran on, to show that KLMacHelper's signals reach the
 * main thread queued. The helper is shared, so init clears the backend and the receiver before
 * every test and cleanupTestCase does so at the end. After setBackend(nullptr) the helper is
 * expected to grant every permission.
 */
#include "KLMacHelper.h"
#include "KLMacHelperBackend.h"

#include <QSignalSpy>
#include <QThread>
#include <QWidget>
#include <QtTest>

#include <thread>

namespace {

// Answers every request with a fixed answer, on a thread of its own like the system does.
class FakeBackend : public KLMacHelperBackend
{
public:
    explicit FakeBackend(bool grant) : m_grant(grant) {}
    // Blocks until every answering thread has finished, so no answer callback runs after the
    // backend is gone.
    ~FakeBackend() override
    {
        for (std::thread& t : m_threads)
            t.join();
    }
    bool hasMicrophonePermission() override { return m_grant; }
    void requestMicrophonePermission(Answer answer) override { answerLater(std::move(answer)); }
    bool hasCameraPermission() override { return m_grant; }
    void requestCameraPermission(Answer answer) override { answerLater(std::move(answer)); }
    bool hasScreenRecordPermission() override { return m_grant; }
    // Has no callback, so a screen-recording request produces no answer signal at all.
    void requestScreenRecordPermission() override {}
    // Counts calls. closeNsWindowGoesToBackend expects a null widget never to get here.
    void closeNativeWindow(QWidget*) override { ++closed; }

    int closed = 0;

private:
    void answerLater(Answer answer)
    {
        // Copies the grant into the thread so the thread reads no member of the backend.
        const bool grant = m_grant;
        // Each request starts its own thread, which calls answer exactly once, away from the main
        // thread.
        m_threads.emplace_back([answer = std::move(answer), grant] { answer(grant); });
    }
    bool m_grant;
    std::vector<std::thread> m_threads;
};

// Records on which thread each answer arrives.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Kept in step with threads: the nth answer arrived on the nth thread.
    QList<QString> answers;
    QList<QThread*> threads;
public slots:
    void micOn() { note("mic on"); }
    void micOff() { note("mic off"); }
    void camOn() { note("camera on"); }
    void camOff() { note("camera off"); }

private:
    void note(const QString& what)
    {
        answers << what;
        threads << QThread::currentThread();
    }
};

} // namespace

// The permission helper's seam: refusals, and answers from another thread reaching the main thread queued.
class tst_KLMacHelper : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void platformBackendGrantsEverything();
    void answers_data();
    void answers();
    void closeNsWindowGoesToBackend();

private:
    Receiver* connectReceiver();
    std::unique_ptr<Receiver> m_receiver;
};

void tst_KLMacHelper::init()
{
    // Runs before each test so that none inherits a fake backend or a connected receiver from the
    // one before.
    KLMacHelper::instance()->setBackend(nullptr);
    m_receiver.reset();
}

void tst_KLMacHelper::cleanupTestCase()
{
    m_receiver.reset();
    KLMacHelper::instance()->setBackend(nullptr);
}

Receiver* tst_KLMacHelper::connectReceiver()
{
    // Replacing the previous receiver destroys it, and Qt then drops that receiver's connections,
    // so answers are never recorded twice.
    m_receiver = std::make_unique<Receiver>();
    KLMacHelper* helper = KLMacHelper::instance();
    Receiver* r = m_receiver.get();
    connect(helper, &KLMacHelper::onMicphonePrivacyEnabled, r, &Receiver::micOn);
    connect(helper, &KLMacHelper::onMicphonePrivacyDisabled, r, &Receiver::micOff);
    connect(helper, &KLMacHelper::onCameraPrivacyEnabled, r, &Receiver::camOn);
    connect(helper, &KLMacHelper::onCameraPrivaceDisabled, r, &Receiver::camOff);
    return r;
}

void tst_KLMacHelper::platformBackendGrantsEverything()
{
    KLMacHelper* helper = KLMacHelper::instance();
    QVERIFY(helper->isHasMicphonePrivacy());
    QVERIFY(helper->isHasCameraPrivacy());
    QVERIFY(helper->isHasScreenRecordPrivacy());
    Receiver* r = connectReceiver();
    helper->requestMicphonePrivacy();
    helper->requestScreenRecordPrivacy();
    // Only the microphone request can reach the receiver, so exactly that one answer is expected.
    QTRY_COMPARE(r->answers, QList<QString>{"mic on"});
}

void tst_KLMacHelper::answers_data()
{
    QTest::addColumn<bool>("grant");
    QTest::addColumn<QList<QString>>("expected");
    QTest::newRow("refused") << false << QList<QString>{"mic off", "camera off"};
    QTest::newRow("granted") << true << QList<QString>{"mic on", "camera on"};
}

void tst_KLMacHelper::answers()
{
    QFETCH(bool, grant);
    QFETCH(QList<QString>, expected);

    auto backend = std::make_unique<FakeBackend>(grant);
    KLMacHelper* helper = KLMacHelper::instance();
    helper->setBackend(std::move(backend));
    QCOMPARE(helper->isHasMicphonePrivacy(), grant);
    Receiver* r = connectReceiver();
    helper->requestMicphonePrivacy();
    // Waiting for each answer before the next request fixes their order in the list.
    QTRY_COMPARE(r->answers.size(), 1);
    helper->requestCameraPrivacy();
    QTRY_COMPARE(r->answers.size(), 2);
    QCOMPARE(r->answers, expected);
    for (QThread* t : r->threads)
        QCOMPARE(t, QThread::currentThread()); // delivered on the receiver's (main) thread
    helper->setBackend(nullptr);               // joins the answering threads
    // Delivers any queued call that is still pending, so an extra answer would be counted before
    // the check.
    QCoreApplication::processEvents();
    QCOMPARE(r->answers.size(), 2); // exactly one answer per request
}

void tst_KLMacHelper::closeNsWindowGoesToBackend()
{
    auto backend = std::make_unique<FakeBackend>(true);
    FakeBackend* fake = backend.get();
    KLMacHelper::instance()->setBackend(std::move(backend));
    QWidget widget;
    KLMacHelper::instance()->closeNsWindow(&widget);
    // The null widget must not reach the backend, so only one close is counted.
    KLMacHelper::instance()->closeNsWindow(nullptr);
    QCOMPARE(fake->closed, 1);
}

QTEST_MAIN(tst_KLMacHelper)
#include "tst_klmachelper.moc"
