/*
 * Tests KLMaterialDelegate, the controller of the Material page, by driving it the way the
 * application does: lessons arrive on the global MBEventDispatcher and the user works the form's
 * buttons and combo box. Each test builds a TabFixture, which supplies the material manager, and
 * then a Page, which is the generated form on a dialog plus a delegate bound to both. The tests
 * announce lessons and then read back three things: the list widget's rows, the delegate's rows
 * and courseware list, and the manager's started steps and queue. The user's role and the
 * "acceUrl" ini value are process-wide. They are set before the Page is built because the combo
 * box already reflects them right after construction, and cleanup resets the role after every
 * test.
 */
#include "KLMaterialDelegate.h"

#include "TabFixture.h"
#include "ui_KLMaterialWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLMaterialItem.h"
#include "MBAny.h"
#include "MBEventDispatcher.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include <memory>

namespace {

// The delegate listens for this event key, and the direct onWeekLessonChanged calls use it too.
const QString kEvent = QStringLiteral("EVT_CURLESSON_CHANGE");
// What the bus payload throws when read as another type.
using ErrorText = const char*;

// Builds one lesson with the three keys the delegate reads. lessonsBecomeRows shows that a map
// without them yields materialId 0, tchLessonId 0 and an empty name.
QVariantMap lesson(int materialId, int tchLessonId, const QString& name)
{
    return {{QStringLiteral("materialId"), materialId},
            {QStringLiteral("tchLessonId"), tchLessonId},
            {QStringLiteral("name"), name}};
}

// The payload must be a QVector<QVariantMap> inside MBAny. payloadOfAnotherTypeChangesNothing
// shows that a QVariantList or a null payload throws instead.
void announce(const QVector<QVariantMap>& lessons)
{
    // Every test compares right after this call without waiting, so the delegate has handled the
    // event by the time dispatchEvent returns.
    MBEventDispatcher::instance()->dispatchEvent(kEvent, MBAny(lessons));
}

QString status(const KLMaterialItem* row)
{
    // findChild searches recursively, so it finds the label wherever it sits inside the row's
    // stacked pages.
    return row->findChild<QLabel*>(QStringLiteral("labelCourseStatus"))->text();
}

int bar(const KLMaterialItem* row)
{
    return row->findChild<QProgressBar*>(QStringLiteral("coursewareDownloadProgress"))->value();
}

QCheckBox* checkBox(const KLMaterialItem* row)
{
    return row->findChild<QCheckBox*>(QStringLiteral("checkBox"));
}

// The window's form on a plain widget, the tab on it, and the user's role and stored node choice.
struct Page
{
    // setupUi must run before the delegate is made, because the delegate is handed the form and
    // works with its widgets.
    explicit Page(TabFixture& fixture)
    {
        form.setupUi(&window);
        delegate = std::make_unique<KLMaterialDelegate>(&form, &fixture.manager());
    }
    KLMaterialItem* row(int i) const
    {
        // Returns the widget placed on list item i. qobject_cast yields null if that widget is not
        // a KLMaterialItem, which lessonsBecomeRows checks with QVERIFY(row).
        return qobject_cast<KLMaterialItem*>(form.courseListWidget->itemWidget(form.courseListWidget->item(i)));
    }

    QDialog window;
    Ui_KLMaterialWidget form;
    // Declared after the form and the dialog, so it is destroyed before the widgets it was given.
    std::unique_ptr<KLMaterialDelegate> delegate;
};

void setRole(int role)
{
    // A default-built user info with only the role set. The row names treat 0 as teacher, 1 as
    // student and 3 as staff.
    KLAppUserInfo self;
    self.role = role;
    KLAppConfig::instance()->setSelfInfo(self);
}

} // namespace

// The Material page: download nodes and "acceUrl", rows per announced lesson, download and cancel.
class tst_KLMaterialDelegate : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void nodeBoxAndStoredChoice_data();
    void nodeBoxAndStoredChoice();
    void choosingANodeStoresItsHost();
    void teacherWithoutThatNodeConfiguredStoresNothing();
    void lessonsBecomeRows();
    void rowsOfASharedMaterialShowTheSameProgress();
    void aNewAnnouncementReplacesTheRows();
    void emptyAnnouncementLeavesAnEmptyPage();
    void downloadQueuesCheckedRowsInOrder_data();
    void downloadQueuesCheckedRowsInOrder();
    void cancelStopsTheManagerAndFreesTheCheckBoxes();
    void clearFreesTheCheckBoxes();
    void payloadOfAnotherTypeChangesNothing();
    void destroyedTabHearsNoMoreAnnouncements();
};

void tst_KLMaterialDelegate::cleanup()
{
    // The role lives in the KLAppConfig singleton, so without this reset one test's role would
    // carry into the next.
    setRole(-1);
}

// A teacher with nothing usable stored gets the fourth node and has its host written back.
// Students and staff get the first node and nothing is stored. A stored host that matches no node
// shows "China" and is kept as it is.
void tst_KLMaterialDelegate::nodeBoxAndStoredChoice_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("stored"); // invalid: no "acceUrl"
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QVariant>("storedAfter");

    // The host order here matches the combo's item order, as the loop in the test checks for all
    // four items.
    const QStringList hosts = TabFixture::nodeHosts();
    QTest::newRow("teacher, nothing stored") << 0 << QVariant() << "China-Hokon ( Accelerate )" << QVariant(hosts[3]);
    QTest::newRow("student, nothing stored") << 1 << QVariant() << "China" << QVariant();
    QTest::newRow("staff, nothing stored") << 3 << QVariant() << "China" << QVariant();
    QTest::newRow("teacher, empty text stored")
        << 0 << QVariant(QString()) << "China-Hokon ( Accelerate )" << QVariant(hosts[3]);
    QTest::newRow("teacher, second node stored")
        << 0 << QVariant(hosts[1]) << "China ( Accelerate )" << QVariant(hosts[1]);
    QTest::newRow("student, third node stored") << 1 << QVariant(hosts[2]) << "China-Hokon" << QVariant(hosts[2]);
    QTest::newRow("teacher, foreign host stored")
        << 0 << QVariant("mirror.elsewhere.test") << "China" << QVariant("mirror.elsewhere.test");
    QTest::newRow("student, foreign host stored")
        << 1 << QVariant("mirror.elsewhere.test") << "China" << QVariant("mirror.elsewhere.test");
}

void tst_KLMaterialDelegate::nodeBoxAndStoredChoice()
{
    QFETCH(int, role);
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QFETCH(QVariant, storedAfter);

    TabFixture fixture;
    setRole(role);
    // An invalid QVariant means nothing is written, which keeps this case apart from the
    // empty-string row.
    if (stored.isValid())
        KLConfig::setIniValue(QStringLiteral("acceUrl"), stored);
    Page page(fixture);

    QComboBox* box = page.form.downloadNodes;
    // The box always has four entries, whatever the role or the stored value.
    QCOMPARE(box->count(), 4);
    const QStringList names{"China", "China ( Accelerate )", "China-Hokon", "China-Hokon ( Accelerate )"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(box->itemText(i), names[i]);
        QCOMPARE(box->itemData(i).toString(), TabFixture::nodeHosts()[i]);
    }
    QCOMPARE(box->currentText(), shown);
    const QVariant after = KLConfig::getIniValue(QStringLiteral("acceUrl"));
    // Validity is compared first because an invalid value's toString() is empty and would
    // otherwise equal a stored empty string.
    QCOMPARE(after.isValid(), storedAfter.isValid());
    if (storedAfter.isValid())
        QCOMPARE(after.toString(), storedAfter.toString());
}

// Changing the combo's index writes that node's host at once, and a second Page built on the same
// fixture restores index 1 from the stored host.
void tst_KLMaterialDelegate::choosingANodeStoresItsHost()
{
    TabFixture fixture;
    setRole(1);
    Page page(fixture);
    const QStringList hosts = TabFixture::nodeHosts();
    page.form.downloadNodes->setCurrentIndex(2);
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("acceUrl")).toString(), hosts[2]);
    page.form.downloadNodes->setCurrentIndex(0);
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("acceUrl")).toString(), hosts[0]);

    // The choice survives a restart of the tab.
    page.form.downloadNodes->setCurrentIndex(1);
    // Built while the first page still exists; it can only get index 1 from the stored "acceUrl"
    // value.
    Page again(fixture);
    QCOMPARE(again.form.downloadNodes->currentIndex(), 1);
}

void tst_KLMaterialDelegate::teacherWithoutThatNodeConfiguredStoresNothing()
{
    TabFixture fixture;
    // Replaces the deployed host list with a single host before the page exists, so the teacher's
    // default choice cannot be matched to a configured host.
    KLDeployConfig::loadFromJson(QJsonObject{{QStringLiteral("downloadNodeHosts"), QJsonArray{"files.school.test"}}});
    setRole(0);
    Page page(fixture);
    // An empty host must never go to "acceUrl" as a choice, nor match a node.
    QVERIFY(!KLConfig::getIniValue(QStringLiteral("acceUrl")).isValid());
    QCOMPARE(page.form.downloadNodes->currentIndex(), 0);
}

void tst_KLMaterialDelegate::lessonsBecomeRows()
{
    TabFixture fixture;
    Page page(fixture);
    QCOMPARE(page.form.courseListWidget->count(), 0);
    QVariantMap incomplete; // no keys at all
    // Three lessons, the last with no keys at all; each lesson becomes one row in announcement
    // order.
    announce({lesson(11, 101, "Greetings"), lesson(12, 102, "Colours"), incomplete});

    QCOMPARE(page.form.courseListWidget->count(), 3);
    QCOMPARE(page.delegate->rows().size(), 3);
    const QVector<KLCoursewareInfo> list = page.delegate->coursewareList();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[1].name, QStringLiteral("Colours"));
    QCOMPARE(list[1].materialId, 12);
    QCOMPARE(list[1].tchLessonId, 102);
    QCOMPARE(list[2].materialId, 0);
    QCOMPARE(list[2].tchLessonId, 0);
    QVERIFY(list[2].name.isEmpty());
    for (int i = 0; i < 3; ++i) {
        KLMaterialItem* row = page.row(i);
        QVERIFY(row);
        // The delegate's rows() and the list's item widgets are the same objects at the same
        // indices.
        QCOMPARE(row, page.delegate->rows()[i]);
        QCOMPARE(row->getMode(), KLMaterialMode::Material);
        QCOMPARE(row->getCoursewareInfo().materialId, list[i].materialId);
        // Each list item is sized to 600x50, the same size a row has at construction in the item
        // tests.
        QCOMPARE(page.form.courseListWidget->item(i)->sizeHint(), QSize(600, 50));
        QVERIFY(row->getIsChecked());
        QCOMPARE(status(row), QStringLiteral("waiting"));
    }
    // The name is shown wrapped in underline tags.
    QCOMPARE(page.row(0)->findChild<QLabel*>(QStringLiteral("labelCoursewareName"))->text(),
             QStringLiteral("<u>Greetings</u>"));
}

void tst_KLMaterialDelegate::rowsOfASharedMaterialShowTheSameProgress()
{
    TabFixture fixture;
    Page page(fixture);
    // Rows 0 and 2 share material 21, so one manager record drives both of them.
    announce({lesson(21, 1, "Monday"), lesson(22, 2, "Tuesday"), lesson(21, 3, "Friday")});
    QCOMPARE(page.form.courseListWidget->count(), 3);
    // Moving material 21 to 0.25 shows 25 on both of its rows, while the row for 22 stays at 0 and
    // "waiting".
    fixture.bring(21, TabFixture::Setup::Downloading, 0.25f);
    QCOMPARE(bar(page.row(0)), 25);
    QCOMPARE(bar(page.row(2)), 25);
    QCOMPARE(status(page.row(2)), QStringLiteral("loading"));
    QCOMPARE(bar(page.row(1)), 0);
    QCOMPARE(status(page.row(1)), QStringLiteral("waiting"));
}

void tst_KLMaterialDelegate::aNewAnnouncementReplacesTheRows()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(31, 1, "A"), lesson(32, 2, "B")});
    fixture.bring(31, TabFixture::Setup::Downloading, 0.5f);
    // The QPointer turns null once the old row is gone. QTRY_VERIFY spins the event loop, so a
    // deletion deferred through the event queue also passes.
    QPointer<KLMaterialItem> old = page.row(0);

    // Material 31 moves from index 0 to index 1. The new row must pick up the download that is
    // already running, at 50, rather than start over.
    announce({lesson(33, 3, "C"), lesson(31, 4, "A again"), lesson(34, 5, "D")});
    QCOMPARE(page.form.courseListWidget->count(), 3);
    QCOMPARE(page.delegate->rows().size(), 3);
    QTRY_VERIFY(old.isNull());
    // The download goes on, and the new row of that material shows it.
    QCOMPARE(bar(page.row(1)), 50);
    // Progress from the fixture's running download step reaches the manager, and from there the
    // newly made row.
    emit fixture.lastStep(QStringLiteral("download"))->progressed(0.8f);
    QCOMPARE(bar(page.row(1)), 80);
    // State 4 is what the manager reports for Setup::Downloading in the item tests' table, so the
    // download was not cancelled by the new announcement.
    QCOMPARE(fixture.manager().getMaterialInfo(31).state, 4);
}

void tst_KLMaterialDelegate::emptyAnnouncementLeavesAnEmptyPage()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(41, 1, "A")});
    // An empty vector clears the list, the delegate's rows and its courseware list alike.
    announce({});
    QCOMPARE(page.form.courseListWidget->count(), 0);
    QVERIFY(page.delegate->rows().isEmpty());
    QVERIFY(page.delegate->coursewareList().isEmpty());
    // Nothing left to download.
    page.form.btnCourseDownload->click();
    // With no rows left, pressing download starts no address request.
    QCOMPARE(fixture.startedCount(QStringLiteral("info")), 0);
}

void tst_KLMaterialDelegate::downloadQueuesCheckedRowsInOrder_data()
{
    QTest::addColumn<QVector<bool>>("checked");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("started");       // the material whose address request started; 0 none
    QTest::addColumn<QList<int>>("queued"); // what waits behind it

    // Lessons: 51, 52, 51, 53.
    QTest::newRow("every row checked") << QVector<bool>{true, true, true, true} << 1 << 51 << QList<int>{52, 53};
    // A second press neither restarts 51 nor adds duplicates to the queue.
    QTest::newRow("pressed twice") << QVector<bool>{true, true, true, true} << 2 << 51 << QList<int>{52, 53};
    QTest::newRow("none checked") << QVector<bool>{false, false, false, false} << 1 << 0 << QList<int>{};
    // Row 0 (material 51) is unchecked but row 2 (also 51) is checked. Order follows the first
    // checked row: 52 at row 1 starts, and 51 waits behind it.
    QTest::newRow("first unchecked, its twin checked")
        << QVector<bool>{false, true, true, false} << 1 << 52 << QList<int>{51};
    QTest::newRow("only the last") << QVector<bool>{false, false, false, true} << 1 << 53 << QList<int>{};
}

void tst_KLMaterialDelegate::downloadQueuesCheckedRowsInOrder()
{
    QFETCH(QVector<bool>, checked);
    QFETCH(int, presses);
    QFETCH(int, started);
    QFETCH(QList<int>, queued);

    TabFixture fixture;
    Page page(fixture);
    announce({lesson(51, 1, "A"), lesson(52, 2, "B"), lesson(51, 3, "A2"), lesson(53, 4, "C")});
    for (int i = 0; i < checked.size(); ++i)
        checkBox(page.row(i))->setChecked(checked[i]);
    for (int i = 0; i < presses; ++i)
        page.form.btnCourseDownload->click();

    // A zero in the started column means no "info" step may have begun.
    QCOMPARE(fixture.startedCount(QStringLiteral("info")), started ? 1 : 0);
    if (started)
        QCOMPARE(fixture.lastStep(QStringLiteral("info"))->materialId(), started);
    QCOMPARE(fixture.manager().queuedIds(), queued);
}

void tst_KLMaterialDelegate::cancelStopsTheManagerAndFreesTheCheckBoxes()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(61, 1, "A"), lesson(62, 2, "B")});
    // Starts the address request for 61 and queues 62.
    page.form.btnCourseDownload->click();
    QPointer<TabFakeStep> running = fixture.lastStep(QStringLiteral("info"));
    QVERIFY(running);
    // The checkboxes are disabled by hand so that cancel's re-enabling of them can be observed.
    for (KLMaterialItem* row : page.delegate->rows())
        row->setIsCanCheck(false);

    page.form.btnCourseCancel->click();
    // The step may already be deleted by the time cancel returns. If it still exists, it must have
    // been told to stop.
    QVERIFY(!running || running->stopped);
    QVERIFY(fixture.manager().queuedIds().isEmpty());
    // State 3 is the same state the item tests report for a failed address request, and the row
    // shows "failed" accordingly.
    QCOMPARE(fixture.manager().getMaterialInfo(61).state, 3);
    QCOMPARE(status(page.row(0)), QStringLiteral("failed"));
    for (KLMaterialItem* row : page.delegate->rows())
        QVERIFY(checkBox(row)->isEnabled());
}

void tst_KLMaterialDelegate::clearFreesTheCheckBoxes()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(71, 1, "A")});
    page.row(0)->setIsCanCheck(false);
    // Clearing the manager, not only cancelling, also makes each row's checkbox usable again.
    fixture.manager().clear();
    QVERIFY(checkBox(page.row(0))->isEnabled());
}

void tst_KLMaterialDelegate::payloadOfAnotherTypeChangesNothing()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(81, 1, "A"), lesson(82, 2, "B")});
    QVariantList wrong{lesson(83, 3, "C")};
    // Both wrong payloads throw out of the handler before anything changes. The two rows and the
    // courseware entry for 82 from the earlier announcement remain.
    QVERIFY_EXCEPTION_THROWN(page.delegate->onWeekLessonChanged(kEvent, MBAny(wrong)), ErrorText);
    QVERIFY_EXCEPTION_THROWN(page.delegate->onWeekLessonChanged(kEvent, MBAny(nullptr)), ErrorText);
    QCOMPARE(page.form.courseListWidget->count(), 2);
    QCOMPARE(page.delegate->coursewareList().size(), 2);
    QCOMPARE(page.delegate->coursewareList()[1].materialId, 82);
}

void tst_KLMaterialDelegate::destroyedTabHearsNoMoreAnnouncements()
{
    TabFixture fixture;
    Page page(fixture);
    announce({lesson(91, 1, "A")});
    // Destroying the delegate leaves its one row in the list widget. The count of 1 afterwards
    // shows the later announcement was not handled.
    page.delegate.reset();
    // The rows stay with the list; a later announcement must not reach the deleted tab.
    announce({lesson(92, 2, "B"), lesson(93, 3, "C")});
    QCOMPARE(page.form.courseListWidget->count(), 1);
}

// QTEST_MAIN builds the application object and runs each private slot, calling cleanup after every
// test function.
QTEST_MAIN(tst_KLMaterialDelegate)
#include "tst_klmaterialdelegate.moc"
