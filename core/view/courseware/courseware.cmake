# The courseware side of the classroom: page view, overlays, drawing, poster frames. An object library,
# so the program and the suites link exactly the same objects.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets)
find_package(PkgConfig REQUIRED)
pkg_check_modules(COURSEWARE_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
include(${CMAKE_CURRENT_LIST_DIR}/mediainput.cmake)

add_library(tolvane_courseware OBJECT)
target_include_directories(tolvane_courseware PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_courseware PUBLIC tolvane_core Qt5::Widgets
    PRIVATE PkgConfig::COURSEWARE_FFMPEG tolvane_mediainput named_files)
tolvane_target_defaults(tolvane_courseware)

# Each piece lists its own sources.
include(${CMAKE_CURRENT_LIST_DIR}/poster.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/webview.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/overlays.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/decorator.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pane.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/canvas.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/toolbar.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/preview.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/banner.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/player.cmake)
