include(${CMAKE_CURRENT_LIST_DIR}/enginesupport/enginesupport.cmake)
# The courseware preview dialogs on a page view without a web engine.
tolvane_add_test(tst_klmaterialpreviewview LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialpreviewview.cpp
    LIBS courseware_fakewebview tolvane_courseware Qt5::Widgets)
target_include_directories(tst_klmaterialpreviewview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
# The preview dialog paging through a sample package of devcloud under the real web engine, with the
# program's presentation runtime copied over it.
tolvane_add_test(tst_klmaterialpreviewview_runtime LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialpreviewview_runtime.cpp
    LIBS tolvane_courseware devcloud_school)
tolvane_use_engine_suite(tst_klmaterialpreviewview_runtime)
tolvane_use_sample_package(tst_klmaterialpreviewview_runtime)
