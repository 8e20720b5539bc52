# The pane's participant duties (hand-up, drawing right, connection banner) and its drawing sync, on a
# page view without a web engine with the live class on the recording fake engines.
foreach(suite tst_klnetworkdisconnectview tst_klcoursewarehandup tst_klcoursewaredrawsync)
    tolvane_add_test(${suite} LABEL courseware
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
        LIBS courseware_fakewebview courseware_panefixture tolvane_courseware agora_testsupport Platform::QtAV
             Qt5::Widgets)
    target_include_directories(${suite} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
endforeach()
