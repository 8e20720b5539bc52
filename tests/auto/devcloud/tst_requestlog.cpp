/*
 * Checks that RequestLog keeps a bounded record of httplib requests. It holds at most
 * RequestLog::capacity entries and at most retainedBytesLimit bytes in all, and keeps only the
 * first bodyPrefixBytes bytes of each body. The full body size and each header value are kept
 * whole. One data-driven test floods the log with requests of varied body and header sizes and
 * expects the newest one last in all(). A second test checks that clear empties the log.
 */
#include "RequestLog.h"

#include <QTest>

#include <httplib.h>

#include <string>

class tst_RequestLog : public QObject
{
    Q_OBJECT
private slots:
    void keepsBoundedPrefixes_data();
    void keepsBoundedPrefixes();
    void clearEmptiesIt();
};

void tst_RequestLog::keepsBoundedPrefixes_data()
{
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<int>("headerBytes"); // of one header's value
    QTest::addColumn<int>("requests");
    QTest::newRow("bodies of 1 MiB") << 1024 * 1024 << 16 << RequestLog::capacity + 40;
    // These two rows sit on either side of the cut: bodyCut must be true for the body one byte
    // longer than the prefix and false for the body exactly as long as it.
    QTest::newRow("bodies one byte past the prefix") << RequestLog::bodyPrefixBytes + 1 << 16 << 20;
    QTest::newRow("bodies as long as the prefix") << RequestLog::bodyPrefixBytes << 16 << 20;
    // Empty bodies are never numbered, since numbering needs at least 8 bytes, and three times
    // capacity of them still leaves at most capacity entries.
    QTest::newRow("empty bodies") << 0 << 16 << RequestLog::capacity * 3;
    // Large header values, which are kept whole, test that retainedBytes stays within its limit
    // when the heads rather than the bodies grow.
    QTest::newRow("heads of 60 KiB") << 100 << 60 * 1024 << RequestLog::capacity;
}

// Whatever anyone sends, the log keeps the newest requests within its bounds and of each body its start.
void tst_RequestLog::keepsBoundedPrefixes()
{
    QFETCH(int, bodyBytes);
    QFETCH(int, headerBytes);
    QFETCH(int, requests);
    RequestLog log;
    httplib::Request request;
    request.method = "POST";
    request.path = "/serve/nowtime.json";
    request.target = request.path;
    request.headers.emplace("X-Pad", std::string(std::size_t(headerBytes), 'h'));
    request.body = std::string(std::size_t(bodyBytes), 'b');
    // The same request object is recorded each time. For bodies of 8 bytes or more, its first
    // eight bytes become an eight-digit number: 10000000 for i = 0, up to 10000000 + requests − 1.
    // Each recorded body therefore differs, and the last one is known.
    for (int i = 0; i < requests; ++i) {
        // Numbered, so the newest is known.
        if (bodyBytes >= 8)
            request.body.replace(0, 8, QByteArray::number(10000000 + i).toStdString());
        log.record(request);
    }

    // A check after the loop, that every request is kept, runs only when all requests would fit
    // the byte limit even when each is counted generously as twice its header plus prefix bytes.
    QVERIFY(log.count() > 0);
    QVERIFY(log.count() <= RequestLog::capacity);
    QVERIFY2(log.retainedBytes() <= RequestLog::retainedBytesLimit, qPrintable(QString::number(log.retainedBytes())));
    const QList<RecordedRequest> kept = log.all();
    QCOMPARE(kept.size(), log.count());
    const QByteArray whole = QByteArray::fromStdString(request.body);
    // request.body still holds the last iteration's number, so its prefix matches only the newest
    // entry, which all() must list last.
    QCOMPARE(kept.last().body, whole.left(RequestLog::bodyPrefixBytes)); // the newest, by its number
    for (const RecordedRequest& recorded : kept) {
        QCOMPARE(recorded.bodyBytes, qint64(bodyBytes));
        QCOMPARE(recorded.body.size(), qMin(bodyBytes, RequestLog::bodyPrefixBytes));
        QCOMPARE(recorded.bodyCut(), bodyBytes > RequestLog::bodyPrefixBytes);
        // The header is looked up in lower case though it was added as "X-Pad", so the lookup
        // ignores case.
        QCOMPARE(recorded.header("x-pad").size(), headerBytes);
    }
    // Requests the log had room for are all there.
    if (qint64(requests) * (headerBytes + RequestLog::bodyPrefixBytes) * 2 < RequestLog::retainedBytesLimit)
        QCOMPARE(log.count(), qMin(requests, RequestLog::capacity));
}

// Even one bodiless GET retains some bytes, so retainedBytes is above zero before clear and back
// to zero after it.
void tst_RequestLog::clearEmptiesIt()
{
    RequestLog log;
    httplib::Request request;
    request.method = "GET";
    request.path = "/files/a.zip";
    log.record(request);
    QVERIFY(log.retainedBytes() > 0);
    log.clear();
    QCOMPARE(log.count(), 0);
    QCOMPARE(log.retainedBytes(), qint64(0));
}

QTEST_GUILESS_MAIN(tst_RequestLog)
#include "tst_requestlog.moc"
