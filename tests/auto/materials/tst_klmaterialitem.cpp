/*
 * Tests KLMaterialItem, the list row widget, and KLMaterialItemProgress, the strip it paints
 * progress on. A row has two pages chosen by its mode. The material page shows the state and
 * progress of one material record kept by KLMaterialManager, and the video page shows a
 * recording's name, size, upload state and percentage. Rows are built on their own with a
 * TabFixture's manager, and the fixture moves a material through setups with bring() or puts an
 * unpacked package on disk. The tests then read the row's labels, bar and strip by object name.
 * Material rows are checked both when made before a change, where they must follow manager
 * signals, and when made after it, where they read the record at once. The view button hands the
 * recording's path to a static player hook.
 */
#include "KLMaterialItem.h"

#include "TabFixture.h"

#include "KLMaterialItemProgress.h"

#include "KLConfig.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include <memory>

// Lets TabFixture::Setup be used as a QTest data column type and fetched with QFETCH.
Q_DECLARE_METATYPE(TabFixture::Setup)

namespace {

template <typename T> T* part(const QWidget& row, const char* name)
{
    // Recursive findChild by object name; the result is null when no child of type T has that
    // name.
    return row.findChild<T*>(QLatin1String(name));
}

// The strip has no meta-object of its own, so findChild cannot tell it from other widgets.
KLMaterialItemProgress* strip(const QWidget& row)
{
    // Only the direct children of progressWidget are scanned. dynamic_cast relies on RTTI, so it
    // identifies the strip even without a meta-object, and the function returns null if no strip
    // is there.
    for (QObject* child : row.findChild<QWidget*>(QStringLiteral("progressWidget"))->children()) {
        if (auto* found = dynamic_cast<KLMaterialItemProgress*>(child))
            return found;
    }
    return nullptr;
}

QString courseStatus(const KLMaterialItem& row)
{
    return part<QLabel>(row, "labelCourseStatus")->text();
}

int bar(const KLMaterialItem& row)
{
    return part<QProgressBar>(row, "coursewareDownloadProgress")->value();
}

std::unique_ptr<KLMaterialItem> materialRow(KLMaterialManager& manager, int materialId, const QString& name = "Lesson")
{
    // The row has no parent widget, so the unique_ptr alone owns it.
    auto row = std::make_unique<KLMaterialItem>(nullptr, &manager);
    row->setMode(KLMaterialMode::Material);
    // tchLessonId is 9000 plus the material id, so material 1 gets 9001, as
    // nameIsShownUnderlinedAsText checks.
    row->setCoursewareInfo(KLCoursewareInfo{name, materialId, 9000 + materialId});
    return row;
}

void writeBytes(const QString& path, qint64 bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Resizing an empty file gives it exactly the requested length, which is all the size label
    // reads.
    QVERIFY(f.resize(bytes));
}

} // namespace

// The list row: a material row following the manager, a recording row following the recordings tab.
class tst_KLMaterialItem : public QObject
{
    Q_OBJECT

private slots:
    void formAtConstruction();
    void modeChoosesThePage_data();
    void modeChoosesThePage();
    void materialRowFollowsTheManager_data();
    void materialRowFollowsTheManager();
    void nameIsShownUnderlinedAsText();
    void rowsOfOneMaterialChangeTogether();
    void removalOfAnotherMaterialLeavesTheRow();
    void removalOfItsOwnMaterial();
    void clearShowsWhatTheManagerNowReports_data();
    void clearShowsWhatTheManagerNowReports();
    void videoRowsCreateNoMaterialRecords();
    void recordInfoTexts_data();
    void recordInfoTexts();
    void uploadProgress_data();
    void uploadProgress();
    void uploadState_data();
    void uploadState();
    void viewButtonPlaysTheRecording();
    void rowDeletedWhileThePlayerRuns();
    void progressStripPaintsItsFraction_data();
    void progressStripPaintsItsFraction();
};

void tst_KLMaterialItem::formAtConstruction()
{
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    // A fresh row starts at 600x50, checked, with an empty bar out of 100 and no percentage text.
    QCOMPARE(row.size(), QSize(600, 50));
    QVERIFY(row.getIsChecked());
    QCOMPARE(bar(row), 0);
    QCOMPARE(part<QProgressBar>(row, "coursewareDownloadProgress")->maximum(), 100);
    QVERIFY(part<QLabel>(row, "labelProgress")->text().isEmpty());
    KLMaterialItemProgress* drawn = strip(row);
    QVERIFY(drawn);
    // The strip sits 20 pixels down inside progressWidget and is 150 wide, which is the width the
    // painting test uses.
    QCOMPARE(drawn->geometry(), QRect(0, 20, 150, 10));
    QCOMPARE(drawn->progress(), 0.0f);
    // Beneath the percentage, which is drawn over it.
    QVERIFY(drawn->parentWidget()->children().indexOf(drawn) <
            drawn->parentWidget()->children().indexOf(part<QLabel>(row, "labelProgress")));
    // setIsCanCheck only enables or disables the checkbox, and getIsChecked follows the checkbox's
    // live state.
    row.setIsCanCheck(false);
    QVERIFY(!part<QCheckBox>(row, "checkBox")->isEnabled());
    row.setIsCanCheck(true);
    QVERIFY(part<QCheckBox>(row, "checkBox")->isEnabled());
    part<QCheckBox>(row, "checkBox")->setChecked(false);
    QVERIFY(!row.getIsChecked());
}

void tst_KLMaterialItem::modeChoosesThePage_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("page");
    // Mode 0 shows the courseware page. Every other value, including the unlisted 7, falls to the
    // video page, and getMode returns the raw value unchanged.
    QTest::newRow("Material") << 0 << "pageCourseware";
    QTest::newRow("Video") << 1 << "pageVideo";
    QTest::newRow("unknown 7") << 7 << "pageVideo";
}

void tst_KLMaterialItem::modeChoosesThePage()
{
    QFETCH(int, mode);
    QFETCH(QString, page);
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(static_cast<KLMaterialMode>(mode));
    QCOMPARE(static_cast<int>(row.getMode()), mode);
    QCOMPARE(part<QStackedWidget>(row, "stakedWidget")->currentWidget()->objectName(), page);
}

void tst_KLMaterialItem::materialRowFollowsTheManager_data()
{
    QTest::addColumn<TabFixture::Setup>("setup");
    QTest::addColumn<float>("progress");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("barValue");
    // What a row made before the material moved shows: the manager starts a material (state 1) without
    // a signal, so such a row still shows what it read last.
    QTest::addColumn<QString>("earlierRowStatus");

    using S = TabFixture::Setup;
    // The bar shows the progress times 100 with the fraction dropped. 0.375 gives 37 rather than
    // 38, and 0.999 gives 99 rather than 100.
    QTest::newRow("unknown material") << S::Known << 0.0f << 0 << "waiting" << 0 << "waiting";
    QTest::newRow("address requested") << S::InfoRequested << 0.0f << 1 << "loading" << 0 << "waiting";
    QTest::newRow("address request failed") << S::InfoFailed << 0.0f << 3 << "failed" << 0 << "failed";
    QTest::newRow("downloading at 0.375") << S::Downloading << 0.375f << 4 << "loading" << 37 << "loading";
    QTest::newRow("downloading at 0.999") << S::Downloading << 0.999f << 4 << "loading" << 99 << "loading";
    // After a failed download the bar reads 0 even though 0.6 had been reached.
    QTest::newRow("failed after part of a download") << S::DownloadFailed << 0.6f << 6 << "failed" << 0 << "failed";
    // The page is found only by the first look-up of the id, so it is on disk before any row exists.
    QTest::newRow("unpacked on disk") << S::UnpackedOnDisk << 0.0f << 5 << "complete" << 100 << "complete";
}

void tst_KLMaterialItem::materialRowFollowsTheManager()
{
    QFETCH(TabFixture::Setup, setup);
    QFETCH(float, progress);
    QFETCH(int, state);
    QFETCH(QString, status);
    QFETCH(int, barValue);
    QFETCH(QString, earlierRowStatus);

    TabFixture fixture;
    QVERIFY(fixture.isValid());
    // Only the unpacked case is set up before the earlier row exists, because its page is found on
    // the first look-up of the id.
    if (setup == TabFixture::Setup::UnpackedOnDisk)
        fixture.bring(42, setup, progress);
    // Made before the material moves: the row must follow the manager's signals, not only read once.
    auto earlier = materialRow(fixture.manager(), 42);
    if (setup != TabFixture::Setup::UnpackedOnDisk)
        fixture.bring(42, setup, progress);
    QCOMPARE(fixture.manager().getMaterialInfo(42).state, state);
    QCOMPARE(courseStatus(*earlier), earlierRowStatus);
    // The earlier row's bar is checked only when its status caught up. In the "address requested"
    // case it still shows "waiting", with no bar value to match.
    if (earlierRowStatus == status)
        QCOMPARE(bar(*earlier), barValue);
    // A row made afterwards reads the record at once.
    auto late = materialRow(fixture.manager(), 42);
    QCOMPARE(courseStatus(*late), status);
    QCOMPARE(bar(*late), barValue);
}

void tst_KLMaterialItem::nameIsShownUnderlinedAsText()
{
    TabFixture fixture;
    // The name carries markup on purpose. The label must show it as text: <, >, " and & are
    // escaped before the underline tags are added, while getCoursewareInfo keeps the raw string.
    auto row = materialRow(fixture.manager(), 1, QStringLiteral("<img src=\"/etc/x.png\">A & B"));
    const QString text = part<QLabel>(*row, "labelCoursewareName")->text();
    QCOMPARE(text, QStringLiteral("<u>&lt;img src=&quot;/etc/x.png&quot;&gt;A &amp; B</u>"));
    QCOMPARE(row->getCoursewareInfo().name, QStringLiteral("<img src=\"/etc/x.png\">A & B"));
    QCOMPARE(row->getCoursewareInfo().materialId, 1);
    QCOMPARE(row->getCoursewareInfo().tchLessonId, 9001);
}

void tst_KLMaterialItem::rowsOfOneMaterialChangeTogether()
{
    TabFixture fixture;
    auto first = materialRow(fixture.manager(), 7);
    auto second = materialRow(fixture.manager(), 7);
    auto other = materialRow(fixture.manager(), 8);
    // Rows 7 and 7 change together from both the bring call and the later progressed signal, while
    // the row for 8 stays at 0.
    fixture.bring(7, TabFixture::Setup::Downloading, 0.5f);
    QCOMPARE(bar(*first), 50);
    QCOMPARE(bar(*second), 50);
    QCOMPARE(courseStatus(*second), QStringLiteral("loading"));
    QCOMPARE(courseStatus(*other), QStringLiteral("waiting"));
    emit fixture.lastStep(QStringLiteral("download"))->progressed(0.75f);
    QCOMPARE(bar(*first), 75);
    QCOMPARE(bar(*second), 75);
    QCOMPARE(bar(*other), 0);
}

void tst_KLMaterialItem::removalOfAnotherMaterialLeavesTheRow()
{
    TabFixture fixture;
    auto row = materialRow(fixture.manager(), 5);
    fixture.bring(5, TabFixture::Setup::Downloading, 0.4f);
    fixture.bring(6, TabFixture::Setup::Known);
    // A removal signal for material 6 must leave the row of material 5 at "loading" and 40.
    fixture.manager().remove(6);
    QCOMPARE(courseStatus(*row), QStringLiteral("loading"));
    QCOMPARE(bar(*row), 40);
}

void tst_KLMaterialItem::removalOfItsOwnMaterial()
{
    TabFixture fixture;
    fixture.putPageOnDisk(5);
    auto row = materialRow(fixture.manager(), 5);
    QCOMPARE(courseStatus(*row), QStringLiteral("complete"));
    QCOMPARE(bar(*row), 100);
    // The lesson rows delete the package files before they remove the material.
    QVERIFY(QDir(KLConfig::materialPath() + QStringLiteral("/5")).removeRecursively());
    fixture.manager().remove(5);
    // After removal the row re-reads a fresh record and drops back to "waiting" and 0.
    QCOMPARE(courseStatus(*row), QStringLiteral("waiting"));
    QCOMPARE(bar(*row), 0);
}

void tst_KLMaterialItem::clearShowsWhatTheManagerNowReports_data()
{
    QTest::addColumn<bool>("pageStaysOnDisk");
    QTest::addColumn<QString>("status");
    QTest::newRow("cache wiped") << false << "waiting";
    QTest::newRow("package still unpacked") << true << "complete";
}

// After clear(), every row re-reads its record. The status depends only on whether a page is on
// disk, yet the bar is 0 in both cases, even for material 4, which was downloading at 0.5.
void tst_KLMaterialItem::clearShowsWhatTheManagerNowReports()
{
    QFETCH(bool, pageStaysOnDisk);
    QFETCH(QString, status);
    TabFixture fixture;
    auto unpacked = materialRow(fixture.manager(), 3);
    fixture.bring(4, TabFixture::Setup::Downloading, 0.5f);
    auto downloading = materialRow(fixture.manager(), 4);
    QCOMPARE(bar(*downloading), 50);
    // Pages go on disk before clear(), so the records the rows read afterwards find them.
    if (pageStaysOnDisk) {
        fixture.putPageOnDisk(3);
        fixture.putPageOnDisk(4);
    }
    fixture.manager().clear();
    for (KLMaterialItem* row : {unpacked.get(), downloading.get()}) {
        QCOMPARE(courseStatus(*row), status);
        QCOMPARE(bar(*row), 0);
    }
}

void tst_KLMaterialItem::videoRowsCreateNoMaterialRecords()
{
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(KLMaterialMode::Video);
    // KLVideoRecordInfo holds folder, path, failure count and state, in the order the
    // stored-record checks read them back.
    row.setRecordInfo(KLVideoRecordInfo{"77", fixture.path("rec.mp4"), 0, -1});
    fixture.manager().clear();
    // Change and removal signals for ids 0 and -1 must not make a video row look those ids up in
    // the manager.
    emit fixture.manager().onMaterialRemoved(0);
    emit fixture.manager().onMaterialInfoChanged(0);
    emit fixture.manager().onMaterialRemoved(-1);
    emit fixture.manager().onMaterialInfoChanged(-1);
    // Had the row looked a material up, the manager would hold an empty record for it by now, and a
    // package put in place later would never be found.
    for (int id : {0, -1}) {
        // A package placed afterwards is still found with state 5, the state the unpacked setup
        // reports, so no empty record was created earlier.
        fixture.putPageOnDisk(id);
        QCOMPARE(fixture.manager().getMaterialInfo(id).state, 5);
    }
    QCOMPARE(part<QLabel>(row, "labelVideoStatus")->text(), QStringLiteral("waiting"));
}

void tst_KLMaterialItem::recordInfoTexts_data()
{
    QTest::addColumn<qint64>("bytes"); // -1: no file
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("status");

    // The size label is in MiB: 1572864 bytes is 1.5 × 1048576 and shows "1.5M", 5000 bytes shows
    // "0M", and a missing file also reads "0M". States -1, 0, 1 and 2 read waiting, uploading,
    // complete and failed, and 9 leaves the status empty.
    QTest::newRow("missing file waiting") << qint64(-1) << -1 << "0M"
                                          << "waiting";
    QTest::newRow("5000 bytes uploading") << qint64(5000) << 0 << "0M"
                                          << "uploading";
    QTest::newRow("1.5 MiB failed") << qint64(1572864) << 2 << "1.5M"
                                    << "failed";
    QTest::newRow("300 MiB complete") << qint64(300) * 1048576 << 1 << "300M"
                                      << "complete";
    QTest::newRow("1 MiB unknown state") << qint64(1048576) << 9 << "1M"
                                         << "";
}

void tst_KLMaterialItem::recordInfoTexts()
{
    QFETCH(qint64, bytes);
    QFETCH(int, state);
    QFETCH(QString, size);
    QFETCH(QString, status);

    TabFixture fixture;
    const QString path = fixture.path("55/class-exp.mp4");
    QDir().mkpath(fixture.path("55"));
    if (bytes >= 0)
        writeBytes(path, bytes);
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(KLMaterialMode::Video);
    // The third field, 2, is the failure count, which the stored-record check expects back
    // unchanged.
    const KLVideoRecordInfo info{"55", path, 2, state};
    row.setRecordInfo(info);
    // Only the file name is shown and used as the tooltip; the folder "55/" does not appear.
    QCOMPARE(part<QLabel>(row, "labelName")->text(), QStringLiteral("class-exp.mp4"));
    QCOMPARE(part<QLabel>(row, "labelName")->toolTip(), QStringLiteral("class-exp.mp4"));
    QCOMPARE(part<QLabel>(row, "labelSize")->text(), size);
    QCOMPARE(part<QLabel>(row, "labelVideoStatus")->text(), status);

    // Later state and progress calls do not change the stored record.
    row.setVideoState(KLVideoUploadStates::Failed);
    row.setProgress(0.5f);
    // setVideoState and setProgress change only what is shown, not the record returned by
    // getRecordInfo.
    const KLVideoRecordInfo stored = row.getRecordInfo();
    QCOMPARE(stored.folder, info.folder);
    QCOMPARE(stored.path, info.path);
    QCOMPARE(stored.failCount, 2);
    QCOMPARE(stored.state, state);
}

void tst_KLMaterialItem::uploadProgress_data()
{
    QTest::addColumn<float>("progress");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("percent");

    // The percentage has two decimals, so 0.12345 shows "12.35%". Any progress above 0 turns the
    // status to "uploading", even 1.0, and the strip gets the raw fraction.
    QTest::newRow("0 on a waiting recording") << 0.0f << "waiting"
                                              << "0.00%";
    QTest::newRow("0.5") << 0.5f << "uploading"
                         << "50.00%";
    QTest::newRow("0.12345") << 0.12345f << "uploading"
                             << "12.35%";
    QTest::newRow("1") << 1.0f << "uploading"
                       << "100.00%";
}

void tst_KLMaterialItem::uploadProgress()
{
    QFETCH(float, progress);
    QFETCH(QString, status);
    QFETCH(QString, percent);
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(KLMaterialMode::Video);
    row.setRecordInfo(KLVideoRecordInfo{"1", fixture.path("a.mp4"), 0, -1});
    row.setProgress(progress);
    QCOMPARE(part<QLabel>(row, "labelVideoStatus")->text(), status);
    QCOMPARE(part<QLabel>(row, "labelProgress")->text(), percent);
    QCOMPARE(strip(row)->progress(), progress);
}

void tst_KLMaterialItem::uploadState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("status");
    QTest::addColumn<float>("stripProgress");

    // Starting from "uploading" at 0.25 with "25.00%".
    QTest::newRow("-1 waiting") << -1 << "waiting" << 0.25f;
    QTest::newRow("0 uploading") << 0 << "uploading" << 0.25f;
    QTest::newRow("1 complete fills the strip") << 1 << "complete" << 1.0f;
    QTest::newRow("2 failed") << 2 << "failed" << 0.25f;
    QTest::newRow("5 changes nothing") << 5 << "uploading" << 0.25f;
}

void tst_KLMaterialItem::uploadState()
{
    QFETCH(int, state);
    QFETCH(QString, status);
    QFETCH(float, stripProgress);
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(KLMaterialMode::Video);
    row.setProgress(0.25f);
    row.setVideoState(static_cast<KLVideoUploadStates>(state));
    QCOMPARE(part<QLabel>(row, "labelVideoStatus")->text(), status);
    QCOMPARE(strip(row)->progress(), stripProgress);
    QCOMPARE(part<QLabel>(row, "labelProgress")->text(), QStringLiteral("25.00%"));
}

void tst_KLMaterialItem::viewButtonPlaysTheRecording()
{
    TabFixture fixture;
    KLMaterialItem row(nullptr, &fixture.manager());
    row.setMode(KLMaterialMode::Video);
    row.setRecordInfo(KLVideoRecordInfo{"3", fixture.path("3/lesson.mp4"), 0, -1});

    // Without a player installed the button does nothing.
    part<QPushButton>(row, "btnViewVideo")->click();

    QStringList played;
    KLMaterialItem::setVideoPlayer([&played](const QString& path) { played << path; });
    part<QPushButton>(row, "btnViewVideo")->click();
    KLMaterialItem::setVideoPlayer(nullptr);
    part<QPushButton>(row, "btnViewVideo")->click();
    QCOMPARE(played, QStringList{fixture.path("3/lesson.mp4")});
}

void tst_KLMaterialItem::rowDeletedWhileThePlayerRuns()
{
    TabFixture fixture;
    // The row is heap-allocated without a parent so the player callback can delete it, and the
    // QPointer records that deletion.
    QPointer<KLMaterialItem> row = new KLMaterialItem(nullptr, &fixture.manager());
    row->setMode(KLMaterialMode::Video);
    row->setRecordInfo(KLVideoRecordInfo{"4", fixture.path("4/uploaded.mp4"), 0, 1});
    QString seenAfterwards;
    // The recordings tab drops the row of an uploaded recording while the player's modal loop runs; the
    // player still holds the path it was given.
    KLMaterialItem::setVideoPlayer([&](const QString& path) {
        delete row.data();
        // Read here rather than in the library, where a stale read would go unnoticed.
        seenAfterwards = QString(path.constData(), path.size());
    });
    row->findChild<QPushButton*>(QStringLiteral("btnViewVideo"))->click();
    KLMaterialItem::setVideoPlayer(nullptr);
    QVERIFY(row.isNull());
    QCOMPARE(seenAfterwards, fixture.path("4/uploaded.mp4"));
}

void tst_KLMaterialItem::progressStripPaintsItsFraction_data()
{
    QTest::addColumn<float>("progress");
    QTest::addColumn<int>("filledUpTo"); // columns [0, filledUpTo) of the middle row are blue
    // The filled width is the progress times 150, held within [0, 150]. So 0.5 gives 75, 7.5 gives
    // 150, and a negative value gives 0.
    QTest::newRow("empty") << 0.0f << 0;
    QTest::newRow("half") << 0.5f << 75;
    QTest::newRow("full") << 1.0f << 150;
    QTest::newRow("above 1 is clipped") << 7.5f << 150;
    QTest::newRow("negative paints nothing") << -0.5f << 0;
}

void tst_KLMaterialItem::progressStripPaintsItsFraction()
{
    QFETCH(float, progress);
    QFETCH(int, filledUpTo);
    KLMaterialItemProgress painted(nullptr);
    painted.resize(150, 10);
    painted.setProgress(progress);
    // The image starts transparent so any pixel the strip leaves unpainted would fail the
    // comparison.
    QImage image(painted.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    painted.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor blue(0x12, 0x96, 0xdb);
    const QColor track(210, 225, 240);
    // Away from the rounded ends and the fill's edge.
    for (int x = 8; x < 142; ++x) {
        if (std::abs(x - filledUpTo) <= 7)
            continue;
        const QColor expected = x < filledUpTo ? blue : track;
        // Only RGB is compared, so alpha does not affect the check.
        QCOMPARE(image.pixelColor(x, 5).rgb(), expected.rgb());
    }
}

// Runs every private slot in declaration order under a QApplication that QTEST_MAIN creates.
QTEST_MAIN(tst_KLMaterialItem)
#include "tst_klmaterialitem.moc"
