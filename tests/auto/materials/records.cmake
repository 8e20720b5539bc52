# Suites: the recordings tab, its upload queue and uploader, and the recording player.
tolvane_add_test(tst_klvideorecorduploader LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideorecorduploader.cpp ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_records tolvane_courseware devcloud_schooltestsupport)
target_include_directories(tst_klvideorecorduploader PRIVATE ${CMAKE_CURRENT_LIST_DIR})
tolvane_add_test(tst_klvideoviewer LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideoviewer.cpp
    LIBS tolvane_records tolvane_courseware Platform::QtAV)
tolvane_add_test(tst_klvideorecorddelegate LABEL materials
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideorecorddelegate.cpp ${CMAKE_CURRENT_LIST_DIR}/support/FakeRecordWorker.h
    LIBS tolvane_records tolvane_materials tolvane_courseware devcloud_schooltestsupport)
target_include_directories(tst_klvideorecorddelegate PRIVATE ${CMAKE_CURRENT_LIST_DIR})
set_property(TARGET tst_klvideorecorddelegate PROPERTY AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/materials)
