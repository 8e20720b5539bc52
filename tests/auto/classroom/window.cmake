# Suites of the classroom window.
include(${PROJECT_SOURCE_DIR}/tests/auto/courseware/support/support.cmake)
tolvane_add_test(tst_klclassroomlayout LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klclassroomlayout.cpp
    LIBS tolvane_classwindow tolvane_courseware tolvane_classroom)
tolvane_add_test(tst_klclassroomhelplink LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klclassroomhelplink.cpp
    LIBS tolvane_classwindow tolvane_courseware tolvane_classroom)
# The window on the recording fake engines, with the courseware pane on a page view without a web
# engine.
tolvane_add_test(tst_qclassroomwidget LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qclassroomwidget.cpp
    LIBS courseware_fakewebview tolvane_classwindow tolvane_courseware tolvane_classroom wall_testsupport Platform::QtAV
         Qt5::Widgets)
target_include_directories(tst_qclassroomwidget PRIVATE ${PROJECT_SOURCE_DIR}/tests/auto/courseware/support)
# The leave report as devcloud's school service (in this process) receives it.
tolvane_add_test(tst_qclassroomwidget_leave LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qclassroomwidget_leave.cpp
    LIBS courseware_fakewebview tolvane_classwindow tolvane_courseware tolvane_classroom wall_testsupport shell_devcloud
         Platform::QtAV Qt5::Widgets)
target_include_directories(tst_qclassroomwidget_leave PRIVATE ${PROJECT_SOURCE_DIR}/tests/auto/courseware/support)
# The Chinese edition's texts come from the program's compiled catalogue.
add_dependencies(tst_qclassroomwidget tolvane_shell)
target_compile_definitions(tst_qclassroomwidget PRIVATE
    TOLVANE_CN_CATALOGUE="${PROJECT_BINARY_DIR}/core/translations/language_CN.qm")
# Windows of the class closed by the desktop, in the program's application object.
tolvane_add_test(tst_classroomdialogclose LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_classroomdialogclose.cpp
    LIBS courseware_fakewebview tolvane_shell tolvane_classwindow tolvane_courseware tolvane_classroom wall_testsupport
         Platform::QtAV Qt5::Widgets)
target_include_directories(tst_classroomdialogclose PRIVATE ${PROJECT_SOURCE_DIR}/tests/auto/courseware/support)
