# The courseware page view: the request rules and the bridge alone, then the view under the real
# web engine (an X server, since the engine draws through OpenGL).
tolvane_add_test(tst_klcourseurlpolicy LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcourseurlpolicy.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_qtcoursewebviewhandler LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebviewhandler.cpp
    LIBS tolvane_courseware)
tolvane_add_test(tst_qtcoursewebview LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebview.cpp
    LIBS tolvane_courseware)
target_compile_definitions(tst_qtcoursewebview PRIVATE WEBVIEW_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/data/webview")
# A sample package of devcloud with the program's presentation runtime copied over it.
tolvane_add_test(tst_qtcoursewebview_runtime LABEL courseware DISPLAY TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qtcoursewebview_runtime.cpp
    LIBS tolvane_courseware devcloud_school QuaZip::QuaZip)
add_dependencies(tst_qtcoursewebview_runtime tolvane_html)
