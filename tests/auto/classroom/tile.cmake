# The participant tile and the award animation.
tolvane_add_test(tst_klvideoitem LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideoitem.cpp
    LIBS tolvane_classroom agora_testsupport Qt5::Widgets)
target_include_directories(tst_klvideoitem PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
tolvane_add_test(tst_klprizewidget LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klprizewidget.cpp
    LIBS tolvane_classroom Qt5::Widgets)
