#pragma once

#include "KLHttpRequest.h"
#include "KLProvicty.h"

#include <QDate>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>

class KLNetworkImagerViewer;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QWidget;

// The controller of the student's profile page: fills the page from the logged-in student's profile
// (KLAppUserInfo::profile), offers the birthday, grade and province / city / area lists (the last from the
// region list ":/city.txt"), lets the student replace the avatar (KLModifyAvatarWidget) and saves the
// profile with "student/edit.json". It also writes the navigation bar's version label and returns to the
// lesson page from the lesson button.
//
// The widgets belong to the page's form, which outlives this object; none is owned here except the
// avatar picture, a child of the avatar widget. Main thread only.
class KLUserInfoDelegate : public QObject
{
    Q_OBJECT
public:
    // The page's widgets. txtVersion, btnLesson, stakedWidget and pageCourse belong to the main window and
    // may be null (a page shown alone).
    struct Widgets
    {
        QLineEdit* lineEditChName = nullptr;
        QLineEdit* lineEditEnName = nullptr;
        QLineEdit* lineEditAddress = nullptr;
        QLineEdit* lineEditSchool = nullptr;
        QComboBox* comboBoxYear = nullptr;
        QComboBox* comboBoxMonth = nullptr;
        QComboBox* comboBoxDay = nullptr;
        QComboBox* gradeCombox = nullptr;
        QComboBox* comboBoxProvince = nullptr;
        QComboBox* comboBoxCity = nullptr;
        QComboBox* comboBoxDistric = nullptr;
        QRadioButton* radioMan = nullptr;
        QRadioButton* radioWoman = nullptr;
        QLabel* labelLevel = nullptr;
        QWidget* userAvatarWidget = nullptr;
        QPushButton* btnModifyAvatar = nullptr;
        QPushButton* btnSave = nullptr;
        QLabel* txtVersion = nullptr;
        QAbstractButton* btnLesson = nullptr;
        QStackedWidget* stakedWidget = nullptr;
        QWidget* pageCourse = nullptr;

        // The widgets of a generated form holding the page (the main window's form).
        template <typename Form> static Widgets fromForm(Form* ui)
        {
            Widgets w;
            w.lineEditChName = ui->lineEditChName;
            w.lineEditEnName = ui->lineEditEnName;
            w.lineEditAddress = ui->lineEditAddress;
            w.lineEditSchool = ui->lineEditSchool;
            w.comboBoxYear = ui->comboBoxYear;
            w.comboBoxMonth = ui->comboBoxMonth;
            w.comboBoxDay = ui->comboBoxDay;
            w.gradeCombox = ui->gradeCombox;
            w.comboBoxProvince = ui->comboBoxProvince;
            w.comboBoxCity = ui->comboBoxCity;
            w.comboBoxDistric = ui->comboBoxDistric;
            w.radioMan = ui->radioMan;
            w.radioWoman = ui->radioWoman;
            w.labelLevel = ui->labelLevel;
            w.userAvatarWidget = ui->userAvatarWidget;
            w.btnModifyAvatar = ui->btnModifyAvatar;
            w.btnSave = ui->btnSave;
            w.txtVersion = ui->txtVersion;
            w.btnLesson = ui->btnLesson;
            w.stakedWidget = ui->stakedWidget;
            w.pageCourse = ui->pageCourse;
            return w;
        }
    };

    explicit KLUserInfoDelegate(const Widgets& widgets);
    template <typename Form> explicit KLUserInfoDelegate(Form* ui) : KLUserInfoDelegate(Widgets::fromForm(ui))
    {
    }
    ~KLUserInfoDelegate() override;

    const QVector<KLProvicty>& regions() const { return m_provinces; }
    // The remote name of the last avatar dialog; empty when it ended without an upload.
    QString newAvatarName() const { return m_newAvatarName; }
    bool isSaving() const { return m_saveRequest != nullptr; }

    // Checks of the two read-only name fields: the message of the first failed rule, empty when it passes.
    static QString chineseNameProblem(const QString& name);
    static QString englishNameProblem(const QString& name);
    // Full years from birthday to today; 0 when the birthday is not before today.
    static int ageOn(const QDate& birthday, const QDate& today);
    // The whole address of an uploaded picture: the picture host, "/", the remote name. Empty unless the
    // host is an https address with a host name and the name is not empty.
    static QString avatarAddress(const QString& pictureHost, const QString& remoteName);

    // Test seams. The file chooser returns the picture picked (empty: none); the avatar runner runs the
    // avatar dialog on a path and returns its remote name; the clock gives milliseconds since the epoch
    // (for the age). Null restores the default.
    using FileChooser = std::function<QString()>;
    using AvatarRunner = std::function<QString(const QString& path)>;
    using Clock = std::function<qint64()>;
    static void setFileChooser(FileChooser chooser);
    static void setAvatarRunner(AvatarRunner runner);
    static void setClock(Clock clock);

public slots:
    void onShowLessonList();
    void onModifyUserInfo();
    void onModifyAvatar();
    void onProvComboxChanged(const QString& text);
    void onCityComboxChanged(const QString& text);
    void onAreaComboxChanged(const QString& text);
    void onModifyUserInfoSuccess(const QString& reply);
    void onModifyUserInfoFail(int type, int code, const QString& message);

private:
    void initCity();
    void initUserCtrView();
    void setupUserInfo();
    void setProvityCombox();
    void setCityCombox();
    void setAreaCombox();
    // Refills the day list with the days of the chosen month, keeping the chosen day where it exists and
    // the month's last day otherwise, so no impossible date can be picked.
    void refreshDays();
    QJsonObject saveBody() const;
    const KLProvicty* matchingProvince() const;
    const KLCity* matchingCity() const;

    Widgets m_ui;
    QString m_cityText;
    KLNetworkImagerViewer* m_avatar = nullptr;
    QPointer<KLHttpRequest> m_saveRequest;
    QString m_newAvatarName;   // remote name of the last avatar dialog
    QString m_newAvatarUrl;    // its whole address, empty when none
    QString m_pendingAvatarUrl; // the address the running save sends
    QVector<KLProvicty> m_provinces;
    QString m_provinceCode;
    QString m_cityCode;
    QString m_areaCode;
    // The region codes of the profile as read. A save sends them unchanged until the student picks a region
    // in the lists: codes the list does not hold (Taiwan, Hong Kong, Macao) must not become its first province.
    QString m_storedProvinceCode;
    QString m_storedCityCode;
    QString m_storedAreaCode;
    bool m_regionPicked = false;
};
