#include "SchoolStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

QJsonObject logReport(const QString& logUrl)
{
    return QJsonObject{{QStringLiteral("kind"), QStringLiteral("log")}, {QStringLiteral("logUrl"), logUrl}};
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList logUrls(const SchoolStore& store)
{
    return store.read([](const SchoolData& data) {
        QStringList urls;
        for (const QJsonObject& report : data.reports)
            urls.append(report.value(QStringLiteral("logUrl")).toString());
        return urls;
    });
}

} // namespace

class tst_SchoolStore : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void reportIsAppendedWithoutRewritingTheState();
    void reportsAndIdsSurviveALoad();
    void journalStaysBounded();
    void craftedJournalLines_data();
    void craftedJournalLines();
    void reportsOfAnOlderStateFileMoveToTheJournal();

private:
    QString statePath() const { return m_dir->filePath(QStringLiteral("school-state.json")); }
    QString journalPath() const { return m_dir->filePath(QStringLiteral("school-reports.jsonl")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SchoolStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_SchoolStore::reportIsAppendedWithoutRewritingTheState()
{
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    store.write([](SchoolData& data) { data.users.append(SchoolUser()); });
    const QByteArray state = readFile(statePath());
    QVERIFY(!state.isEmpty());
    // A marker the save would have to put back if it rewrote the file.
    QVERIFY(writeFile(statePath(), state + "\n"));

    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("https://logs.test/1.zip"))); });
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("https://logs.test/2.zip"))); });
    QCOMPARE(readFile(statePath()), state + "\n");
    const QList<QByteArray> lines = readFile(journalPath()).split('\n');
    QCOMPARE(lines.size(), 3); // two lines and what follows the last newline
    QVERIFY(lines.at(0).contains("1.zip"));
    QVERIFY(lines.at(1).contains("2.zip"));
    QVERIFY(lines.at(2).isEmpty());
    QCOMPARE(QFile::permissions(journalPath()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void tst_SchoolStore::reportsAndIdsSurviveALoad()
{
    int lastId = 0;
    {
        SchoolStore store(statePath(), journalPath());
        QString error;
        QVERIFY(store.load(&error));
        for (int i = 0; i < 3; ++i)
            lastId = store.write([&](SchoolData& data) {
                return data.addReport(logReport(QStringLiteral("https://logs.test/%1.zip").arg(i)));
            });
    }
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store),
             (QStringList{QStringLiteral("https://logs.test/0.zip"), QStringLiteral("https://logs.test/1.zip"),
                          QStringLiteral("https://logs.test/2.zip")}));
    const int nextId = store.write([](SchoolData& data) { return data.addReport(logReport(QStringLiteral("x"))); });
    QCOMPARE(nextId, lastId + 1);
}

void tst_SchoolStore::journalStaysBounded()
{
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY(store.load(&error));
    const int total = 3 * SchoolData::maxReports + 7;
    for (int i = 0; i < total; ++i)
        store.write([&](SchoolData& data) { data.addReport(logReport(QString::number(i))); });
    QVERIFY(readFile(journalPath()).count('\n') <= 2 * SchoolData::maxReports);

    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY(reloaded.load(&error));
    const QStringList urls = logUrls(reloaded);
    QCOMPARE(urls.size(), SchoolData::maxReports);
    QCOMPARE(urls.first(), QString::number(total - SchoolData::maxReports));
    QCOMPARE(urls.last(), QString::number(total - 1));
}

void tst_SchoolStore::craftedJournalLines_data()
{
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QStringList>("kept");
    const QByteArray a = R"({"id":1,"kind":"log","logUrl":"a"})";
    const QByteArray b = R"({"id":2,"kind":"log","logUrl":"b"})";
    QTest::newRow("last line cut short") << a + "\n" + b.left(10) << QStringList{"a"};
    QTest::newRow("line without newline at the end") << a + "\n" + b << QStringList{"a", "b"};
    QTest::newRow("garbage between reports") << a + "\n\x01\xff garbage\n" + b + "\n" << QStringList{"a", "b"};
    QTest::newRow("array instead of object") << QByteArray("[1,2]\n") + b + "\n" << QStringList{"b"};
    QTest::newRow("report without an id") << QByteArray(R"({"kind":"log","logUrl":"z"})") + "\n" + b + "\n"
                                          << QStringList{"b"};
    QTest::newRow("empty lines") << "\n\n" + a + "\n\n" << QStringList{"a"};
}

void tst_SchoolStore::craftedJournalLines()
{
    QFETCH(QByteArray, journal);
    QFETCH(QStringList, kept);
    QVERIFY(writeFile(journalPath(), journal));
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store), kept);

    // What is appended next stands on a line of its own and reads back.
    store.write([](SchoolData& data) { data.addReport(logReport(QStringLiteral("next"))); });
    SchoolStore reloaded(statePath(), journalPath());
    QVERIFY2(reloaded.load(&error), qPrintable(error));
    QCOMPARE(logUrls(reloaded), kept + QStringList{QStringLiteral("next")});
}

void tst_SchoolStore::reportsOfAnOlderStateFileMoveToTheJournal()
{
    const QJsonObject state{{QStringLiteral("version"), 1},
                            {QStringLiteral("nextId"), 40},
                            {QStringLiteral("reports"),
                             QJsonArray{QJsonObject{{QStringLiteral("id"), 38}, {QStringLiteral("logUrl"), "old"}}}}};
    QVERIFY(writeFile(statePath(), QJsonDocument(state).toJson()));
    SchoolStore store(statePath(), journalPath());
    QString error;
    QVERIFY2(store.load(&error), qPrintable(error));
    QCOMPARE(logUrls(store), QStringList{QStringLiteral("old")});
    QVERIFY(!readFile(statePath()).contains("\"reports\""));
    QVERIFY(readFile(journalPath()).contains("old"));
    const int id = store.write([](SchoolData& data) { return data.addReport(logReport(QStringLiteral("new"))); });
    QCOMPARE(id, 39);
}

QTEST_GUILESS_MAIN(tst_SchoolStore)
#include "tst_schoolstore.moc"
