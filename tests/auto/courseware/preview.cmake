# The courseware preview dialogs on a page view without a web engine.
tolvane_add_test(tst_klmaterialpreviewview LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klmaterialpreviewview.cpp
            ${CMAKE_CURRENT_LIST_DIR}/support/FakeWebView.h
            ${CMAKE_CURRENT_LIST_DIR}/support/FakeWebView.cpp
    LIBS tolvane_courseware Qt5::Widgets)
target_include_directories(tst_klmaterialpreviewview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
