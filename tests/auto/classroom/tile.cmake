# The participant tile and the award animation. The suites build the tile's own sources, so they do not
# depend on the rest of the classroom library.
set(tile_dir ${PROJECT_SOURCE_DIR}/core/view/classroom)
add_library(tile_under_test OBJECT
    ${tile_dir}/KLVideoItem.h
    ${tile_dir}/KLVideoItem.cpp
    ${tile_dir}/KLVideoContent.h
    ${tile_dir}/KLVideoContent.cpp
    ${tile_dir}/KLPrizeWidget.h
    ${tile_dir}/KLPrizeWidget.cpp
    ${PROJECT_SOURCE_DIR}/core/resources/reward.qrc)
target_include_directories(tile_under_test PUBLIC ${tile_dir})
target_link_libraries(tile_under_test PUBLIC tolvane_core StageLink Qt5::Widgets)
tolvane_target_defaults(tile_under_test)

tolvane_add_test(tst_klvideoitem LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klvideoitem.cpp
    LIBS tile_under_test agora_testsupport Qt5::Widgets)
tolvane_add_test(tst_klprizewidget LABEL classroom
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_klprizewidget.cpp
    LIBS tile_under_test Qt5::Widgets)
