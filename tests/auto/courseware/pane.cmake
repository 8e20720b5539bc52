# The courseware pane on a page view without a web engine, with the live class on the recording fake
# engines; and the page-script gate alone.
tolvane_add_test(tst_klpagescript LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klpagescript.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_klcoursewareview LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcoursewareview.cpp
    LIBS courseware_fakewebview courseware_panefixture tolvane_courseware agora_testsupport Platform::QtAV Qt5::Widgets)
target_include_directories(tst_klcoursewareview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support ${PROJECT_SOURCE_DIR}/tests/support)
