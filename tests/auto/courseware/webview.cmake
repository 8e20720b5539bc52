# The courseware page view: the request rules and the bridge alone, then the view under the real
# web engine (an X server, since the engine draws through OpenGL).
include(${CMAKE_CURRENT_LIST_DIR}/enginesupport/enginesupport.cmake)
tolvane_add_test(tst_klcourseurlpolicy LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcourseurlpolicy.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_qtcoursewebviewhandler LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebviewhandler.cpp
            ${CMAKE_CURRENT_LIST_DIR}/enginesupport/WaitPast.h
    LIBS tolvane_courseware)
target_include_directories(tst_qtcoursewebviewhandler PRIVATE ${CMAKE_CURRENT_LIST_DIR}/enginesupport)
tolvane_add_test(tst_qtcoursewebview LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebview.cpp
            ${CMAKE_CURRENT_LIST_DIR}/enginesupport/WaitPast.h
            ${CMAKE_CURRENT_LIST_DIR}/mediasupport/GuiTurnWatch.h
    LIBS tolvane_courseware media_limits)
tolvane_use_engine_suite(tst_qtcoursewebview)
target_include_directories(tst_qtcoursewebview PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mediasupport)
target_compile_definitions(tst_qtcoursewebview PRIVATE WEBVIEW_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/data/webview")
# A sample package of devcloud with the program's presentation runtime copied over it.
tolvane_add_test(tst_qtcoursewebview_runtime LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebview_runtime.cpp
    LIBS tolvane_courseware devcloud_school)
tolvane_use_engine_suite(tst_qtcoursewebview_runtime)
tolvane_use_sample_package(tst_qtcoursewebview_runtime)
# How pages are composed, and a page drawn as chosen for the display the suite runs on.
find_package(Qt5 5.15 REQUIRED COMPONENTS Quick QuickWidgets)
tolvane_add_test(tst_klpagecompositing LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klpagecompositing.cpp
    LIBS tolvane_courseware Qt5::Quick Qt5::QuickWidgets)
tolvane_use_engine_suite(tst_klpagecompositing)
