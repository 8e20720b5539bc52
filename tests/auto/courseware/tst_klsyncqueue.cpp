#include "KLSyncQueue.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <climits>
#include <memory>

using IntQueue = KLSyncQueue<std::shared_ptr<int>>;

class tst_KLSyncQueue : public QObject
{
    Q_OBJECT

private slots:
    void keepsOrder();
    void frontWithoutBlockingOnEmpty();
    void frontBlocksOnlyForASliceByDefault();
    void wakers_data();
    void wakers();
    void closedQueueDropsPushesAndNeverWaits();
    void reopenTakesItemsAgain();
    void frontMatchesLooksWithoutTaking();
};

void tst_KLSyncQueue::keepsOrder()
{
    IntQueue queue;
    for (int i = 0; i < 5; ++i)
        QVERIFY(queue.push(std::make_shared<int>(i)));
    QCOMPARE(queue.size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(*queue.front(true), i);
    QVERIFY(queue.isEmpty());
}

void tst_KLSyncQueue::frontWithoutBlockingOnEmpty()
{
    IntQueue queue;
    QVERIFY(!queue.front(false));
}

// A consumer whose stop was asked just before it began to wait is woken by nothing: it must come back by
// itself to see the stop, or its thread (and the owner's join) would wait for good.
void tst_KLSyncQueue::frontBlocksOnlyForASliceByDefault()
{
    IntQueue queue;
    QVERIFY(!queue.front(true));
    QVERIFY(!queue.isClosed());
}

// A consumer waiting without a time limit comes back on each of these.
void tst_KLSyncQueue::wakers_data()
{
    QTest::addColumn<QString>("waker");
    QTest::newRow("push") << "push";
    QTest::newRow("emptied by a stop") << "empty";
    QTest::newRow("close") << "close";
}

void tst_KLSyncQueue::wakers()
{
    QFETCH(QString, waker);
    IntQueue queue;
    std::atomic<bool> returned{false};
    std::shared_ptr<int> got;
    QThread* consumer = QThread::create([&] {
        got = queue.front(true, ULONG_MAX);
        returned = true;
    });
    consumer->start();
    // The consumer may not be waiting yet: a push is seen either way; emptying is repeated until it was.
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (waker == "push" && queue.isEmpty() && !returned)
                queue.push(std::make_shared<int>(7));
            else if (waker == "empty")
                queue.empty();
            else if (waker == "close")
                queue.close();
            return returned.load();
        },
        10000));
    consumer->wait();
    delete consumer;
    if (waker == "push")
        QCOMPARE(*got, 7);
    else
        QVERIFY(!got);
}

void tst_KLSyncQueue::closedQueueDropsPushesAndNeverWaits()
{
    IntQueue queue;
    queue.push(std::make_shared<int>(1));
    queue.close();
    QVERIFY(queue.isClosed());
    QCOMPARE(queue.size(), 0);
    QVERIFY(!queue.push(std::make_shared<int>(2)));
    QCOMPARE(queue.size(), 0);
    // Would wait for good on an open queue.
    QVERIFY(!queue.front(true, ULONG_MAX));
}

void tst_KLSyncQueue::reopenTakesItemsAgain()
{
    IntQueue queue;
    queue.close();
    queue.reopen();
    QVERIFY(queue.push(std::make_shared<int>(3)));
    QCOMPARE(*queue.front(false), 3);
}

void tst_KLSyncQueue::frontMatchesLooksWithoutTaking()
{
    IntQueue queue;
    const auto isOdd = [](const std::shared_ptr<int>& v) { return *v % 2 == 1; };
    QVERIFY(!queue.frontMatches(isOdd));
    queue.push(std::make_shared<int>(3));
    queue.push(std::make_shared<int>(4));
    QVERIFY(queue.frontMatches(isOdd));
    QCOMPARE(queue.size(), 2);
    queue.front(false);
    QVERIFY(!queue.frontMatches(isOdd));
}

QTEST_GUILESS_MAIN(tst_KLSyncQueue)
#include "tst_klsyncqueue.moc"
