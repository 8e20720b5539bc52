# Suites of the video wall. The fixture builds the classroom form from the program's form file.
add_library(wall_testsupport STATIC
    ${CMAKE_CURRENT_LIST_DIR}/support/EngineDevices.h
    ${CMAKE_CURRENT_LIST_DIR}/support/WallFixture.h
    ${CMAKE_CURRENT_LIST_DIR}/support/WallFixture.cpp)
target_include_directories(wall_testsupport PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
set_target_properties(wall_testsupport PROPERTIES AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/core/view/classroom)
target_link_libraries(wall_testsupport PUBLIC tolvane_classroom agora_testsupport Platform::ScreenRec Qt5::Widgets Qt5::Test)
tolvane_target_defaults(wall_testsupport)

tolvane_add_test(tst_klvideoviewdelegate LABEL classroom SOURCES tst_klvideoviewdelegate.cpp LIBS wall_testsupport)
tolvane_add_test(tst_klvideoviewdelegate_control LABEL classroom
    SOURCES tst_klvideoviewdelegate_control.cpp LIBS wall_testsupport)
tolvane_add_test(tst_klvideoviewdelegate_devices LABEL classroom
    SOURCES tst_klvideoviewdelegate_devices.cpp LIBS wall_testsupport)
tolvane_add_test(tst_klvideowallflood LABEL classroom SOURCES tst_klvideowallflood.cpp
    LIBS wall_testsupport tolvane_testevents)
