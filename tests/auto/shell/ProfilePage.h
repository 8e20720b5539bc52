/*
 * The constructor parents every widget to the window, the stack or the user-info page, so
 * destroying `window` deletes them all, and the raw pointers are valid only as long as the struct
 * lives. The stack holds three pages, with the user-info page at index 2 and shown. The field
 * widgets sit on that page, while the version label and the lesson button sit on the window
 * itself.
 */
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWidget>

// The profile page's widgets in a plain window, named as the main window's form names them, so the
// profile controller can be built on it alone. Owns its widgets.
struct ProfilePage
{
    ProfilePage()
    {
        window.resize(800, 600);
        stakedWidget = new QStackedWidget(&window);
        // Both pages are created without a parent and take the stack as parent when added below.
        pageCourse = new QWidget;
        pageUserInfo = new QWidget;
        stakedWidget->addWidget(pageCourse);
        // An unnamed placeholder at index 1 puts pageUserInfo at index 2, the index made current
        // next.
        stakedWidget->addWidget(new QWidget);
        stakedWidget->addWidget(pageUserInfo);
        stakedWidget->setCurrentIndex(2);
        txtVersion = new QLabel(QStringLiteral("v2.9.0"), &window);
        btnLesson = new QPushButton(&window);
        btnLesson->setCheckable(true);
        lineEditChName = new QLineEdit(pageUserInfo);
        // Only the two name fields are read-only; address and school stay editable.
        lineEditChName->setReadOnly(true);
        lineEditEnName = new QLineEdit(pageUserInfo);
        lineEditEnName->setReadOnly(true);
        lineEditAddress = new QLineEdit(pageUserInfo);
        lineEditSchool = new QLineEdit(pageUserInfo);
        comboBoxYear = new QComboBox(pageUserInfo);
        comboBoxMonth = new QComboBox(pageUserInfo);
        comboBoxDay = new QComboBox(pageUserInfo);
        gradeCombox = new QComboBox(pageUserInfo);
        comboBoxProvince = new QComboBox(pageUserInfo);
        comboBoxCity = new QComboBox(pageUserInfo);
        comboBoxDistric = new QComboBox(pageUserInfo);
        radioMan = new QRadioButton(pageUserInfo);
        radioWoman = new QRadioButton(pageUserInfo);
        labelLevel = new QLabel(QStringLiteral("LV2"), pageUserInfo);
        userAvatarWidget = new QWidget(pageUserInfo);
        // A fixed 120x120 size gives the avatar widget a non-zero area without any layout.
        userAvatarWidget->resize(120, 120);
        btnModifyAvatar = new QPushButton(pageUserInfo);
        btnSave = new QPushButton(pageUserInfo);
    }

    QWidget window;
    QStackedWidget* stakedWidget;
    QWidget* pageCourse;
    QWidget* pageUserInfo;
    QLabel* txtVersion;
    QPushButton* btnLesson;
    QLineEdit* lineEditChName;
    QLineEdit* lineEditEnName;
    QLineEdit* lineEditAddress;
    QLineEdit* lineEditSchool;
    QComboBox* comboBoxYear;
    QComboBox* comboBoxMonth;
    QComboBox* comboBoxDay;
    QComboBox* gradeCombox;
    QComboBox* comboBoxProvince;
    QComboBox* comboBoxCity;
    QComboBox* comboBoxDistric;
    QRadioButton* radioMan;
    QRadioButton* radioWoman;
    QLabel* labelLevel;
    QWidget* userAvatarWidget;
    QPushButton* btnModifyAvatar;
    QPushButton* btnSave;
};
