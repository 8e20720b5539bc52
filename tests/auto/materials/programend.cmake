# The class recording when the teacher's program ends in any way but its own stop (killed, interrupted
# from its terminal, its display lost, crashed): a copy of the program shaped as it is in class records
# its classroom window with the real encoder, on an X server of its own.
tolvane_add_test(tst_klrecordingprogramend LABEL materials OWN_DISPLAY TIMEOUT 900
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klrecordingprogramend.cpp
    LIBS tolvane_classroom tolvane_records tolvane_materials tolvane_courseware screenrec_standin Qt5::Widgets)
target_include_directories(tst_klrecordingprogramend PRIVATE ${CMAKE_CURRENT_LIST_DIR})
set_property(TEST tst_klrecordingprogramend APPEND PROPERTY ENVIRONMENT QTEST_FUNCTION_TIMEOUT=840000)
add_executable(recordingprogram_copy ${CMAKE_CURRENT_LIST_DIR}/support/recordingprogram_copy.cpp)
target_link_libraries(recordingprogram_copy PRIVATE tolvane_classroom screenrec_standin Qt5::Widgets)
tolvane_target_defaults(recordingprogram_copy)
add_dependencies(tst_klrecordingprogramend recordingprogram_copy)
target_include_directories(tst_klrecordingprogramend PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
