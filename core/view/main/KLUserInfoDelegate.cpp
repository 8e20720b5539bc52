/*
 * Drives the student profile page. On construction it parses the region list from a resource,
 * fills the year, month, day and grade lists, copies the logged-in student's stored profile JSON
 * into the form and selects the matching province, city and area. The region lists cascade: a
 * change in a higher list clears the lower codes and refills the lists below from m_provinces, and
 * any change sets m_regionPicked so a save sends list codes instead of the stored ones. A save
 * builds one JSON body from the widgets and sends it through KLHttpApi, one request at a time. On
 * a status of "1" it writes a changed avatar address into the stored self info and dispatches an
 * event. The file chooser, the avatar dialog and the clock each go through a static function slot
 * that tests may replace.
 */
#include "KLUserInfoDelegate.h"

#include "KLModifyAvatarWidget.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLMessageBox.h"
#include "KLNetworkImagerViewer.h"
#include "MBEventDispatcher.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QUrl>
#include <QtDebug>

namespace {

// Appended after the platform and the mode letter in the version label, giving for example "MacOS
// V 3.4.3".
const QString kVersion = QStringLiteral("3.4.3");
// The year list runs from kFirstYear to kLastYear inclusive, 60 entries; a birthday year outside
// it leaves the year list on its last entry.
const int kFirstYear = 1957;
const int kLastYear = 2016;

// A function-local static, built on first use and shared by every delegate; an empty std::function
// means the default behaviour is used.
KLUserInfoDelegate::FileChooser& fileChooser()
{
    static KLUserInfoDelegate::FileChooser chooser;
    return chooser;
}

KLUserInfoDelegate::AvatarRunner& avatarRunner()
{
    static KLUserInfoDelegate::AvatarRunner runner;
    return runner;
}

KLUserInfoDelegate::Clock& testClock()
{
    static KLUserInfoDelegate::Clock clock;
    return clock;
}

// Returns the injected chooser's result when one is set, otherwise the path from the native open
// dialog, filtered to jpg, jpeg, bmp and png; an empty string means nothing was picked.
QString chooseFile()
{
    if (fileChooser())
        return fileChooser()();
    return QFileDialog::getOpenFileName(nullptr, QObject::tr("Open "), QStringLiteral("./"),
                                        QObject::tr("File( *.jpg *.jpeg *.bmp *.png)"));
}

// Without a runner, shows the modal avatar editor on the picked path; onModifyAvatar treats the
// returned text as the remote name to join to the picture host.
QString runAvatarDialog(const QString& path)
{
    if (avatarRunner())
        return avatarRunner()(path);
    KLModifyAvatarWidget dialog(nullptr);
    dialog.setAvatarPath(path);
    dialog.exec();
    return dialog.getRemoteUrl();
}

// Milliseconds since the epoch from the test clock when one is set, else from the system clock;
// saveBody reads it to compute the age.
qint64 nowMs()
{
    return testClock() ? testClock()() : QDateTime::currentMSecsSinceEpoch();
}

// The item of a list whose text is exactly text; the list is left as it is when there is none.
void selectText(QComboBox* box, const QString& text)
{
    const int index = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A result of -1 means no such item; passing it to setCurrentIndex would blank the list.
    if (index >= 0)
        box->setCurrentIndex(index);
}

QString currentCode(const QComboBox* box)
{
    // Empty when nothing is chosen, for example between clear() and the next refill.
    return box->currentIndex() < 0 ? QString() : box->currentData().toString();
}

void showMessage(const QString& text)
{
    KLMessageBox::info(text);
}

// Adds one item per entry to box. The entries are a copy: the slots that adding runs may refill the
// lists. The item to choose is the entry whose code is code, the first one when code is empty (code then
// becomes its code); returns its index, 0 when none matches.
template <class Entry>
int addCodedItems(QComboBox* box, const QVector<Entry> entries, QString& code)
{
    int current = 0;
    for (int i = 0; i < entries.size(); ++i) {
        // With an empty code and entries coded "11" and "12", code becomes "11" and current stays
        // 0.
        if (code.isEmpty())
            code = entries.at(i).code;
        if (entries.at(i).code == code)
            current = i;
        box->addItem(entries.at(i).name, entries.at(i).code);
    }
    return current;
}

} // namespace

// The avatar viewer is a child of userAvatarWidget and is sized to it once. It shows the bundled
// default picture until the stored avatar URL loads.
KLUserInfoDelegate::KLUserInfoDelegate(const Widgets& widgets) : m_ui(widgets)
{
    const KLAppUserInfo& self = KLAppConfig::instance()->getSelfInfo();
    m_avatar = new KLNetworkImagerViewer(m_ui.userAvatarWidget);
    m_avatar->resize(m_ui.userAvatarWidget->size());
    m_avatar->setDefaultUrl(QStringLiteral(":image/main/img_head.png"));
    m_avatar->setNetworkUrl(self.avatarUrl);

    // The region list must be parsed before setupUserInfo fills the region lists, and the year and
    // month lists must exist before their change signals are connected.
    initCity();
    initUserCtrView();
    // The day list follows the month so that no impossible date can be chosen; connected before the
    // profile is read so the birthday's month sets its days first.
    connect(m_ui.comboBoxYear, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KLUserInfoDelegate::refreshDays);
    connect(m_ui.comboBoxMonth, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &KLUserInfoDelegate::refreshDays);
    // The region slots are connected only after this, so filling the lists here leaves
    // m_regionPicked false.
    setupUserInfo();

    if (m_ui.btnLesson)
        connect(m_ui.btnLesson, &QAbstractButton::clicked, this, &KLUserInfoDelegate::onShowLessonList);
    connect(m_ui.btnSave, &QPushButton::clicked, this, &KLUserInfoDelegate::onModifyUserInfo);
    connect(m_ui.btnModifyAvatar, &QPushButton::clicked, this, &KLUserInfoDelegate::onModifyAvatar);
    connect(m_ui.comboBoxProvince, &QComboBox::currentTextChanged, this, &KLUserInfoDelegate::onProvComboxChanged);
    connect(m_ui.comboBoxCity, &QComboBox::currentTextChanged, this, &KLUserInfoDelegate::onCityComboxChanged);
    connect(m_ui.comboBoxDistric, &QComboBox::currentTextChanged, this, &KLUserInfoDelegate::onAreaComboxChanged);
}

KLUserInfoDelegate::~KLUserInfoDelegate() = default;

// "张三" passes, and so does "Tom", because the pattern admits Latin letters. An empty name fails
// the pattern, since + needs at least one character. A nine-character name passes the pattern but
// fails the length check.
QString KLUserInfoDelegate::chineseNameProblem(const QString& name)
{
    // Anchored at the very end: "$" alone would also accept a name followed by a newline.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[\u4e00-\u9fa5A-Za-z]+")));
    if (!pattern.match(name).hasMatch())
        return QStringLiteral("请输入正确的中文姓名！");
    // size() counts UTF-16 units; every character the pattern admits is a single unit, so this is
    // a count of characters.
    if (name.size() > 8)
        return QStringLiteral("中文姓名超过上限，请重试！");
    return QString();
}

QString KLUserInfoDelegate::englishNameProblem(const QString& name)
{
    // The star admits an empty name, so a blank English name is still sent, as an empty string.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z ]*")));
    return pattern.match(name).hasMatch() ? QString() : QStringLiteral("请输入正确的英文姓名！");
}

int KLUserInfoDelegate::ageOn(const QDate& birthday, const QDate& today)
{
    if (!birthday.isValid() || !today.isValid() || birthday >= today)
        return 0;
    // Born 2010-05-20 and today 2016-05-19: 6 years, minus one because the birthday has not yet
    // come, gives 5. On 2016-05-20 the result is 6.
    int years = today.year() - birthday.year();
    if (today.month() < birthday.month() || (today.month() == birthday.month() && today.day() < birthday.day()))
        --years;
    return years;
}

QString KLUserInfoDelegate::avatarAddress(const QString& pictureHost, const QString& remoteName)
{
    // StrictMode makes a malformed host string invalid instead of being repaired.
    const QUrl host(pictureHost, QUrl::StrictMode);
    if (remoteName.isEmpty() || !host.isValid() || host.scheme() != QLatin1String("https") || host.host().isEmpty())
        return QString();
    QString base = pictureHost;
    // Trailing slashes on the host and leading slashes on the name are trimmed, so the two always
    // join with exactly one slash.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString name = remoteName;
    while (name.startsWith(QLatin1Char('/')))
        name.remove(0, 1);
    return base + QLatin1Char('/') + name;
}

void KLUserInfoDelegate::setFileChooser(FileChooser chooser)
{
    // Moving an empty function in restores the native dialog in chooseFile.
    fileChooser() = std::move(chooser);
}

void KLUserInfoDelegate::setAvatarRunner(AvatarRunner runner)
{
    avatarRunner() = std::move(runner);
}

void KLUserInfoDelegate::setClock(Clock clock)
{
    testClock() = std::move(clock);
}

void KLUserInfoDelegate::initCity()
{
    // When the resource cannot be opened, m_provinces stays empty and all three region lists stay
    // blank.
    QFile file(QStringLiteral(":/city.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "json.txt is lost";
        return;
    }
    QByteArray bytes = file.readAll();
    // Everything from the first NUL byte on is dropped before either the text copy or the parser
    // sees it.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    m_cityText = QString::fromUtf8(bytes);
    m_provinces = KLProvicty::parseList(bytes);
}

void KLUserInfoDelegate::initUserCtrView()
{
    if (m_ui.txtVersion) {
        // The label shows "C" when the ini value CoreMode is exactly "TRUE", and "V" otherwise.
        const bool coreMode = KLConfig::getIniValue(QStringLiteral("CoreMode")).toString() == QLatin1String("TRUE");
        m_ui.txtVersion->setText(
            QStringLiteral("MacOS %1 %2").arg(coreMode ? QStringLiteral("C") : QStringLiteral("V"), kVersion));
    }
    for (int year = kFirstYear; year <= kLastYear; ++year)
        m_ui.comboBoxYear->addItem(QString::number(year));
    // The year change signal is not yet connected here. The month list's first addItem selects
    // "1", so the refreshDays call below fills 31 days for January of the last year.
    m_ui.comboBoxYear->setCurrentIndex(m_ui.comboBoxYear->count() - 1);
    for (int month = 1; month <= 12; ++month)
        m_ui.comboBoxMonth->addItem(QString::number(month));
    refreshDays();
    m_ui.gradeCombox->addItems({QStringLiteral("幼儿园"), QStringLiteral("一年级"), QStringLiteral("二年级"),
                                QStringLiteral("三年级"), QStringLiteral("四年级"), QStringLiteral("五年级"),
                                QStringLiteral("六年级")});
}

void KLUserInfoDelegate::refreshDays()
{
    // An unparsable year or month gives an invalid date, and the list then offers 31 days.
    const QDate first(m_ui.comboBoxYear->currentText().toInt(), m_ui.comboBoxMonth->currentText().toInt(), 1);
    const int days = first.isValid() ? first.daysInMonth() : 31;
    // The chosen day is read before the list is cleared; with nothing chosen it counts as day 1.
    const int chosen = m_ui.comboBoxDay->currentIndex() < 0 ? 1 : m_ui.comboBoxDay->currentText().toInt();
    // The same count means the same days 1..n, so the list and its selection are kept as they are.
    if (m_ui.comboBoxDay->count() == days)
        return;
    // Blocking signals keeps clear() and the refill from reporting index changes of the day list.
    const QSignalBlocker blocker(m_ui.comboBoxDay);
    m_ui.comboBoxDay->clear();
    for (int day = 1; day <= days; ++day)
        m_ui.comboBoxDay->addItem(QString::number(day));
    // Day 31 chosen and the month switched to February 2016 (29 days): qBound gives 29, which is
    // index 28.
    m_ui.comboBoxDay->setCurrentIndex(qBound(1, chosen, days) - 1);
}

void KLUserInfoDelegate::setupUserInfo()
{
    // An unparsable profile or a missing "data" object gives an empty object. Every text field
    // then reads as empty, and the birthday as 0 ms.
    const QJsonObject data = QJsonDocument::fromJson(KLAppConfig::instance()->getSelfInfo().profile.toUtf8())
                                 .object()
                                 .value(QLatin1String("data"))
                                 .toObject();
    auto text = [&data](const char* key) { return data.value(QLatin1String(key)).toString(); };

    m_ui.lineEditChName->setText(text("name"));
    m_ui.lineEditEnName->setText(text("englishName"));
    m_ui.lineEditSchool->setText(text("school"));
    m_ui.lineEditAddress->setText(text("address"));
    const QString sex = text("sex");
    // "female" is tested first because it also contains "male". A value matching neither leaves
    // both radios as they were.
    if (sex.contains(QLatin1String("female")))
        m_ui.radioWoman->setChecked(true);
    else if (sex.contains(QLatin1String("male")))
        m_ui.radioMan->setChecked(true);
    // A server text: never read as markup.
    m_ui.labelLevel->setTextFormat(Qt::PlainText);
    m_ui.labelLevel->setText(text("studentLevel"));
    selectText(m_ui.gradeCombox, text("grade"));

    // The birthday is a JSON number of milliseconds converted in local time, so the day shown
    // depends on the machine's time zone.
    const qint64 birthdayMs = static_cast<qint64>(data.value(QLatin1String("birthday")).toDouble());
    const QDate birthday = QDateTime::fromMSecsSinceEpoch(birthdayMs).date();
    // Year, then month, then day: each of the first two changes runs refreshDays, so the day list
    // has the right length before the day is selected.
    selectText(m_ui.comboBoxYear, QString::number(birthday.year()));
    selectText(m_ui.comboBoxMonth, QString::number(birthday.month()));
    selectText(m_ui.comboBoxDay, QString::number(birthday.day()));

    m_provinceCode = text("provinceCode");
    m_cityCode = text("cityCode");
    m_areaCode = text("areaCode");
    // The stored copies stay fixed, while the working codes change as the lists are filled and
    // picked.
    m_storedProvinceCode = m_provinceCode;
    m_storedCityCode = m_cityCode;
    m_storedAreaCode = m_areaCode;
    // Province, then city, then area: each filler resolves its parent through the working codes,
    // which the previous filler may have changed from empty to its first entry's code.
    setProvityCombox();
    setCityCombox();
    setAreaCombox();
}

const KLProvicty* KLUserInfoDelegate::matchingProvince() const
{
    // An empty working code means the first province; a code not in the list means none, and the
    // city and area lists then stay empty.
    if (m_provinces.isEmpty())
        return nullptr;
    if (m_provinceCode.isEmpty())
        return &m_provinces.first();
    for (const KLProvicty& province : m_provinces) {
        if (province.code == m_provinceCode)
            return &province;
    }
    return nullptr;
}

const KLCity* KLUserInfoDelegate::matchingCity() const
{
    const KLProvicty* province = matchingProvince();
    if (!province || province->cities.isEmpty())
        return nullptr;
    if (m_cityCode.isEmpty())
        return &province->cities.first();
    for (const KLCity& city : province->cities) {
        if (city.code == m_cityCode)
            return &city;
    }
    return nullptr;
}

void KLUserInfoDelegate::setProvityCombox()
{
    m_ui.comboBoxProvince->clear();
    // An unknown stored code matches no province, so index 0 is shown while m_provinceCode keeps
    // the unknown code. The city and area lists then stay empty, and the stored codes are what a
    // save sends.
    const int current = addCodedItems(m_ui.comboBoxProvince, m_provinces, m_provinceCode);
    // An index of -1 leaves the list blank when the region file gave no provinces.
    m_ui.comboBoxProvince->setCurrentIndex(m_provinces.isEmpty() ? -1 : current);
}

void KLUserInfoDelegate::setCityCombox()
{
    m_ui.comboBoxCity->clear();
    const KLProvicty* province = matchingProvince();
    if (!province)
        return;
    const QVector<KLCity> cities = province->cities;
    const int current = addCodedItems(m_ui.comboBoxCity, cities, m_cityCode);
    // An empty city list keeps index -1 rather than selecting an item that does not exist.
    if (!cities.isEmpty())
        m_ui.comboBoxCity->setCurrentIndex(current);
}

void KLUserInfoDelegate::setAreaCombox()
{
    m_ui.comboBoxDistric->clear();
    const KLCity* city = matchingCity();
    if (!city)
        return;
    const QVector<KLArea> areas = city->areas;
    const int current = addCodedItems(m_ui.comboBoxDistric, areas, m_areaCode);
    if (!areas.isEmpty())
        m_ui.comboBoxDistric->setCurrentIndex(current);
}

// The lists are filled before these are connected: each call comes from the student's pick (or the refill
// that a pick above it causes).
void KLUserInfoDelegate::onProvComboxChanged(const QString&)
{
    m_regionPicked = true;
    m_provinceCode = currentCode(m_ui.comboBoxProvince);
    // The lower codes are cleared so the refills below fall back to the first city and its first
    // area.
    m_cityCode.clear();
    m_areaCode.clear();
    // The city list's clear and its first addItem may run onCityComboxChanged, which refills the
    // area list itself. The call below refills it once more from the final city code.
    setCityCombox();
    setAreaCombox();
}

void KLUserInfoDelegate::onCityComboxChanged(const QString&)
{
    m_regionPicked = true;
    m_cityCode = currentCode(m_ui.comboBoxCity);
    m_areaCode.clear();
    setAreaCombox();
}

void KLUserInfoDelegate::onAreaComboxChanged(const QString&)
{
    // This only records the pick; the area code is read from the list at save time.
    m_regionPicked = true;
}

void KLUserInfoDelegate::onShowLessonList()
{
    // Role 3 leaves the page as it is.
    if (KLAppConfig::instance()->getSelfInfo().role == 3)
        return;
    // Both main-window widgets must be present; a page shown alone has neither.
    if (m_ui.stakedWidget && m_ui.pageCourse)
        m_ui.stakedWidget->setCurrentWidget(m_ui.pageCourse);
    if (m_ui.btnLesson)
        m_ui.btnLesson->setChecked(true);
}

QJsonObject KLUserInfoDelegate::saveBody() const
{
    const KLAppUserInfo& self = KLAppConfig::instance()->getSelfInfo();
    const QDate birthday(m_ui.comboBoxYear->currentText().toInt(), m_ui.comboBoxMonth->currentText().toInt(),
                         m_ui.comboBoxDay->currentText().toInt());
    // The birthday is sent as 23:00 local time on the chosen day.
    const QDateTime birthdayTime(birthday, QTime(23, 0));
    // The age is measured against the date from nowMs, so a test clock fixes it.
    const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs()).date();

    QJsonObject body{{QStringLiteral("id"), self.id},
                     {QStringLiteral("sex"), m_ui.radioMan->isChecked() ? QStringLiteral("male") : QStringLiteral("female")},
                     {QStringLiteral("age"), ageOn(birthday, today)},
                     {QStringLiteral("school"), m_ui.lineEditSchool->text()},
                     {QStringLiteral("studentLevel"), m_ui.labelLevel->text()},
                     {QStringLiteral("profilePictureUrl"), m_newAvatarUrl.isEmpty() ? self.avatarUrl : m_newAvatarUrl},
                     {QStringLiteral("birthday"), static_cast<double>(birthdayTime.toMSecsSinceEpoch())},
                     {QStringLiteral("address"), m_ui.lineEditAddress->text()},
                     {QStringLiteral("grade"), m_ui.gradeCombox->currentText()},
                     {QStringLiteral("provinceCode"),
                      m_regionPicked ? currentCode(m_ui.comboBoxProvince) : m_storedProvinceCode},
                     {QStringLiteral("cityCode"), m_regionPicked ? currentCode(m_ui.comboBoxCity) : m_storedCityCode},
                     {QStringLiteral("areaCode"),
                      m_regionPicked ? currentCode(m_ui.comboBoxDistric) : m_storedAreaCode}};
    // The name fields are read-only here: a stored name that fails the checks is left out of the save
    // (the school keeps what it has) instead of blocking every other field.
    const QString chineseName = m_ui.lineEditChName->text();
    const QString chineseProblem = chineseNameProblem(chineseName);
    if (chineseProblem.isEmpty())
        body.insert(QStringLiteral("name"), chineseName);
    else
        qWarning() << "profile save leaves the Chinese name out:" << chineseProblem;
    const QString englishName = m_ui.lineEditEnName->text();
    const QString englishProblem = englishNameProblem(englishName);
    if (englishProblem.isEmpty())
        body.insert(QStringLiteral("englishName"), englishName);
    else
        qWarning() << "profile save leaves the English name out:" << englishProblem;
    return body;
}

void KLUserInfoDelegate::onModifyUserInfo()
{
    // A save still in flight blocks a second one. Because m_saveRequest is a QPointer, it also
    // becomes null if the request object is destroyed without calling back.
    if (m_saveRequest)
        return;
    const QJsonObject body = saveBody();
    // Kept so the success handler stores the address this body sent, even if the avatar changes
    // while the request runs.
    m_pendingAvatarUrl = body.value(QLatin1String("profilePictureUrl")).toString();
    KLHttpRequest* request = KLHttpApi::editStudentInfo(body);
    m_saveRequest = request;
    connect(request, &KLHttpRequest::onSuccess, this, &KLUserInfoDelegate::onModifyUserInfoSuccess);
    connect(request, &KLHttpRequest::onFail, this, &KLUserInfoDelegate::onModifyUserInfoFail);
}

void KLUserInfoDelegate::onModifyAvatar()
{
    // Cancelling the file dialog ends here and keeps any avatar picked earlier.
    const QString path = chooseFile();
    if (path.isEmpty())
        return;
    // The main window may go while the dialog's modal loop runs.
    const QPointer<KLUserInfoDelegate> self(this);
    const QString remoteName = runAvatarDialog(path);
    if (!self)
        return;
    // Overwritten even when the dialog returns empty, which also empties m_newAvatarUrl, so a
    // later save sends the stored avatar again.
    m_newAvatarName = remoteName;
    m_newAvatarUrl = avatarAddress(KLDeployConfig::current().upyunPictureHost(), remoteName);
    if (!remoteName.isEmpty() && m_newAvatarUrl.isEmpty())
        qWarning() << "the picture host is not an https address: the uploaded avatar is not used";
    // The viewer keeps the current picture when no usable address came back.
    if (!m_newAvatarUrl.isEmpty())
        m_avatar->setNetworkUrl(m_newAvatarUrl);
}

void KLUserInfoDelegate::onModifyUserInfoSuccess(const QString& reply)
{
    // Cleared first, so a new save can start even when this reply is a refusal.
    m_saveRequest = nullptr;
    const QJsonObject envelope = QJsonDocument::fromJson(reply.toUtf8()).object();
    const QJsonValue status = envelope.value(QLatin1String("status"));
    // Only the JSON string "1" counts as success; a numeric 1 or a missing status is handled as a
    // refusal.
    if (!status.isString() || status.toString() != QLatin1String("1")) {
        // Refused: nothing of the stored record changes, and the school says why.
        showMessage(envelope.value(QLatin1String("msg")).toString());
        return;
    }
    const KLAppUserInfo& stored = KLAppConfig::instance()->getSelfInfo();
    // The stored self info changes, and the event is dispatched, only when the address this save
    // sent differs from the stored one.
    if (!m_pendingAvatarUrl.isEmpty() && m_pendingAvatarUrl != stored.avatarUrl) {
        KLAppUserInfo changed = stored;
        changed.avatarUrl = m_pendingAvatarUrl;
        KLAppConfig::instance()->setSelfInfo(changed);
        // A listener of EVT_AVATAR_EDIT may destroy this delegate; the guard returns before the
        // delegate is used again.
        const QPointer<KLUserInfoDelegate> self(this);
        MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_AVATAR_EDIT"), MBAny(nullptr));
        if (!self)
            return;
    }
    showMessage(QStringLiteral("个人信息修改成功!"));
}

void KLUserInfoDelegate::onModifyUserInfoFail(int, int, const QString&)
{
    // Every failure ends the request the same way; its type, code and message are not shown.
    m_saveRequest = nullptr;
    showMessage(QStringLiteral("个人信息修改失败!"));
}
