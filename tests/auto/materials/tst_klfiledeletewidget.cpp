#include "KLFileDeleteWidget.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMovie>
#include <QTemporaryDir>
#include <QtTest>

namespace {

void writeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write("cache");
}

QString progressText(const KLFileDeleteWidget& dialog)
{
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("labelProgress"));
    return label ? label->text() : QStringLiteral("<no label>");
}

// Runs the dialog the way its three users do: folders, then a modal run that the dialog ends itself.
int runDeletion(KLFileDeleteWidget& dialog, const QStringList& folders)
{
    dialog.setFolderList(folders);
    return dialog.exec();
}

} // namespace

// The cache deletion dialog: percentages, and real folder trees deleted under a modal run.
class tst_KLFileDeleteWidget : public QObject
{
    Q_OBJECT

private slots:
    void startsAtZeroWithTheSpinner();
    void percentagesFollowTheWorker_data();
    void percentagesFollowTheWorker();
    void deletesRealTrees_data();
    void deletesRealTrees();
    void missingFoldersCloseAndShowDone();
    void closesWhenFilesCannotBeDeleted();
};

void tst_KLFileDeleteWidget::startsAtZeroWithTheSpinner()
{
    KLFileDeleteWidget dialog(nullptr);
    QCOMPARE(progressText(dialog), QStringLiteral("0 %"));
    auto* image = dialog.findChild<QLabel*>(QStringLiteral("labelImage"));
    QVERIFY(image && image->movie());
    QVERIFY(image->movie()->isValid());
    QCOMPARE(image->movie()->state(), QMovie::Running);
    QVERIFY(image->hasScaledContents());
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog.testAttribute(Qt::WA_ShowModal));
}

void tst_KLFileDeleteWidget::percentagesFollowTheWorker_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QStringList>("texts");

    QTest::newRow("eight counted files") << 8 << QStringList{"13 %", "25 %", "38 %", "50 %",
                                                             "63 %", "75 %", "88 %", "100 %"};
    QTest::newRow("three counted files") << 3 << QStringList{"33 %", "67 %", "100 %"};
    // Two more files deleted than counted must not read 125 %.
    QTest::newRow("eight counted, ten deleted")
        << 8 << QStringList{"13 %", "25 %", "38 %", "50 %", "63 %", "75 %", "88 %", "100 %", "100 %", "100 %"};
    QTest::newRow("none counted, two deleted") << 0 << QStringList{"100 %", "100 %"};
}

void tst_KLFileDeleteWidget::percentagesFollowTheWorker()
{
    QFETCH(int, total);
    QFETCH(QStringList, texts);
    KLFileDeleteWidget dialog(nullptr);
    dialog.onEnumFileTotalNums(total);
    for (int i = 0; i < texts.size(); ++i) {
        dialog.onDeleteFileNumsChanged(i + 1, total);
        QCOMPARE(progressText(dialog), texts[i]);
    }
}

void tst_KLFileDeleteWidget::deletesRealTrees_data()
{
    QTest::addColumn<QStringList>("files"); // relative to the first of two cache folders ("a") or "b"

    QTest::newRow("one file") << QStringList{"a/one.txt"};
    QTest::newRow("two folders, nested") << QStringList{"a/x/1.mp4", "a/x/y/2.mp3", "a/3.html", "b/lesson/4.png",
                                                        "b/lesson/5.json"};
    QTest::newRow("files without a dot") << QStringList{"a/README", "a/data/blob", "b/c.zip"};
    QStringList many;
    for (int i = 0; i < 40; ++i) {
        many << QStringLiteral("b/pres/%1/%2.png").arg(i % 5).arg(i);
    }
    QTest::newRow("forty files") << many;
}

void tst_KLFileDeleteWidget::deletesRealTrees()
{
    QFETCH(QStringList, files);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const QString& file : files) {
        writeFile(root.filePath(file));
    }
    // A neighbour of the cache folders stays.
    writeFile(root.filePath("keep/settings.ini"));

    KLFileDeleteWidget dialog(nullptr);
    runDeletion(dialog, {root.filePath("a"), root.filePath("b")});

    QVERIFY(!QFileInfo::exists(root.filePath("a")));
    QVERIFY(!QFileInfo::exists(root.filePath("b")));
    QVERIFY(QFileInfo::exists(root.filePath("keep/settings.ini")));
    QCOMPARE(progressText(dialog), QStringLiteral("100 %"));
    QVERIFY(!dialog.isVisible());
}

void tst_KLFileDeleteWidget::missingFoldersCloseAndShowDone()
{
    QTemporaryDir root;
    KLFileDeleteWidget dialog(nullptr);
    runDeletion(dialog, {root.filePath("none"), root.filePath("neither/deeper")});
    QVERIFY(!dialog.isVisible());
    // Nothing was there to delete: done, not stuck at the start.
    QCOMPARE(progressText(dialog), QStringLiteral("100 %"));
}

void tst_KLFileDeleteWidget::closesWhenFilesCannotBeDeleted()
{
    // The worker leaves hidden entries (and so their folders) where they are: a deletion that cannot
    // finish must still end the modal run.
    QTemporaryDir root;
    writeFile(root.filePath("cache/lesson/.lock"));
    writeFile(root.filePath("cache/lesson/a.txt"));
    writeFile(root.filePath("cache/b.txt"));

    KLFileDeleteWidget dialog(nullptr);
    runDeletion(dialog, {root.filePath("cache")});
    QVERIFY(!dialog.isVisible());
    QCOMPARE(progressText(dialog), QStringLiteral("100 %"));
    QVERIFY(QFileInfo::exists(root.filePath("cache/lesson/.lock")));
    QVERIFY(!QFileInfo::exists(root.filePath("cache/lesson/a.txt")));
}

QTEST_MAIN(tst_KLFileDeleteWidget)
#include "tst_klfiledeletewidget.moc"
