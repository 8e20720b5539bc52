# The tool bar controller on the pane's own form (the header the courseware library generates from it),
# and the screenshot and recording previewer.
tolvane_add_test(tst_klcoursewaretooldelegate LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klcoursewaretooldelegate.cpp
    LIBS tolvane_courseware Platform::ScreenRec Platform::QtAV Qt5::Widgets)
target_include_directories(tst_klcoursewaretooldelegate PRIVATE
    $<TARGET_PROPERTY:tolvane_courseware,BINARY_DIR>/tolvane_courseware_autogen/include)
tolvane_add_test(tst_klrecordpreviewer LABEL courseware
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klrecordpreviewer.cpp
    LIBS tolvane_courseware Platform::QtAV Qt5::Widgets)
# The form header is the library's; the suite generates none of its own.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tst_klcoursewaretooldelegate.cpp PROPERTIES SKIP_AUTOUIC ON)
