# Suites: the recordings tab, its upload queue and uploader, and the recording player.
tolvane_add_test(tst_klvideorecorduploader LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideorecorduploader.cpp ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_records tolvane_materials tolvane_courseware devcloud_schooltestsupport)
target_include_directories(tst_klvideorecorduploader PRIVATE ${CMAKE_CURRENT_LIST_DIR})
tolvane_add_test(tst_klvideoviewer LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideoviewer.cpp
    LIBS tolvane_records tolvane_materials tolvane_courseware Platform::QtAV media_limits)
target_include_directories(tst_klvideoviewer PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
    ${PROJECT_SOURCE_DIR}/tests/auto/courseware/mediasupport)
# Some 90 s alone; it makes a two-hour recording and judges crafted ones that cost the judge its limits.
tolvane_add_test(tst_klrecordingrecovery LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klrecordingrecovery.cpp
    LIBS tolvane_records tolvane_materials tolvane_courseware media_limits)
target_include_directories(tst_klrecordingrecovery PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
tolvane_add_test(tst_klvideorecorddelegate LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideorecorddelegate.cpp ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_records tolvane_materials tolvane_courseware devcloud_schooltestsupport)
target_include_directories(tst_klvideorecorddelegate PRIVATE ${CMAKE_CURRENT_LIST_DIR})
set_property(TARGET tst_klvideorecorddelegate PROPERTY AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/materials)
tolvane_add_test(tst_klmaterialwidget LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialwidget.cpp ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_materialswindow tolvane_records tolvane_materials tolvane_courseware Platform::QtAV)
target_include_directories(tst_klmaterialwidget PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# About 40 s alone (a recording of a minute is made and followed for 6 s); 1 to 2.5 min beside a loaded
# machine's other suites.
tolvane_add_test(tst_klvideoviewerplayback LABEL materials DISPLAY TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideoviewerplayback.cpp
    LIBS tolvane_records tolvane_materials tolvane_courseware Platform::QtAV)
target_include_directories(tst_klvideoviewerplayback PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# As on a machine without sound: the sound server refuses and is playbin's own sound output.
set_property(TEST tst_klvideoviewerplayback APPEND PROPERTY ENVIRONMENT
    "PULSE_SERVER=unix:/nonexistent/tolvane-test-pulse" "ALSOFT_DRIVERS=tolvane-none"
    "QT_GSTREAMER_PLAYBIN_AUDIOSINK=pulsesink")
# Its screenshot goes to screenshots/ of the build folder.
tolvane_test_builddir(tst_klvideoviewerplayback)
find_package(PkgConfig REQUIRED)
tolvane_add_test(tst_recordinguploadend2end LABEL materials TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_recordinguploadend2end.cpp
    LIBS tolvane_records tolvane_materials tolvane_courseware devcloud_school tolvane_schoolstorage)
set_property(TARGET tst_recordinguploadend2end PROPERTY AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/materials)
# The Video page while the class recorder writes a recording in bursts, on an X server of its own.
tolvane_add_test(tst_klvideorecordwhilerecording LABEL materials OWN_DISPLAY TIMEOUT 900
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideorecordwhilerecording.cpp
        ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_classroom tolvane_records tolvane_materials tolvane_courseware devcloud_schooltestsupport
        screenrec_standin Qt5::Widgets)
target_include_directories(tst_klvideorecordwhilerecording PRIVATE ${CMAKE_CURRENT_LIST_DIR})
# Its functions start copies of the program one after another; on a loaded machine one may take longer
# than Qt Test's five minutes.
set_property(TEST tst_klvideorecordwhilerecording APPEND PROPERTY ENVIRONMENT QTEST_FUNCTION_TIMEOUT=840000)
set_property(TARGET tst_klvideorecordwhilerecording PROPERTY AUTOUIC_SEARCH_PATHS
    ${PROJECT_SOURCE_DIR}/core/view/materials)
# The class recorder of a second copy of the program, which that suite starts and stops or kills.
add_executable(classrecorder_copy ${CMAKE_CURRENT_LIST_DIR}/support/classrecorder_copy.cpp)
target_link_libraries(classrecorder_copy PRIVATE tolvane_classroom screenrec_standin Qt5::Widgets)
tolvane_target_defaults(classrecorder_copy)
add_dependencies(tst_klvideorecordwhilerecording classrecorder_copy)
