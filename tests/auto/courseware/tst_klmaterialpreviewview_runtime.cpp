#include "KLMaterialPreviewView.h"

#include "KLWebDecorator.h"
#include "KLWebItem.h"
#include "KLWebViewBase.h"

#include "CoursewarePackage.h"
#include "EngineSuite.h"
#include "KLConfig.h"
#include "SamplePackage.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMap>
#include <QPair>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

namespace {

const int kPageWaitMs = 30000;

using Place = QPair<int, int>; // page, step

// The package's overlay description read here on its own, so that an overlay model that read nothing
// (a folder name it mishandles) cannot agree with itself: per place, its records in file order.
QMap<Place, QVector<KLWebDecoratorItemInfo>> overlaysOf(const QString& folder)
{
    QMap<Place, QVector<KLWebDecoratorItemInfo>> places;
    QFile file(folder + "/plugins/index.json");
    if (!file.open(QIODevice::ReadOnly))
        return places;
    const QJsonArray pages = QJsonDocument::fromJson(file.readAll()).object().value("data").toArray();
    for (const QJsonValue& pageValue : pages) {
        const QJsonObject entry = pageValue.toObject();
        for (const QJsonValue& overlayValue : entry.value("data").toArray()) {
            const QJsonObject overlay = overlayValue.toObject();
            KLWebDecoratorItemInfo info;
            info.page = entry.value("page").toInt();
            info.frame = entry.value("frame").toInt();
            info.x = overlay.value("x").toInt();
            info.y = overlay.value("y").toInt();
            info.w = overlay.value("w").toInt();
            info.h = overlay.value("h").toInt();
            info.id = overlay.value("id").toString();
            info.type = overlay.value("type").toInt();
            places[Place(info.page, info.frame)].append(info);
        }
    }
    return places;
}

QString placeName(const Place& place)
{
    return QString("page %1 step %2").arg(place.first).arg(place.second);
}

} // namespace

// The courseware preview dialog on a real sample package with the program's presentation runtime copied
// over it, in a folder whose name needs care in an address: the counter follows the page's own reports
// and the package's overlays come and go with their page and step while the user pages through it.
class tst_KLMaterialPreviewViewRuntime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pagesThroughASamplePackage();

private:
    void checkPlace(KLMaterialPreviewView& dialog, const Place& place);
    void press(KLMaterialPreviewView& dialog, const char* buttonName, const Place& expected);
    void saveScreenshot(KLMaterialPreviewView& dialog);

    QTemporaryDir appData;
    QTemporaryDir files;
    QTemporaryDir prepared;
    QMap<Place, QVector<KLWebDecoratorItemInfo>> overlays;
    int pages = 0;
};

void tst_KLMaterialPreviewViewRuntime::initTestCase()
{
    QVERIFY(appData.isValid() && files.isValid() && prepared.isValid());
    // The dialog reads its display mode from the settings file: a fresh one of this run's own.
    KLConfig::setAppDataPathOverride(appData.path() + "/School/Teacher");
    QString error;
    QVERIFY2(CoursewarePackage::ensure(files.path(), &error), qPrintable(error));
    QVERIFY2(QFileInfo(QCoreApplication::applicationDirPath() + "/html/presentation.js").isFile(),
             "the program's html folder is built beside the suite");
}

// The counter reads the place the page reported, and the overlays on the page view are exactly those the
// package describes for that place, each where its record puts it on the page view as it is now sized.
void tst_KLMaterialPreviewViewRuntime::checkPlace(KLMaterialPreviewView& dialog, const Place& place)
{
    KLWebViewBase* view = dialog.pageView();
    auto* counter = dialog.findChild<QLabel*>("txtProgress");
    QVERIFY(counter);
    QTRY_COMPARE_WITH_TIMEOUT(Place(view->getCurPage(), view->getCurFrame()), place, kPageWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(counter->text(), QString("(%1/%2)").arg(place.first).arg(pages), kPageWaitMs);

    const QVector<KLWebDecoratorItemInfo> expected = overlays.value(place);
    // Items of an earlier place are gone once their deferred deletion ran.
    QTRY_COMPARE_WITH_TIMEOUT(view->findChildren<KLWebItem*>(QString(), Qt::FindDirectChildrenOnly).size(),
                              expected.size(), kPageWaitMs);
    const QVector<KLWebItem*>& items = dialog.pageDecorator()->getItems();
    QCOMPARE(items.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        KLWebItem* item = items.at(i);
        QCOMPARE(item->parentWidget(), static_cast<QWidget*>(view));
        QCOMPARE(item->getItemInfo().id, expected.at(i).id);
        QCOMPARE(item->getItemInfo().type, expected.at(i).type);
        QVERIFY2(item->isVisible(), qPrintable(expected.at(i).id));
        QCOMPARE(item->geometry(), KLWebItem::placement(expected.at(i), view->size()));
    }
}

void tst_KLMaterialPreviewViewRuntime::press(KLMaterialPreviewView& dialog, const char* buttonName,
                                             const Place& expected)
{
    auto* button = dialog.findChild<QPushButton*>(buttonName);
    QVERIFY(button);
    QVERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    checkPlace(dialog, expected);
}

// Once the page's reveal effects have run and the page has drawn frames after them.
void tst_KLMaterialPreviewViewRuntime::saveScreenshot(KLMaterialPreviewView& dialog)
{
    auto* engine = dialog.pageView()->findChild<QWebEngineView*>();
    QVERIFY(engine);
    QVERIFY(EngineSuite::waitUntilStill(engine->page(), kPageWaitMs));
    QVERIFY(dialog.grab().save(EngineSuite::screenshotPath("tst_klmaterialpreviewview_runtime.png")));
}

void tst_KLMaterialPreviewViewRuntime::pagesThroughASamplePackage()
{
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().first();
    const QString folder = prepared.path() + "/lesson 3 #b";
    QVERIFY(EngineSuite::preparePackage(QDir(files.path()).filePath(sample.relativePath), folder));
    pages = sample.lastStep.size();
    QVERIFY(pages >= 2);
    overlays = overlaysOf(folder);
    QVERIFY2(!overlays.isEmpty(), "the sample package describes overlays");

    // Every place in paging order.
    QVector<Place> places;
    for (int page = 1; page <= pages; ++page)
        for (int step = 0; step <= sample.lastStep.at(page - 1); ++step)
            places.append(Place(page, step));
    for (auto it = overlays.cbegin(); it != overlays.cend(); ++it)
        QVERIFY2(places.contains(it.key()), qPrintable(placeName(it.key())));
    // Shot on the first place with a still picture over the page.
    Place shotPlace;
    for (auto it = overlays.cbegin(); it != overlays.cend() && shotPlace.first == 0; ++it)
        for (const KLWebDecoratorItemInfo& info : it.value())
            if (info.type == KLWebDecoratorItemInfo::Image)
                shotPlace = it.key();
    QVERIFY2(shotPlace.first != 0, "the sample package has a picture overlay");

    KLMaterialPreviewView dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* counter = dialog.findChild<QLabel*>("txtProgress");
    QVERIFY(counter);
    QCOMPARE(counter->text(), QString());

    dialog.load(folder + "/template.html");
    QCOMPARE(dialog.pagePath(), folder + "/template.html");
    checkPlace(dialog, places.first());
    if (QTest::currentTestFailed())
        return;

    for (int i = 1; i < places.size(); ++i) {
        press(dialog, "btnNext", places.at(i));
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "paging forward to" << placeName(places.at(i));
            return;
        }
        if (places.at(i) == shotPlace) {
            saveScreenshot(dialog);
            if (QTest::currentTestFailed())
                return;
        }
    }
    // Past the last step the page stays where it is, and so do the counter and the overlays.
    press(dialog, "btnNext", places.last());
    if (QTest::currentTestFailed())
        return;

    for (int i = places.size() - 2; i >= 0; --i) {
        press(dialog, "btnPrev", places.at(i));
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "paging back to" << placeName(places.at(i));
            return;
        }
    }

    // A resize of the page area rebuilds the overlays of the place it stands on at the new page size.
    for (int i = 1; i < places.size() && places.at(i - 1) != shotPlace; ++i) {
        press(dialog, "btnNext", places.at(i));
        if (QTest::currentTestFailed())
            return;
    }
    const QSize before = dialog.pageView()->size();
    dialog.resize(dialog.width() + 200, dialog.height() + 100);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.pageView()->size() != before, kPageWaitMs);
    checkPlace(dialog, shotPlace);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!dialog.pageDecorator()->getItems().isEmpty());

    dialog.close();
    QVERIFY(!dialog.isVisible());
}

TOLVANE_ENGINE_TEST_MAIN(tst_KLMaterialPreviewViewRuntime)
#include "tst_klmaterialpreviewview_runtime.moc"
