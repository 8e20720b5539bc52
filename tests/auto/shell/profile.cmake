# Suites of the profile page, avatar upload, device test and update dialog.
# devcloud's school API with its storage on the same HTTPS origin, in the suite's own process.
if(TARGET devcloud_storage)
    add_library(profile_devcloud STATIC ProfileDevcloud.h ProfileDevcloud.cpp ProfilePage.h)
    target_include_directories(profile_devcloud PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(profile_devcloud PUBLIC devcloud_school devcloud_storage tolvane_core Qt5::Widgets Qt5::Test)
    tolvane_target_defaults(profile_devcloud)

    tolvane_add_test(tst_kluserinfodelegate LABEL shell SOURCES tst_kluserinfodelegate.cpp
        LIBS shell_testsupport profile_devcloud tolvane_profile tolvane_shell)
    tolvane_add_test(tst_klmodifyavatarwidget LABEL shell SOURCES tst_klmodifyavatarwidget.cpp
        LIBS shell_testsupport profile_devcloud tolvane_profile tolvane_shell)
    target_include_directories(tst_klmodifyavatarwidget PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()

tolvane_add_test(tst_klmicphonerender LABEL shell SOURCES tst_klmicphonerender.cpp LIBS tolvane_profile tolvane_shell)
# The device test runs on the live-class control over the media stand-in (its synthetic devices).
tolvane_add_test(tst_qtestmainwidget LABEL shell SOURCES tst_qtestmainwidget.cpp
    LIBS shell_testsupport tolvane_profile tolvane_shell Platform::Rtc)
tolvane_add_test(tst_klupdatewidget LABEL shell SOURCES tst_klupdatewidget.cpp
    LIBS shell_testsupport tolvane_profile tolvane_shell)
