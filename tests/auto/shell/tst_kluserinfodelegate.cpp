/*
 * Tests the profile page controller against a local devcloud server. The areas covered are filling
 * the page from the stored profile, the province, city and area cascade built from the bundled
 * region list, name and age rules, the birthday combos, and the body and outcome of a save. Each
 * test logs a student in, gets a fresh ProfilePage, and builds the delegate on it, so the
 * constructor reads whatever setProfile stored in KLAppConfig. Static hooks replace the message
 * box, the file chooser, the avatar dialog and the clock. Message texts collect in m_messages,
 * which save() uses to tell that a request has finished, and editBodies reads back the edit
 * requests the server recorded.
 */
#include "KLUserInfoDelegate.h"

#include "ProfileDevcloud.h"
#include "ProfilePage.h"
#include "ShellTestMain.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "MBEventDispatcher.h"

#include "RecordedRequest.h"
#include "RequestLog.h"
#include "SchoolServer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

namespace {

const QString kStudent = QStringLiteral("student1@tolvane.test");
const QString kOtherStudent = QStringLiteral("student2@tolvane.test");

// Counts "EVT_AVATAR_EDIT" while it lives.
class AvatarEventProbe
{
public:
    // Registers in the constructor and unregisters in the destructor, so the dispatcher never
    // holds a pointer past the probe's scope.
    AvatarEventProbe()
    {
        MBEventDispatcher::instance()->addEventListener(QStringLiteral("EVT_AVATAR_EDIT"), &AvatarEventProbe::onEvent,
                                                        this);
    }
    ~AvatarEventProbe()
    {
        MBEventDispatcher::instance()->removeEventListener(QStringLiteral("EVT_AVATAR_EDIT"),
                                                           &AvatarEventProbe::onEvent, this);
    }
    void onEvent(const QString&, const MBAny&) { ++count; }
    // Number of avatar events seen since construction.
    int count = 0;
};

// Wraps data in the reply envelope used for the stored profile: status "1", an empty msg, and the
// object under data, as compact JSON.
QString profileText(const QJsonObject& data)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"status", "1"}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact));
}

// Epoch milliseconds for the given local day at the given hour, noon by default, which keeps the
// instant clear of midnight so the date survives small offsets.
qint64 localMs(int year, int month, int day, int hour = 12)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0)).toMSecsSinceEpoch();
}

// Item texts of a combo box, in list order.
QStringList texts(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

} // namespace

class tst_KLUserInfoDelegate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void regionListFromTheResource();
    void regionListParsing_data();
    void regionListParsing();
    void fillsThePageFromTheProfile();
    void emptyProfileSelectsTheFirstRegionAndTheEpoch();
    void regionMatching_data();
    void regionMatching();
    void choosingAProvinceThenACity();
    void storedRegionIsSentUntilOneIsPicked_data();
    void storedRegionIsSentUntilOneIsPicked();
    void nameChecks_data();
    void nameChecks();
    void ageFromBirthday_data();
    void ageFromBirthday();
    void impossibleDatesCannotBeChosen_data();
    void impossibleDatesCannotBeChosen();
    void versionLabelAndLessonButton_data();
    void versionLabelAndLessonButton();
    void saveBodyReachesDevcloud();
    void invalidReadOnlyNamesDoNotBlockTheSave();
    void twoQuickPressesSendOneRequest();
    void refusedSaveShowsTheMessageAndKeepsTheAvatar();
    void failedSaveKeepsTheNewAvatarForTheNextSave();
    void newAvatarIsStoredAsAWholeHttpsAddress();
    void avatarFromAHostThatIsNotHttpsIsNotUsed();
    void cancelledAvatarDialogEmptiesTheNewName();
    void delegateDeletedWhileTheAvatarDialogRuns();
    void avatarUploadedThroughTheDialogIsSavedOnTheProfile();

private:
    // Builds the delegate on the current page; the unique_ptr lets a test destroy it at a chosen
    // moment.
    std::unique_ptr<KLUserInfoDelegate> makeDelegate();
    // Writes the profile into the current self info; only role 1 keeps the data, every other role
    // gets an empty profile string.
    void setProfile(const QJsonObject& data, int role = 1);
    // The logged-in student's profile with some values replaced.
    static QJsonObject loggedInData(const QJsonObject& changes);
    // Parsed bodies of every recorded request whose path ends in /student/edit.json, in the order
    // the request log returns them.
    QList<QJsonObject> editBodies() const;
    // Presses Save and waits for the resulting message, checking the saving flag on both sides of
    // the request.
    void save(KLUserInfoDelegate& delegate);

    QTemporaryDir m_data;
    // Local server answering login and profile requests; started once in initTestCase and shared
    // by all tests.
    ProfileDevcloud m_devcloud;
    // Recreated in init and destroyed in cleanup, so each test starts from untouched widgets.
    std::unique_ptr<ProfilePage> m_page;
    // Every text the message box hook received, in order; the hook answers true to each one.
    QStringList m_messages;
};

void tst_KLUserInfoDelegate::initTestCase()
{
    QVERIFY(m_data.isValid());
    KLConfig::setAppDataPathOverride(m_data.path() + "/School/Student");
    QString error;
    // Fails the whole run with the server's own error text if it cannot start.
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
    // Captures this, so cleanupTestCase must clear it before the fixture goes away.
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_messages << text;
        return true;
    });
}

void tst_KLUserInfoDelegate::init()
{
    // Logs the seeded student in before each test; loggedInData reads the profile this stores.
    QVERIFY(m_devcloud.loginStudent(kStudent));
    m_page = std::make_unique<ProfilePage>();
    m_messages.clear();
    // Empties the request log so editBodies sees only this test's requests.
    m_devcloud.school().requests().clear();
    // Leaves CoreMode unset unless a test sets it, as versionLabelAndLessonButton does.
    KLConfig::removeIniValue("CoreMode");
}

void tst_KLUserInfoDelegate::cleanup()
{
    // The static hooks outlive the delegate. Clearing them here stops a lambda that captured one
    // test's locals from running in the next test.
    KLUserInfoDelegate::setFileChooser(nullptr);
    KLUserInfoDelegate::setAvatarRunner(nullptr);
    KLUserInfoDelegate::setClock(nullptr);
    // Restores the deploy config that avatarFromAHostThatIsNotHttpsIsNotUsed replaces with an http
    // picture host.
    KLDeployConfig::loadFromJson(m_devcloud.school().clientDeploy());
    // Deleting the page and then flushing deferred deletes destroys anything queued with
    // deleteLater before the next test builds a new page.
    m_page.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_KLUserInfoDelegate::cleanupTestCase()
{
    KLMessageBox::setAnswerHook(nullptr);
    KLConfig::setAppDataPathOverride(QString());
}

std::unique_ptr<KLUserInfoDelegate> tst_KLUserInfoDelegate::makeDelegate()
{
    return std::make_unique<KLUserInfoDelegate>(m_page.get());
}

void tst_KLUserInfoDelegate::setProfile(const QJsonObject& data, int role)
{
    // Starts from the current self info, so the id and avatar of the logged-in student stay as
    // they were.
    KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    self.role = role;
    self.profile = role == 1 ? profileText(data) : QString();
    KLAppConfig::instance()->setSelfInfo(self);
}

QJsonObject tst_KLUserInfoDelegate::loggedInData(const QJsonObject& changes)
{
    // Parses the stored envelope back to its data object. Each key in changes is then overwritten
    // or added, so a save still carries the real student's values for everything else.
    QJsonObject data = QJsonDocument::fromJson(KLAppConfig::instance()->getSelfInfo().profile.toUtf8())
                           .object()
                           .value("data")
                           .toObject();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        data.insert(it.key(), it.value());
    return data;
}

QList<QJsonObject> tst_KLUserInfoDelegate::editBodies() const
{
    QList<QJsonObject> bodies;
    for (const RecordedRequest& request : m_devcloud.school().requests().all()) {
        // Only edit requests are kept; login and other calls recorded by the server are skipped.
        if (request.path.endsWith("/student/edit.json"))
            bodies << QJsonDocument::fromJson(request.body).object();
    }
    return bodies;
}

void tst_KLUserInfoDelegate::save(KLUserInfoDelegate& delegate)
{
    // Counted before the click so the wait below needs a new message, not just any message.
    const int before = m_messages.size();
    m_page->btnSave->click();
    // isSaving must turn true synchronously on the click, before any reply has arrived.
    QVERIFY(delegate.isSaving());
    // The 20 s limit covers the full network round trip to the local server.
    QTRY_VERIFY_WITH_TIMEOUT(m_messages.size() > before, 20000);
    QVERIFY(!delegate.isSaving());
}

void tst_KLUserInfoDelegate::regionListFromTheResource()
{
    const auto delegate = makeDelegate();
    // Read from the resource the delegate loads on construction, not from a file the test
    // supplies.
    const QVector<KLProvicty>& provinces = delegate->regions();
    int cities = 0;
    int areas = 0;
    for (const KLProvicty& province : provinces) {
        cities += province.cities.size();
        for (const KLCity& city : province.cities)
            areas += city.areas.size();
    }
    // The bundled list holds 31 provinces with 342 cities and 2978 areas between them, in file
    // order with 北京市 and code 110000 first.
    QCOMPARE(provinces.size(), 31);
    QCOMPARE(cities, 342);
    QCOMPARE(areas, 2978);
    QCOMPARE(provinces.first().name, QStringLiteral("北京市"));
    QCOMPARE(provinces.first().code, QStringLiteral("110000"));
    QCOMPARE(provinces.first().cities.first().code, QStringLiteral("110100"));
    QCOMPARE(provinces.first().cities.first().areas.first().name, QStringLiteral("东城区"));
    QCOMPARE(provinces.first().cities.first().areas.first().code, QStringLiteral("110101"));
    // Every code is six digits, and a city's or area's code starts with its province's two digits.
    for (const KLProvicty& province : provinces) {
        // Province codes end in 0000, for example 110000; city and area codes share the province's
        // first two digits.
        QVERIFY2(province.code.size() == 6 && province.code.endsWith("0000"), qPrintable(province.code));
        for (const KLCity& city : province.cities) {
            QVERIFY2(city.code.size() == 6 && city.code.startsWith(province.code.left(2)), qPrintable(city.code));
            for (const KLArea& area : city.areas)
                QVERIFY2(area.code.size() == 6 && area.code.startsWith(province.code.left(2)), qPrintable(area.code));
        }
    }
    // A city without county-level areas offers itself as its one area.
    const KLProvicty& guangdong =
        *std::find_if(provinces.begin(), provinces.end(), [](const KLProvicty& p) { return p.code == "440000"; });
    const KLCity& dongguan =
        *std::find_if(guangdong.cities.begin(), guangdong.cities.end(), [](const KLCity& c) { return c.code == "441900"; });
    // 441900 gets exactly one area, carrying the city's own code, so the area combo is never empty
    // for it.
    QCOMPARE(dongguan.areas.size(), 1);
    QCOMPARE(dongguan.areas.first().code, QStringLiteral("441900"));
}

void tst_KLUserInfoDelegate::regionListParsing_data()
{
    QTest::addColumn<QByteArray>("json");
    // flattened writes each province as name/code[cities], each city as name/code(areas) and each
    // area as name/code, with spaces between siblings.
    QTest::addColumn<QString>("flattened");
    // File order is kept: province B stays before A.
    QTest::newRow("two provinces in file order")
        << QByteArray(R"({"provinceList":[{"name":"B","code":"2","cityList":[{"name":"b1","code":"21",
                      "areaList":[{"name":"x","code":"211"},{"name":"y","code":"212"}]}]},
                      {"name":"A","code":"1","cityList":[]}]})")
        << "B/2[b1/21(x/211 y/212)] A/1[]";
    // Missing keys read as empty strings and empty lists rather than dropping the entry, so three
    // empty levels flatten to /[/(/)].
    QTest::newRow("missing keys read as empty") << QByteArray(R"({"provinceList":[{"cityList":[{"areaList":[{}]}]}]})")
                                                << "/[/(/)]";
    // A number where a string belongs reads as empty, not as its digits, so code 110000 becomes an
    // empty code.
    QTest::newRow("numbers where texts belong") << QByteArray(R"({"provinceList":[{"name":7,"code":110000}]})")
                                                << "/[]";
    // Input that is not an object holding provinceList yields no provinces at all.
    QTest::newRow("not a JSON object") << QByteArray("[1,2,3]") << "";
    QTest::newRow("not JSON at all") << QByteArray("provinceList") << "";
    QTest::newRow("no province list") << QByteArray(R"({"provinces":[]})") << "";
}

void tst_KLUserInfoDelegate::regionListParsing()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, flattened);
    QStringList parts;
    for (const KLProvicty& province : KLProvicty::parseList(json)) {
        QStringList cities;
        for (const KLCity& city : province.cities) {
            QStringList areas;
            for (const KLArea& area : city.areas)
                areas << area.name + "/" + area.code;
            cities << city.name + "/" + city.code + "(" + areas.join(' ') + ")";
        }
        parts << province.name + "/" + province.code + "[" + cities.join(' ') + "]";
    }
    QCOMPARE(parts.join(' '), flattened);
}

void tst_KLUserInfoDelegate::fillsThePageFromTheProfile()
{
    setProfile({{"name", "王小明"},
                {"englishName", "Tom"},
                {"school", "实验小学"},
                {"address", "长安街 1 号"},
                {"sex", "female"},
                {"studentLevel", "LV5"},
                {"grade", "三年级"},
                {"birthday", double(localMs(2012, 2, 29))},
                {"provinceCode", "440000"},
                {"cityCode", "440300"},
                {"areaCode", "440305"}});
    // The constructor alone fills every widget from the stored profile; nothing else is called.
    const auto delegate = makeDelegate();
    QCOMPARE(m_page->lineEditChName->text(), QStringLiteral("王小明"));
    QCOMPARE(m_page->lineEditEnName->text(), QStringLiteral("Tom"));
    QCOMPARE(m_page->lineEditSchool->text(), QStringLiteral("实验小学"));
    QCOMPARE(m_page->lineEditAddress->text(), QStringLiteral("长安街 1 号"));
    // "female" contains "male": the female test comes first.
    QVERIFY(m_page->radioWoman->isChecked());
    QVERIFY(!m_page->radioMan->isChecked());
    QCOMPARE(m_page->labelLevel->text(), QStringLiteral("LV5"));
    QCOMPARE(m_page->labelLevel->textFormat(), Qt::PlainText); // a server text
    QCOMPARE(m_page->gradeCombox->currentText(), QStringLiteral("三年级"));
    // The grade list offers seven entries, and the stored grade is one of them.
    QCOMPARE(texts(m_page->gradeCombox).size(), 7);
    // The year list holds 60 years starting at 1957.
    QCOMPARE(m_page->comboBoxYear->count(), 60);
    QCOMPARE(m_page->comboBoxYear->itemText(0), QStringLiteral("1957"));
    QCOMPARE(m_page->comboBoxYear->currentText(), QStringLiteral("2012"));
    QCOMPARE(m_page->comboBoxMonth->currentText(), QStringLiteral("2"));
    QCOMPARE(m_page->comboBoxDay->currentText(), QStringLiteral("29"));
    // February 2012 is a leap month, so the day list has 29 entries and day 29 can stay selected.
    QCOMPARE(m_page->comboBoxDay->count(), 29);
    QCOMPARE(m_page->comboBoxProvince->currentText(), QStringLiteral("广东省"));
    QCOMPARE(m_page->comboBoxCity->currentText(), QStringLiteral("深圳市"));
    QCOMPARE(m_page->comboBoxDistric->currentText(), QStringLiteral("南山区"));
    // Area items carry their code as item data, which is what the save later reads.
    QCOMPARE(m_page->comboBoxDistric->currentData().toString(), QStringLiteral("440305"));
}

void tst_KLUserInfoDelegate::emptyProfileSelectsTheFirstRegionAndTheEpoch()
{
    // An empty profile has no birthday and no region codes.
    setProfile({});
    const auto delegate = makeDelegate();
    QVERIFY(m_page->lineEditChName->text().isEmpty());
    // With no sex stored, neither radio button is checked.
    QVERIFY(!m_page->radioMan->isChecked() && !m_page->radioWoman->isChecked());
    QCOMPARE(m_page->labelLevel->text(), QString());
    const QDate epoch = QDateTime::fromMSecsSinceEpoch(0).date();
    // 1969 or 1970 depending on the zone: both lie in the list.
    QCOMPARE(m_page->comboBoxYear->currentText(), QString::number(epoch.year()));
    QCOMPARE(m_page->comboBoxDay->currentText(), QString::number(epoch.day()));
    // With no region codes, the first province, its first city and that city's first area are
    // selected.
    QCOMPARE(m_page->comboBoxProvince->currentData().toString(), QStringLiteral("110000"));
    QCOMPARE(m_page->comboBoxCity->currentData().toString(), QStringLiteral("110100"));
    QCOMPARE(m_page->comboBoxDistric->currentData().toString(), QStringLiteral("110101"));
}

void tst_KLUserInfoDelegate::regionMatching_data()
{
    QTest::addColumn<QString>("province");
    QTest::addColumn<QString>("city");
    QTest::addColumn<QString>("area");
    // An unknown province falls back to the first province with empty city and area lists. A city
    // outside the province leaves the area list empty. An area outside the city falls back to the
    // city's first area.
    QTest::addColumn<QString>("shown"); // province / city / area codes, "-" for an empty list
    QTest::newRow("all three known") << "120000" << "120100" << "120102" << "120000 120100 120102";
    QTest::newRow("province unknown") << "990000" << "990100" << "990101" << "110000 - -";
    QTest::newRow("city not in the province") << "120000" << "110100" << "110101" << "120000 120100 -";
    QTest::newRow("area not in the city") << "120000" << "120100" << "440305" << "120000 120100 120101";
    // An empty city code takes the province's first city and that city's first area.
    QTest::newRow("city empty takes the first") << "440000" << "" << "" << "440000 440100 440103";
}

void tst_KLUserInfoDelegate::regionMatching()
{
    QFETCH(QString, province);
    QFETCH(QString, city);
    QFETCH(QString, area);
    QFETCH(QString, shown);
    setProfile({{"provinceCode", province}, {"cityCode", city}, {"areaCode", area}});
    const auto delegate = makeDelegate();
    // An empty combo shows as - so the expected string can tell an empty list apart from a
    // selected item.
    auto code = [](const QComboBox* box) { return box->count() == 0 ? QStringLiteral("-") : box->currentData().toString(); };
    QCOMPARE(QStringList({code(m_page->comboBoxProvince), code(m_page->comboBoxCity), code(m_page->comboBoxDistric)})
                 .join(' '),
             shown);
}

void tst_KLUserInfoDelegate::choosingAProvinceThenACity()
{
    // Starts from known Beijing codes so that the changes below are real changes.
    setProfile(loggedInData({{"provinceCode", "110000"}, {"cityCode", "110100"}, {"areaCode", "110105"}}));
    const auto delegate = makeDelegate();
    // Changing the province refills the city list, selecting its first city and that city's first
    // area.
    m_page->comboBoxProvince->setCurrentIndex(m_page->comboBoxProvince->findData("440000"));
    QCOMPARE(m_page->comboBoxCity->currentData().toString(), QStringLiteral("440100"));
    QCOMPARE(m_page->comboBoxDistric->currentData().toString(), QStringLiteral("440103"));
    // Picking a city refills the areas from that city's entry in the region data and selects the
    // first.
    m_page->comboBoxCity->setCurrentIndex(m_page->comboBoxCity->findData("440300"));
    // Combo indexes match regions() indexes, so the picked city can be looked up directly.
    const KLCity shenzhen = delegate->regions().at(m_page->comboBoxProvince->currentIndex()).cities.at(
        m_page->comboBoxCity->currentIndex());
    QCOMPARE(shenzhen.code, QStringLiteral("440300"));
    QCOMPARE(m_page->comboBoxDistric->count(), shenzhen.areas.size());
    QCOMPARE(m_page->comboBoxDistric->currentText(), shenzhen.areas.first().name);
    const QString firstArea = m_page->comboBoxDistric->currentData().toString();

    // The save sends the codes of the items now selected, not the profile's original ones.
    save(*delegate);
    const QJsonObject body = editBodies().last();
    QCOMPARE(body.value("provinceCode").toString(), QStringLiteral("440000"));
    QCOMPARE(body.value("cityCode").toString(), QStringLiteral("440300"));
    QCOMPARE(body.value("areaCode").toString(), firstArea);
}

void tst_KLUserInfoDelegate::storedRegionIsSentUntilOneIsPicked_data()
{
    // Stored codes that the combos cannot show are sent back unchanged until the student picks a
    // province; after a pick the cascade's codes replace them.
    QTest::addColumn<QString>("stored"); // province, city and area codes of the profile
    QTest::addColumn<QString>("picked"); // a province chosen in the list before saving; empty: none
    QTest::addColumn<QString>("sent");
    QTest::newRow("Taiwan, not in the list") << "710000 710100 710101"
                                             << "" << "710000 710100 710101";
    QTest::newRow("Hong Kong, not in the list") << "810000 810100 810101"
                                                << "" << "810000 810100 810101";
    QTest::newRow("city not in the province") << "120000 110100 110101"
                                              << "" << "120000 110100 110101";
    QTest::newRow("area not in the city") << "120000 120100 440305"
                                          << "" << "120000 120100 440305";
    QTest::newRow("all three known") << "120000 120100 120102"
                                     << "" << "120000 120100 120102";
    // The two-space string splits into three empty codes, so an empty region is stored and sent
    // back empty.
    QTest::newRow("none stored") << "  "
                                 << "" << "  ";
    QTest::newRow("Taiwan, then a province picked") << "710000 710100 710101"
                                                    << "440000" << "440000 440100 440103";
}

void tst_KLUserInfoDelegate::storedRegionIsSentUntilOneIsPicked()
{
    QFETCH(QString, stored);
    QFETCH(QString, picked);
    QFETCH(QString, sent);
    // Splits on single spaces, giving the province, city and area codes in that order.
    const QStringList codes = stored.split(' ');
    setProfile(loggedInData({{"provinceCode", codes.at(0)}, {"cityCode", codes.at(1)}, {"areaCode", codes.at(2)}}));
    const auto delegate = makeDelegate();
    if (!picked.isEmpty())
        m_page->comboBoxProvince->setCurrentIndex(m_page->comboBoxProvince->findData(picked));
    // Another field changes; the region is only saved as the student left it.
    m_page->lineEditSchool->setText(QStringLiteral("第二小学"));
    save(*delegate);
    const QJsonObject body = editBodies().last();
    QCOMPARE(QStringList({body.value("provinceCode").toString(), body.value("cityCode").toString(),
                          body.value("areaCode").toString()})
                 .join(' '),
             sent);
}

void tst_KLUserInfoDelegate::nameChecks_data()
{
    QTest::addColumn<QString>("chinese");
    QTest::addColumn<QString>("chineseProblem");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("englishProblem");
    // Each problem column holds the exact message text expected, and an empty string means the
    // name passes.
    const QString wrongChinese = QStringLiteral("请输入正确的中文姓名！");
    const QString tooLong = QStringLiteral("中文姓名超过上限，请重试！");
    const QString wrongEnglish = QStringLiteral("请输入正确的英文姓名！");
    // Eight ideographs is the limit, and an empty English name passes.
    QTest::newRow("eight ideographs, empty English") << "一二三四五六七八" << "" << "" << "";
    // Nine ideographs give the too-long message rather than the wrong-name one.
    QTest::newRow("nine ideographs") << "一二三四五六七八九" << tooLong << "Tom" << "";
    // Latin letters beside ideographs pass the Chinese check, and a space passes the English
    // check.
    QTest::newRow("letters mixed in") << "王Tom" << "" << "Tom Li" << "";
    QTest::newRow("space in the Chinese name") << "王 明" << wrongChinese << "Tom" << "";
    QTest::newRow("digit in the Chinese name") << "王明2" << wrongChinese << "Tom" << "";
    QTest::newRow("empty Chinese name") << "" << wrongChinese << "Tom" << "";
    // U+9FA6 is just past the accepted upper bound of U+9FA5, so it fails.
    QTest::newRow("ideograph past U+9FA5") << QString(QChar(0x9FA6)) << wrongChinese << "Tom" << "";
    QTest::newRow("digit in the English name") << "王明" << "" << "Tom2" << wrongEnglish;
    QTest::newRow("ideograph in the English name") << "王明" << "" << "Tom王" << wrongEnglish;
    // A trailing newline must fail as well as an inner one, in both names.
    QTest::newRow("newline at the end") << "王明\n" << wrongChinese << "Tom\n" << wrongEnglish;
    QTest::newRow("newline inside") << "王\n明" << wrongChinese << "To\nm" << wrongEnglish;
}

void tst_KLUserInfoDelegate::nameChecks()
{
    QFETCH(QString, chinese);
    QFETCH(QString, chineseProblem);
    QFETCH(QString, english);
    QFETCH(QString, englishProblem);
    QCOMPARE(KLUserInfoDelegate::chineseNameProblem(chinese), chineseProblem);
    QCOMPARE(KLUserInfoDelegate::englishNameProblem(english), englishProblem);
}

void tst_KLUserInfoDelegate::ageFromBirthday_data()
{
    QTest::addColumn<QDate>("birthday");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<int>("age");
    // Age counts whole years and goes up on the birthday itself, not the day before.
    QTest::newRow("day before the birthday") << QDate(2015, 3, 12) << QDate(2024, 3, 11) << 8;
    QTest::newRow("on the birthday") << QDate(2015, 3, 12) << QDate(2024, 3, 12) << 9;
    // A 29 February birthday counts as reached only on 1 March in a non-leap year, so 28 February
    // 2013 gives 0 and 1 March 2013 gives 1.
    QTest::newRow("leap day, next year") << QDate(2012, 2, 29) << QDate(2013, 2, 28) << 0;
    QTest::newRow("leap day, year after, March") << QDate(2012, 2, 29) << QDate(2013, 3, 1) << 1;
    QTest::newRow("born today") << QDate(2016, 5, 5) << QDate(2016, 5, 5) << 0;
    // A birthday after today gives 0 rather than a negative age.
    QTest::newRow("birthday in the future") << QDate(2016, 5, 5) << QDate(2010, 1, 1) << 0;
}

void tst_KLUserInfoDelegate::ageFromBirthday()
{
    QFETCH(QDate, birthday);
    QFETCH(QDate, today);
    QFETCH(int, age);
    QCOMPARE(KLUserInfoDelegate::ageOn(birthday, today), age);
}

void tst_KLUserInfoDelegate::impossibleDatesCannotBeChosen_data()
{
    QTest::addColumn<QString>("year");
    QTest::addColumn<QString>("month");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("day");
    // Each row starts from 31 January 2015, moves year and month, and expects the day list length
    // and the day clamped to the month's last day: for February 2015, 31 becomes 28.
    QTest::newRow("31 January to February of a leap year") << "2012" << "2" << 29 << "29";
    QTest::newRow("31 January to February") << "2015" << "2" << 28 << "28";
    QTest::newRow("31 January to April") << "2015" << "4" << 30 << "30";
    QTest::newRow("31 January to December") << "2015" << "12" << 31 << "31";
}

void tst_KLUserInfoDelegate::impossibleDatesCannotBeChosen()
{
    QFETCH(QString, year);
    QFETCH(QString, month);
    QFETCH(int, days);
    QFETCH(QString, day);
    // Keeps the logged-in profile so the save below is accepted, replacing only the birthday.
    setProfile(loggedInData({{"birthday", double(localMs(2015, 1, 31))}}));
    const auto delegate = makeDelegate();
    QCOMPARE(m_page->comboBoxDay->currentText(), QStringLiteral("31"));
    // Year first, then month; the day list is rebuilt after each change.
    m_page->comboBoxYear->setCurrentText(year);
    m_page->comboBoxMonth->setCurrentText(month);
    QCOMPARE(m_page->comboBoxDay->count(), days);
    QCOMPARE(m_page->comboBoxDay->currentText(), day);
    // The leap day survives a change of year only into another leap year.
    if (year == "2012") {
        m_page->comboBoxYear->setCurrentText("2013");
        QCOMPARE(m_page->comboBoxDay->currentText(), QStringLiteral("28"));
    }

    save(*delegate);
    // The sent birthday is epoch milliseconds; read in local time it must be a real date matching
    // the combos.
    const QDateTime sent = QDateTime::fromMSecsSinceEpoch(qint64(editBodies().last().value("birthday").toDouble()));
    QVERIFY(sent.date().isValid());
    QCOMPARE(sent.date().month(), m_page->comboBoxMonth->currentText().toInt());
    QCOMPARE(sent.date().day(), m_page->comboBoxDay->currentText().toInt());
    // The delegate sends the chosen day at 23:00 local time, not midnight.
    QCOMPARE(sent.time(), QTime(23, 0));
}

void tst_KLUserInfoDelegate::versionLabelAndLessonButton_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("coreMode");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("toCourses");
    // Role 0 gets C in the version label while roles 1 and 3 get V. The lesson button switches to
    // the course page in the two rows where CoreMode reads true, in either case, and not when
    // CoreMode is missing.
    QTest::newRow("teacher, CoreMode TRUE") << 0 << "TRUE" << "MacOS C 3.4.3" << true;
    QTest::newRow("student, CoreMode true in lower case") << 1 << "true" << "MacOS V 3.4.3" << true;
    QTest::newRow("staff, CoreMode missing") << 3 << "" << "MacOS V 3.4.3" << false;
}

void tst_KLUserInfoDelegate::versionLabelAndLessonButton()
{
    QFETCH(int, role);
    QFETCH(QString, coreMode);
    QFETCH(QString, version);
    QFETCH(bool, toCourses);
    // Set only when the row gives a value, because init removed any earlier one.
    if (!coreMode.isEmpty())
        KLConfig::setIniValue("CoreMode", coreMode);
    setProfile({}, role);
    const auto delegate = makeDelegate();
    QCOMPARE(m_page->txtVersion->text(), version);
    m_page->btnLesson->click();
    QCOMPARE(m_page->stakedWidget->currentWidget() == m_page->pageCourse, toCourses);
    // When the course page is shown, the lesson button is left checked too.
    if (toCourses)
        QVERIFY(m_page->btnLesson->isChecked());
}

void tst_KLUserInfoDelegate::saveBodyReachesDevcloud()
{
    // A fixed clock of 11 March 2024 makes the age in the body predictable.
    KLUserInfoDelegate::setClock([] { return localMs(2024, 3, 11); });
    setProfile(loggedInData({{"birthday", double(localMs(2015, 3, 12))}}));
    const auto delegate = makeDelegate();
    QCOMPARE(m_page->lineEditChName->text(), QStringLiteral("王小明"));
    // Several fields change at once, so one save proves all of them travel together.
    m_page->lineEditSchool->setText("第二小学");
    m_page->lineEditAddress->setText("人民路 8 号");
    m_page->radioWoman->setChecked(true);
    m_page->gradeCombox->setCurrentText("五年级");
    // Picking 120000 moves city and area to that province's first entries, 120100 and 120101,
    // which the stored checks expect.
    m_page->comboBoxProvince->setCurrentIndex(m_page->comboBoxProvince->findData("120000"));
    save(*delegate);
    QCOMPARE(m_messages.last(), QStringLiteral("个人信息修改成功!"));

    const QJsonObject body = editBodies().last();
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    // The body carries the logged-in student's own id, which the server checks before applying the
    // edit.
    QCOMPARE(body.value("id").toInt(), self.id);
    QCOMPARE(body.value("name").toString(), QStringLiteral("王小明"));
    QCOMPARE(body.value("englishName").toString(), QStringLiteral("Tom"));
    QCOMPARE(body.value("sex").toString(), QStringLiteral("female"));
    // Born 12 March 2015: 8 years on 11 March 2024, not a fixed 10.
    QCOMPARE(body.value("age").toInt(), 8);
    QCOMPARE(body.value("studentLevel").toString(), QStringLiteral("LV2"));
    QCOMPARE(body.value("profilePictureUrl").toString(), self.avatarUrl);
    // The birthday goes out at 23:00 local time on the chosen day.
    QCOMPARE(qint64(body.value("birthday").toDouble()), QDateTime(QDate(2015, 3, 12), QTime(23, 0)).toMSecsSinceEpoch());

    // profileData reads what the server stored, showing the edit was applied and not only sent.
    const QJsonObject stored = m_devcloud.profileData();
    QCOMPARE(stored.value("school").toString(), QStringLiteral("第二小学"));
    QCOMPARE(stored.value("address").toString(), QStringLiteral("人民路 8 号"));
    QCOMPARE(stored.value("sex").toString(), QStringLiteral("female"));
    QCOMPARE(stored.value("grade").toString(), QStringLiteral("五年级"));
    QCOMPARE(stored.value("age").toInt(), 8);
    QCOMPARE(stored.value("provinceCode").toString(), QStringLiteral("120000"));
    QCOMPARE(stored.value("cityCode").toString(), QStringLiteral("120100"));
    QCOMPARE(stored.value("areaCode").toString(), QStringLiteral("120101"));
    // The picture address survives the round trip unchanged.
    QCOMPARE(stored.value("profilePictureUrl").toString(), self.avatarUrl);
}

void tst_KLUserInfoDelegate::invalidReadOnlyNamesDoNotBlockTheSave()
{
    // The stored names fail both name checks.
    setProfile(loggedInData({{"name", "王 小明 2"}, {"englishName", "Tom_"}}));
    const auto delegate = makeDelegate();
    m_page->lineEditSchool->setText("第三小学");
    // The save still succeeds because the body leaves out name and englishName entirely.
    save(*delegate);
    QCOMPARE(m_messages.last(), QStringLiteral("个人信息修改成功!"));
    const QJsonObject body = editBodies().last();
    QVERIFY(!body.contains("name"));
    QVERIFY(!body.contains("englishName"));
    const QJsonObject stored = m_devcloud.profileData();
    QCOMPARE(stored.value("school").toString(), QStringLiteral("第三小学"));
    // The server keeps the account's own name, untouched by the invalid copy in the profile.
    QCOMPARE(stored.value("name").toString(), m_devcloud.user(kStudent).name);
}

void tst_KLUserInfoDelegate::twoQuickPressesSendOneRequest()
{
    const auto delegate = makeDelegate();
    // The second click arrives while the first request is in flight and must be ignored: one
    // message and one edit request.
    m_page->btnSave->click();
    m_page->btnSave->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_messages.size(), 1, 20000);
    QTRY_VERIFY(!delegate->isSaving());
    QCOMPARE(editBodies().size(), 1);
}

void tst_KLUserInfoDelegate::refusedSaveShowsTheMessageAndKeepsTheAvatar()
{
    // A forged id: devcloud lets a student change only their own profile and says so.
    KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    const QString storedAvatar = self.avatarUrl;
    // The self info now carries another student's id, so the edit targets a profile the server
    // will refuse.
    self.id = m_devcloud.user(kOtherStudent).id;
    KLAppConfig::instance()->setSelfInfo(self);
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/tmp/new.png"); });
    // The runner stands in for the avatar dialog and returns a picture name without uploading
    // anything.
    KLUserInfoDelegate::setAvatarRunner([](const QString&) { return QStringLiteral("dorn/tolvane-avatar/x/y.png"); });
    AvatarEventProbe probe;
    const auto delegate = makeDelegate();
    m_page->btnModifyAvatar->click();
    save(*delegate);
    // The server's refusal text is shown, which is neither empty nor the success message.
    QVERIFY(m_messages.last() != QStringLiteral("个人信息修改成功!"));
    QVERIFY(!m_messages.last().isEmpty());
    // A refused save leaves the stored avatar as it was and raises no avatar event.
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().avatarUrl, storedAvatar);
    QCOMPARE(probe.count, 0);
}

void tst_KLUserInfoDelegate::failedSaveKeepsTheNewAvatarForTheNextSave()
{
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/tmp/new.png"); });
    KLUserInfoDelegate::setAvatarRunner([](const QString&) { return QStringLiteral("dorn/tolvane-avatar/1-2/z.png"); });
    const auto delegate = makeDelegate();
    m_page->btnModifyAvatar->click();
    // Kept so the base URL can be restored right after the failing save, before the retry.
    const QString baseUrl = KLHttpApi::getBaseUrl();
    // A port nothing listens on: the request fails at the network.
    KLHttpApi::setBaseUrl("https://127.0.0.1:1/");
    save(*delegate);
    KLHttpApi::setBaseUrl(baseUrl);
    QCOMPARE(m_messages.last(), QStringLiteral("个人信息修改失败!"));
    // The failed save stores nothing, yet the pending name survives. The retry against the real
    // server then stores host plus name.
    QVERIFY(KLAppConfig::instance()->getSelfInfo().avatarUrl != delegate->newAvatarName());
    save(*delegate);
    QCOMPARE(m_messages.last(), QStringLiteral("个人信息修改成功!"));
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().avatarUrl, m_devcloud.pictureHost() + "/dorn/tolvane-avatar/1-2/z.png");
}

void tst_KLUserInfoDelegate::newAvatarIsStoredAsAWholeHttpsAddress()
{
    QString chosenPath;
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/home/kid/me.png"); });
    KLUserInfoDelegate::setAvatarRunner([&chosenPath](const QString& path) {
        chosenPath = path;
        return QStringLiteral("dorn/tolvane-avatar/5-1700/abc.png");
    });
    AvatarEventProbe probe;
    const auto delegate = makeDelegate();
    m_page->btnModifyAvatar->click();
    QCOMPARE(chosenPath, QStringLiteral("/home/kid/me.png"));
    QCOMPARE(delegate->newAvatarName(), QStringLiteral("dorn/tolvane-avatar/5-1700/abc.png"));
    // The runner's relative name is joined to the deploy picture host with a slash, which gives
    // the https address shown at once.
    const QString whole = m_devcloud.pictureHost() + "/dorn/tolvane-avatar/5-1700/abc.png";
    QVERIFY(whole.startsWith("https://"));
    QCOMPARE(m_page->userAvatarWidget->findChild<KLNetworkImagerViewer*>()->getUrl(), whole);
    // Nothing stored before the save.
    QVERIFY(KLAppConfig::instance()->getSelfInfo().avatarUrl != whole);

    save(*delegate);
    QCOMPARE(editBodies().last().value("profilePictureUrl").toString(), whole);
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().avatarUrl, whole);
    // The avatar event fires when a save changes the stored address.
    QCOMPARE(probe.count, 1);
    QCOMPARE(m_devcloud.profileData().value("profilePictureUrl").toString(), whole);
    // A second save of the same picture fires nothing more.
    save(*delegate);
    // Saving the same picture again raises no second event.
    QCOMPARE(probe.count, 1);
}

void tst_KLUserInfoDelegate::avatarFromAHostThatIsNotHttpsIsNotUsed()
{
    QJsonObject deploy = m_devcloud.school().clientDeploy();
    // Same host with the scheme switched to http.
    deploy.insert("upyunPictureHost", QString(m_devcloud.pictureHost()).replace("https://", "http://"));
    KLDeployConfig::loadFromJson(deploy);
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/tmp/me.png"); });
    KLUserInfoDelegate::setAvatarRunner([](const QString&) { return QStringLiteral("dorn/a/b.png"); });
    const auto delegate = makeDelegate();
    const QString stored = KLAppConfig::instance()->getSelfInfo().avatarUrl;
    m_page->btnModifyAvatar->click();
    save(*delegate);
    // Under an http picture host the chosen picture is not used: the body and the store keep the
    // previously stored address.
    QCOMPARE(editBodies().last().value("profilePictureUrl").toString(), stored);
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().avatarUrl, stored);
}

void tst_KLUserInfoDelegate::cancelledAvatarDialogEmptiesTheNewName()
{
    QString result = QStringLiteral("dorn/tolvane-avatar/5-1/first.png");
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/tmp/me.png"); });
    // result is captured by reference, so clearing it changes what the next dialog run returns.
    KLUserInfoDelegate::setAvatarRunner([&result](const QString&) { return result; });
    int dialogs = 0;
    const auto delegate = makeDelegate();
    m_page->btnModifyAvatar->click();
    const QString shown = m_page->userAvatarWidget->findChild<KLNetworkImagerViewer*>()->getUrl();
    // An empty result stands for a cancelled dialog.
    result.clear();
    m_page->btnModifyAvatar->click();
    // Cancelling clears the pending name but leaves the picture already shown as it was.
    QVERIFY(delegate->newAvatarName().isEmpty());
    QCOMPARE(m_page->userAvatarWidget->findChild<KLNetworkImagerViewer*>()->getUrl(), shown);
    // No file chosen: the dialog does not even open.
    KLUserInfoDelegate::setFileChooser([] { return QString(); });
    KLUserInfoDelegate::setAvatarRunner([&dialogs](const QString&) {
        ++dialogs;
        return QString();
    });
    m_page->btnModifyAvatar->click();
    // With no file chosen, the runner is never called.
    QCOMPARE(dialogs, 0);

    const QString stored = KLAppConfig::instance()->getSelfInfo().avatarUrl;
    save(*delegate);
    // With the pending name cleared, the save sends the stored address.
    QCOMPARE(editBodies().last().value("profilePictureUrl").toString(), stored);
}

void tst_KLUserInfoDelegate::delegateDeletedWhileTheAvatarDialogRuns()
{
    auto delegate = makeDelegate();
    KLUserInfoDelegate::setFileChooser([] { return QStringLiteral("/tmp/me.png"); });
    // The main window goes while the dialog's modal loop runs.
    KLUserInfoDelegate::setAvatarRunner([&delegate](const QString&) {
        delegate.reset();
        return QStringLiteral("dorn/a/b.png");
    });
    m_page->btnModifyAvatar->click();
    // The test passes if the click returns and the pointer is empty.
    QVERIFY(!delegate);
}

void tst_KLUserInfoDelegate::avatarUploadedThroughTheDialogIsSavedOnTheProfile()
{
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    const QString path = m_data.filePath("avatar.png");
    QVERIFY(picture.save(path, "PNG"));
    // No avatar runner is set here, so the click runs the real avatar dialog on a real picture
    // file.
    KLUserInfoDelegate::setFileChooser([path] { return path; });
    // Save is pressed once the dialog's modal loop runs; the upload closes it.
    bool pressed = false;
    // A zero timer fires only once an event loop runs, which is the dialog's modal loop. From
    // there it finds the dialog as the active modal widget and clicks its Save button.
    QTimer::singleShot(0, [&pressed] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (auto* save = dialog ? dialog->findChild<QPushButton*>("btnSave") : nullptr) {
            save->click();
            pressed = true;
        }
    });
    AvatarEventProbe probe;
    const auto delegate = makeDelegate();
    m_page->btnModifyAvatar->click();
    // pressed shows that the real dialog ran and that its Save button was reached.
    QVERIFY(pressed);
    // The upload yields a relative name under dorn/tolvane-avatar/, which the save then joins to
    // the picture host.
    QVERIFY2(delegate->newAvatarName().startsWith("dorn/tolvane-avatar/"), qPrintable(delegate->newAvatarName()));
    const QString whole = m_devcloud.pictureHost() + "/" + delegate->newAvatarName();
    save(*delegate);
    QCOMPARE(m_messages.last(), QStringLiteral("个人信息修改成功!"));
    QCOMPARE(probe.count, 1);
    QCOMPARE(KLAppConfig::instance()->getSelfInfo().avatarUrl, whole);
    QCOMPARE(m_devcloud.profileData().value("profilePictureUrl").toString(), whole);
    // Stored relative to devcloud's own origin, so the address follows a new port.
    QVERIFY(m_devcloud.user(kStudent).avatar.startsWith("local:upyun-files/"));
}

// Q_OBJECT is declared in this .cpp file, which is why its generated moc output is included right
// after.
TOLVANE_SHELL_TEST_MAIN(tst_KLUserInfoDelegate)
#include "tst_kluserinfodelegate.moc"
