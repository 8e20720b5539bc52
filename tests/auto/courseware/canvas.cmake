# The drawing canvas and layer (driven by mouse events, checked on their pixels) and the point codec.
tolvane_add_test(tst_klpaintpoints LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klpaintpoints.cpp
    LIBS tolvane_courseware)
target_include_directories(tst_klpaintpoints PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
tolvane_add_test(tst_klcoursewarecanvas LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcoursewarecanvas.cpp
    LIBS tolvane_courseware Qt5::Widgets)
target_include_directories(tst_klcoursewarecanvas PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
tolvane_add_test(tst_klcoursewarepaintview LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcoursewarepaintview.cpp
    LIBS tolvane_courseware Qt5::Widgets)
