# The page view without a web engine (FakeWebView) and the courseware pane's fixture (PaneFixture),
# compiled once for the courseware and classroom suites that use them.
include_guard(GLOBAL)
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets)
tolvane_add_test_objects(courseware_fakewebview
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FakeWebView.h ${CMAKE_CURRENT_LIST_DIR}/FakeWebView.cpp
    LIBS tolvane_courseware Qt5::Widgets)
target_include_directories(courseware_fakewebview PUBLIC ${CMAKE_CURRENT_LIST_DIR})
tolvane_add_test_objects(courseware_panefixture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PaneFixture.h ${CMAKE_CURRENT_LIST_DIR}/PaneFixture.cpp
    LIBS courseware_fakewebview tolvane_courseware agora_testsupport Platform::QtAV Qt5::Widgets)
