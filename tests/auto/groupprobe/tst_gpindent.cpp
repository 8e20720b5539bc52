// An include line that does not start in the first column: it must still be included before the suite's
// namespace, not inside it.
// clang-format off
#include <QtTest>
 #include <deque>
// clang-format on

class tst_GpIndent : public QObject
{
    Q_OBJECT
private slots:
    void usesTheStandardLibrary()
    {
        std::deque<int> values{1, 2, 3};
        QCOMPARE(values.size(), std::size_t(3));
    }
};

QTEST_GUILESS_MAIN(tst_GpIndent)
#include "tst_gpindent.moc"
