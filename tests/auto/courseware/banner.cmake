# The pane's participant duties (hand-up, drawing right, connection banner) and its drawing sync, on a
# page view without a web engine with the live class on the recording fake engines. The pane builds
# the tool bar, whose chat dialog is the classroom's: its objects are linked here.
foreach(suite tst_klnetworkdisconnectview tst_klcoursewarehandup tst_klcoursewaredrawsync)
    tolvane_add_test(${suite} LABEL courseware
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
                ${CMAKE_CURRENT_LIST_DIR}/support/FakeWebView.h
                ${CMAKE_CURRENT_LIST_DIR}/support/FakeWebView.cpp
        LIBS tolvane_courseware tolvane_classroom agora_testsupport Platform::QtAV Qt5::Widgets)
    target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
endforeach()
# The pane suite builds the tool bar too.
target_link_libraries(tst_klcoursewareview PRIVATE tolvane_classroom)
