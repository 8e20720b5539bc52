// The lesson row: its clock on server time, the members and their evaluation clicks, the courseware
// buttons and the package deletion, the recordings button, and the preview page's address check.
#include "KLLessonListItem.h"
#include "KLLessonProgressWidget.h"
#include "KLScheduleServices.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLLessonListItem.h"

#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A fixed lesson start in epoch milliseconds. The clock tests set the server time relative to it.
constexpr qint64 kStart = 1800000000000;
// Thirty minutes after the start: 30 × 60000 = 1,800,000 ms.
constexpr qint64 kEnd = kStart + 30 * 60000;

KLAppUserInfo member(int role, int id, const QString& name, int age = 0)
{
    KLAppUserInfo user;
    user.role = role;
    user.id = id;
    // Student 2001 (role 1) gets uid 2001 × 8 + 1 = 16009; evaluationClicks expects these uids.
    user.uid = id * 8 + role;
    user.name = name;
    user.age = age;
    return user;
}

// The teacher comes first (users[0], role 0), then the students. Only the first student has an
// age, 10.
KLAppLessonInfo lesson(int students)
{
    KLAppLessonInfo info;
    info.name = QStringLiteral("Greetings");
    info.tchLessonId = 101;
    info.materialId = 5;
    info.startTime = kStart;
    info.endTime = kEnd;
    info.users << member(0, 1001, QStringLiteral("Maren"));
    for (int i = 0; i < students; ++i)
        info.users << member(1, 2001 + i, QStringLiteral("Student %1").arg(i + 1), i == 0 ? 10 : 0);
    return info;
}
} // namespace

class tst_KLLessonListItem : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void clockStates_data();
    void clockStates();
    void nothingBeforeTheServerTime();
    void membersAndAges();
    void evaluationClicks_data();
    void evaluationClicks();
    void courseware();
    void deletePackage();
    void recordingsButton();
    void previewPageOnlyOnKnownHttpsHosts_data();
    void previewPageOnlyOnKnownHttpsHosts();
    void entryAndPreviewEvents();
    void serverTextsArePlain_data();
    void serverTextsArePlain();
    void picturesOnlyFromConfiguredHosts_data();
    void picturesOnlyFromConfiguredHosts();

private:
    std::unique_ptr<FakeMaterials> materials;
    std::unique_ptr<ServerClock> clock;
    QStringList questions;
    // What the message hook answers. deletePackage sets it to false to refuse, then back to true.
    bool answer = true;
};

void tst_KLLessonListItem::init()
{
    questions.clear();
    answer = true;
    materials = std::make_unique<FakeMaterials>();
    clock = std::make_unique<ServerClock>();
    // Hooks are reset so one test's openUrl or video hook does not reach the next.
    KLScheduleServices::reset();
    KLMessageBox::setAnswerHook([this](const QString& text) {
        questions << text;
        return answer;
    });
    setSelf(0);
}

void tst_KLLessonListItem::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
    KLScheduleServices::reset();
    materials.reset();
    clock.reset();
}

void tst_KLLessonListItem::clockStates_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("count");
    // Enter is enabled from exactly 15 minutes (900000 ms) before the start. One ms earlier the
    // row still waits, with a countdown of 00:15:00 because the fraction of a second is dropped.
    // At the start the count hides. At kEnd - 1 it shows 29:59 elapsed. Enter stays until 5
    // minutes (300000 ms) after the end, then becomes Finish, disabled.
    QTest::newRow("15 min 1 ms before") << kStart - 900001 << "Waiting" << false << "00:15:00";
    QTest::newRow("15 min before") << kStart - 900000 << "Enter" << true << "00:15:00";
    QTest::newRow("at start") << kStart << "Enter" << true << "";
    QTest::newRow("30 min in") << kStart + 1800000 - 1 << "Enter" << true << "00:29:59";
    QTest::newRow("5 min after end") << kEnd + 300000 << "Enter" << true << "Click avatar to evaluate";
    QTest::newRow("5 min 1 ms after end") << kEnd + 300001 << "Finish" << false << "Click avatar to evaluate";
}

void tst_KLLessonListItem::clockStates()
{
    QFETCH(qint64, now);
    QFETCH(QString, button);
    QFETCH(bool, enabled);
    QFETCH(QString, count);
    clock->setServerTime(now);
    KLLessonListItem row(nullptr);
    row.setInfo(lesson(1));
    // tick applies the server time to the button and the count.
    row.tick();
    QCOMPARE(row.form()->btnEnter->text(), button);
    QCOMPARE(row.form()->btnEnter->isEnabled(), enabled);
    // The count is hidden exactly when the row expects no text.
    QCOMPARE(row.form()->txtTimeCount->isHidden(), count.isEmpty());
    if (!count.isEmpty())
        QCOMPARE(row.form()->txtTimeCount->text(), count);
}

void tst_KLLessonListItem::nothingBeforeTheServerTime()
{
    KLAppConfig::instance()->resetServerTime();
    KLHttpApi::setBaseUrl(QStringLiteral("http://127.0.0.1:9/")); // the time request fails
    KLLessonListItem row(nullptr);
    KLAppLessonInfo info = lesson(1);
    info.videoFiles << QStringLiteral("https://x/a.mp4");
    info.endTime = 1; // long over, had the time been known
    row.setInfo(info);
    // With the time unknown the row waits: no count, no recordings button, and the first student's
    // avatar is disabled.
    row.tick();
    QCOMPARE(row.form()->btnEnter->text(), QStringLiteral("Waiting"));
    QVERIFY(!row.form()->btnEnter->isEnabled());
    QVERIFY(row.form()->txtTimeCount->isHidden());
    QVERIFY(row.form()->btnRecord->isHidden());
    QVERIFY(!row.form()->avatar_2->isEnabled());
}

void tst_KLLessonListItem::membersAndAges()
{
    clock->setServerTime(kStart);
    KLLessonListItem row(nullptr);
    // A teacher and three students, but only three places: the teacher and the first two students.
    row.setInfo(lesson(3));
    QVERIFY(!row.form()->user_1->isHidden());
    QVERIFY(!row.form()->user_2->isHidden());
    QVERIFY(!row.form()->user_3->isHidden());
    QCOMPARE(row.form()->labelName_1->text(), QStringLiteral("Maren"));
    QVERIFY(row.form()->labelAge_1->isHidden());
    QCOMPARE(row.form()->labelName_2->text(), QStringLiteral("Student 1"));
    // The age shows as "<n> age", and an age of 0 hides the label.
    QCOMPARE(row.form()->labelAge_2->text(), QStringLiteral("10 age"));
    QVERIFY(!row.form()->labelAge_2->isHidden());
    QCOMPARE(row.form()->labelName_3->text(), QStringLiteral("Student 2")); // the third student is not shown
    QVERIFY(row.form()->labelAge_3->isHidden());                            // age 0
    QVERIFY(row.avatarView(0) && row.avatarView(1) && row.avatarView(2));
}

void tst_KLLessonListItem::evaluationClicks_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("students");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<int>("uid");
    // Only the teacher, after the end, clicking a student's avatar emits onEnvalueUser with lesson
    // 101 and that student's uid, for example 2001 × 8 + 1 for avatar_2. Every other row expects
    // no signal, given as uid 0: the empty third place, a click during the lesson, the teacher's
    // own avatar, and a student viewing.
    QTest::newRow("teacher, after end, second member") << 0 << 2 << true << "avatar_2" << 2001 * 8 + 1;
    QTest::newRow("teacher, after end, third member") << 0 << 2 << true << "avatar_3" << 2002 * 8 + 1;
    QTest::newRow("teacher, after end, third of one student") << 0 << 1 << true << "avatar_3" << 0;
    QTest::newRow("teacher, during lesson") << 0 << 2 << false << "avatar_2" << 0;
    QTest::newRow("teacher avatar") << 0 << 2 << true << "avatar_1" << 0;
    QTest::newRow("student, after end") << 1 << 2 << true << "avatar_2" << 0;
}

void tst_KLLessonListItem::evaluationClicks()
{
    QFETCH(int, role);
    QFETCH(int, students);
    QFETCH(bool, ended);
    QFETCH(QString, avatar);
    QFETCH(int, uid);
    setSelf(role);
    // One ms past kEnd counts as ended, and one ms past kStart as during the lesson.
    clock->setServerTime(ended ? kEnd + 1 : kStart + 1);
    KLLessonListItem row(nullptr);
    row.setInfo(lesson(students));
    row.show();
    row.tick();
    // For the teacher after the end, the count shows the evaluation prompt; in the other rows the
    // text is compared with itself.
    QCOMPARE(row.form()->txtTimeCount->text(),
             ended && role == 0 ? QStringLiteral("Click avatar to evaluate") : row.form()->txtTimeCount->text());
    QSignalSpy clicks(&row, &KLLessonListItem::onEnvalueUser);
    // A mouse press on the avatar, found by object name.
    QTest::mousePress(row.findChild<QWidget*>(avatar), Qt::LeftButton);
    QCOMPARE(clicks.size(), uid != 0 ? 1 : 0);
    if (uid != 0) {
        QCOMPARE(clicks.first().at(0).toInt(), 101);
        QCOMPARE(clicks.first().at(1).toInt(), uid);
    }
}

void tst_KLLessonListItem::courseware()
{
    clock->setServerTime(kStart);
    KLLessonListItem row(nullptr);
    KLLessonListItem other(nullptr);
    row.setInfo(lesson(1));
    other.setInfo(lesson(1));
    // Not yet downloaded: the download button is shown and delete is hidden.
    QVERIFY(!row.form()->btnDownload->isHidden());
    QVERIFY(row.form()->btnDelete->isHidden());
    row.form()->btnDownload->click();
    // Clicking download makes one call on the fake materials: queue material 5.
    QCOMPARE(materials->calls, QStringList{"queue(5)"});
    // A progress report for package 5 moves this row's bar to 0.5.
    materials->report(5, 4, 0.5f);
    QCOMPARE(row.progressWidget()->getProgress(), 0.5f);
    // Complete shows full progress, 1, whatever fraction is reported, and hides download. The
    // other row with the same package shows delete as well.
    materials->report(5, KLScheduleMaterials::Complete, 0.9f);
    QCOMPARE(row.progressWidget()->getProgress(), 1.f);
    QVERIFY(row.form()->btnDownload->isHidden());
    QVERIFY(!other.form()->btnDelete->isHidden());
    materials->report(6, 4, 0.1f); // another package changes nothing here
    QCOMPARE(row.progressWidget()->getProgress(), 1.f);
    // Failed brings download back, and the bar shows the reported 0.3.
    materials->report(5, KLScheduleMaterials::Failed, 0.3f);
    QVERIFY(!row.form()->btnDownload->isHidden());
    QCOMPARE(row.progressWidget()->getProgress(), 0.3f);
}

void tst_KLLessonListItem::deletePackage()
{
    // Builds a package on disk: folder material/5 with a media folder and template.html, plus
    // 5.zip beside it. The fake's info marks package 5 complete with these paths.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("material/5"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/media")));
    QFile page(folder + QStringLiteral("/template.html"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.close();
    const QString zip = dir.filePath(QStringLiteral("5.zip"));
    QFile archive(zip);
    QVERIFY(archive.open(QIODevice::WriteOnly));
    archive.close();
    materials->infos[5].state = KLScheduleMaterials::Complete;
    materials->infos[5].zipPath = zip;
    materials->infos[5].htmlPath = folder + QStringLiteral("/template.html");
    clock->setServerTime(kStart);
    KLLessonListItem row(nullptr);
    KLLessonListItem sibling(nullptr);
    row.setInfo(lesson(1));
    sibling.setInfo(lesson(1));
    // Refused first: the question is asked and the archive is kept.
    answer = false;
    row.form()->btnDelete->click();
    QCOMPARE(questions, QStringList{"Do you want to delete this PPT ?"});
    QVERIFY(QFile::exists(zip));
    answer = true;
    // Accepted: the zip and the folder are removed, and the fake records remove(5) as its only
    // call. The sibling row for the same package offers download again.
    row.form()->btnDelete->click();
    QVERIFY(!QFile::exists(zip));
    QVERIFY(!QDir(folder).exists());
    QCOMPARE(materials->calls, QStringList{"remove(5)"});
    QVERIFY(!sibling.form()->btnDownload->isHidden());
}

void tst_KLLessonListItem::recordingsButton()
{
    QStringList played;
    KLScheduleServices::hooks().runVideoViewer = [&played](const QStringList& videos) { played = videos; };
    KLAppLessonInfo info = lesson(1);
    info.videoFiles << QStringLiteral("https://x/a.mp4") << QStringLiteral("https://x/b.mp4");
    // One ms before the end, the lesson is not over.
    clock->setServerTime(kEnd - 1);
    KLLessonListItem row(nullptr);
    row.setInfo(info);
    QVERIFY(row.form()->btnRecord->isHidden()); // not over yet
    clock->setServerTime(kEnd + 1);
    row.tick();
    QVERIFY(row.form()->btnRecord->isHidden()); // decided only when the record is stored
    // updateRecordInfo decides the button. With two videos it appears, and a click hands the whole
    // list to the runVideoViewer hook.
    row.updateRecordInfo(info);
    QVERIFY(!row.form()->btnRecord->isHidden());
    row.form()->btnRecord->click();
    QCOMPARE(played, info.videoFiles);
}

void tst_KLLessonListItem::previewPageOnlyOnKnownHttpsHosts_data()
{
    QTest::addColumn<QString>("previewUrl");
    QTest::addColumn<QString>("opened");
    // Allowed hosts are the API host from the base URL, port included, and the help host from the
    // deploy config. An http address on either is opened as https with its port and path kept. Any
    // other host, a file address, or an address with user info opens nothing.
    QTest::newRow("API host, upgraded") << "http://school.example:8443/files/p.html"
                                        << "https://school.example:8443/files/p.html";
    QTest::newRow("help host") << "http://help.example/p.html"
                               << "https://help.example/p.html";
    QTest::newRow("other host") << "http://evil.example/p.html"
                                << "";
    QTest::newRow("file scheme") << "file:///etc/passwd"
                                 << "";
    QTest::newRow("user info") << "http://a:b@school.example/p.html"
                               << "";
}

void tst_KLLessonListItem::previewPageOnlyOnKnownHttpsHosts()
{
    QFETCH(QString, previewUrl);
    QFETCH(QString, opened);
    KLHttpApi::setBaseUrl(QStringLiteral("https://school.example:8443/"));
    KLDeployConfig::loadFromJson({{"helpHost", "https://help.example/files/help"}});
    QList<QUrl> urls;
    // Records each address instead of opening it.
    KLScheduleServices::hooks().openUrl = [&urls](const QUrl& url) {
        urls << url;
        return true;
    };
    clock->setServerTime(kStart);
    KLLessonListItem row(nullptr);
    KLAppLessonInfo info = lesson(1);
    info.previewUrl = previewUrl;
    row.setInfo(info);
    // The button is shown whatever the address; the check happens on click.
    QVERIFY(!row.form()->btnPrew->isHidden());
    row.form()->btnPrew->click();
    QCOMPARE(urls.size(), opened.isEmpty() ? 0 : 1);
    if (!opened.isEmpty())
        QCOMPARE(urls.first(), QUrl(opened));
}

void tst_KLLessonListItem::entryAndPreviewEvents()
{
    // Records only these two events, with their payloads.
    BusRecorder bus({QStringLiteral("EVT_PRE_ENTER_CLASS"), QStringLiteral("EVT_PREVIEW_COURSEWARE")});
    clock->setServerTime(kStart);
    KLLessonListItem row(nullptr);
    row.setInfo(lesson(1));
    row.tick();
    row.form()->btnEnter->click();
    row.form()->btnPpt->click();
    QCOMPARE(bus.events, (QStringList{"EVT_PRE_ENTER_CLASS", "EVT_PREVIEW_COURSEWARE"}));
    for (const MBAny& payload : bus.payloads) {
        // Both events carry the lesson's ids: tchLessonId 101 and materialId 5.
        const QVariantMap map = payload.cast<QVariantMap>();
        QCOMPARE(map.value("tchLessonId"), QVariant(101));
        QCOMPARE(map.value("materialId"), QVariant(5));
    }
}

void tst_KLLessonListItem::serverTextsArePlain_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("bold markup") << "<b>x</b>";
    QTest::newRow("image of a local file") << "<img src=\"file:///etc/passwd\">";
    QTest::newRow("link") << "<a href=\"https://evil.example/\">click</a>";
}

void tst_KLLessonListItem::serverTextsArePlain()
{
    QFETCH(QString, text);
    KLAppLessonInfo info = lesson(2);
    // The same text goes in the lesson name, the level and every member's name.
    info.name = text;
    info.courseLevel = text;
    for (KLAppUserInfo& user : info.users)
        user.name = text;
    KLLessonListItem row(nullptr);
    row.setInfo(info);
    Ui_KLLessonListItem* ui = row.form();
    // Each of the four labels keeps the text unchanged, with the plain-text format, so it is not
    // rendered.
    for (QLabel* label : {ui->labelTitle, ui->txtLevel, ui->labelName_1, ui->labelName_2}) {
        QCOMPARE(label->text(), text);
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

void tst_KLLessonListItem::picturesOnlyFromConfiguredHosts_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("shown");
    // A picture is shown only over https on the picture host or on a listed download node. http on
    // the right host, a file address, javascript and a foreign host all fall back to the
    // placeholder.
    QTest::newRow("https on the picture host") << "https://pics.example/tolvane/avatar-7.png" << true;
    QTest::newRow("https on a download node") << "https://cdn.example/posters/7.png" << true;
    QTest::newRow("http on the picture host") << "http://pics.example/tolvane/avatar-7.png" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("foreign https host") << "https://evil.example/avatar-7.png" << false;
}

void tst_KLLessonListItem::picturesOnlyFromConfiguredHosts()
{
    QFETCH(QString, url);
    QFETCH(bool, shown);
    KLDeployConfig::loadFromJson(QJsonObject{{"upyunPictureHost", "https://pics.example/tolvane"},
                                             {"downloadNodeHosts", QJsonArray{"cdn.example"}}});
    // The picture is in the cache already: an address that is allowed shows it without a request.
    QImage picture(20, 20, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    // The picture is saved under the cache path for this exact url, so an allowed url shows it
    // straight from the cache.
    QVERIFY(picture.save(KLNetworkImagerViewer::cachePathFor(url), "PNG"));
    KLAppLessonInfo info = lesson(1);
    info.posterUrl = url;
    // users[1] is the first student, shown in avatar view 1.
    info.users[1].avatarUrl = url;
    KLLessonListItem row(nullptr);
    row.setInfo(info);
    const QString cached = QStringLiteral("url(%1)").arg(KLNetworkImagerViewer::cachePathFor(url));
    for (KLNetworkImagerViewer* view : {row.poster(), row.avatarView(1)}) {
        QVERIFY(view);
        QCOMPARE(view->getUrl(), url);
        QCOMPARE(view->styleSheet().contains(cached), shown);
        // No download starts for any url: allowed ones come from the cache, and the others are not
        // fetched.
        QVERIFY(!KLNetworkImagerViewer::isDownloading(url));
    }
    // Disallowed addresses leave the poster's placeholder, and the avatar has its own placeholder
    // below.
    QVERIFY(row.poster()->styleSheet().contains(shown ? cached : QStringLiteral("url(:/image/main/home_Image_blank.png)")));
    QVERIFY(row.avatarView(1)->styleSheet().contains(shown ? cached : QStringLiteral("url(:image/main/img_head.png)")));
    // An empty config, so later tests start without these hosts.
    KLDeployConfig::loadFromJson(QJsonObject());
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLLessonListItem)
#include "tst_kllessonlistitem.moc"
