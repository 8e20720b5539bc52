#include "AnyProbe.h"
#include "MBAny.h"

#include <QDate>
#include <QMap>
#include <QVariantMap>
#include <QVector>
#include <QtTest>

#include <cstddef>
#include <functional>
#include <typeinfo>

namespace {

// What a failed cast throws; a name of its own so that it fits the test macros.
using ErrorText = const char*;

// Runs one cast; true when it threw exactly the text "error type".
using CastProbe = std::function<bool()>;

template <typename T>
CastProbe castOf(const MBAny& any)
{
    return [any]() {
        try {
            any.cast<T>();
        } catch (const char* text) {
            if (QByteArray(text) != "error type") {
                qWarning() << "unexpected exception text" << text;
                return false;
            }
            return true;
        }
        return false;
    };
}

// One of the probe library's type records.
using TypeRecord = const std::type_info& (*)();

} // namespace

Q_DECLARE_METATYPE(CastProbe)
Q_DECLARE_METATYPE(TypeRecord)

class tst_MBAny : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void castRules_data();
    void castRules();
    void castReturnsValue();
    void copyOwnsItsContent();
    void assignmentReplacesContent();
    void crossLibrary();
    void oneTypeRecordAcrossLibraries_data();
    void oneTypeRecordAcrossLibraries();
};

void tst_MBAny::castRules_data()
{
    QTest::addColumn<CastProbe>("probe");
    QTest::addColumn<bool>("throws");

    const MBAny none;
    const MBAny flag(true);
    const MBAny number(42);
    const MBAny text(QStringLiteral("hello"));
    const MBAny null(nullptr);

    QTest::newRow("bool as bool") << castOf<bool>(flag) << false;
    QTest::newRow("bool as QString") << castOf<QString>(flag) << true;
    QTest::newRow("int as long") << castOf<long>(number) << true;
    QTest::newRow("int as unsigned") << castOf<unsigned>(number) << true;
    QTest::newRow("QString as QString") << castOf<QString>(text) << false;
    QTest::newRow("QString as QVariant") << castOf<QVariant>(text) << true;
    QTest::newRow("empty as bool") << castOf<bool>(none) << true;
    QTest::newRow("empty as nullptr") << castOf<std::nullptr_t>(none) << true;
    QTest::newRow("nullptr as nullptr") << castOf<std::nullptr_t>(null) << false;
    QTest::newRow("nullptr as bool") << castOf<bool>(null) << true;
    QTest::newRow("copy of empty as bool") << castOf<bool>(MBAny(none)) << true;
}

void tst_MBAny::castRules()
{
    QFETCH(CastProbe, probe);
    QFETCH(bool, throws);
    QCOMPARE(probe(), throws);
}

void tst_MBAny::castReturnsValue()
{
    QCOMPARE(MBAny(true).cast<bool>(), true);
    QCOMPARE(MBAny(QStringLiteral("hi")).cast<QString>(), QStringLiteral("hi"));

    QMap<QDate, bool> days;
    days.insert(QDate(2026, 12, 14), true);
    QCOMPARE((MBAny(days).cast<QMap<QDate, bool>>()), days);

    const QVector<QVariantMap> lessons{{{"materialId", 7}, {"tchLessonId", 9}, {"name", "Unit 1"}}};
    QCOMPARE(MBAny(lessons).cast<QVector<QVariantMap>>(), lessons);
}

void tst_MBAny::copyOwnsItsContent()
{
    const QVariantMap map{{"tchLessonId", 12}, {"materialId", 34}};
    auto* source = new MBAny(map);
    const MBAny copy(*source);
    delete source;
    QCOMPARE(copy.cast<QVariantMap>(), map);
}

void tst_MBAny::assignmentReplacesContent()
{
    MBAny target(QStringLiteral("old"));
    {
        const MBAny source(7);
        target = source;
    }
    QCOMPARE(target.cast<int>(), 7);
    target = target;
    QCOMPARE(target.cast<int>(), 7);
    target = MBAny();
    QVERIFY(castOf<int>(target)());
}

void tst_MBAny::crossLibrary()
{
    // Made here, copied in the other library, read back here.
    const MBAny mine(QStringLiteral("from the program"));
    QCOMPARE(AnyProbe::copy(mine).cast<QString>(), QStringLiteral("from the program"));
    QCOMPARE(AnyProbe::castString(mine), QStringLiteral("from the program"));

    // Made in the other library, read here.
    QCOMPARE(AnyProbe::makeString(QStringLiteral("from the library")).cast<QString>(),
             QStringLiteral("from the library"));
    const QVariantMap map{{"sender", 17}};
    QCOMPARE(AnyProbe::makeMap(map).cast<QVariantMap>(), map);

    // The other library refuses what is not its type.
    QVERIFY_EXCEPTION_THROWN(AnyProbe::castString(MBAny(3)), ErrorText);
}

void tst_MBAny::oneTypeRecordAcrossLibraries_data()
{
    QTest::addColumn<TypeRecord>("probeRecord");
    QTest::addColumn<TypeRecord>("ownRecord");

    QTest::newRow("content of a QString")
        << TypeRecord(&AnyProbe::stringContentType)
        << TypeRecord([]() -> const std::type_info& { return typeid(MBAnyContent<QString>); });
    QTest::newRow("content of an int")
        << TypeRecord(&AnyProbe::intContentType)
        << TypeRecord([]() -> const std::type_info& { return typeid(MBAnyContent<int>); });
    QTest::newRow("base of every content")
        << TypeRecord(&AnyProbe::baseContentType)
        << TypeRecord([]() -> const std::type_info& { return typeid(MBBaseContent); });
}

// A library built with hidden visibility still shares the payload types' records with the
// program: one record per type in the process, as toolchains that compare records by address
// need for a cast to recognise a payload made in another binary.
void tst_MBAny::oneTypeRecordAcrossLibraries()
{
    QFETCH(TypeRecord, probeRecord);
    QFETCH(TypeRecord, ownRecord);
    const std::type_info& theirs = probeRecord();
    QVERIFY2(&theirs == &ownRecord(),
             qPrintable(QStringLiteral("the probe library has a record of its own for %1")
                            .arg(QString::fromLatin1(theirs.name()))));
}

QTEST_GUILESS_MAIN(tst_MBAny)
#include "tst_mbany.moc"
