# The live classroom's pieces: the video wall and its class control, class state and recording, the
# participant tiles and award animation, the chat window and the device dialog, with their forms and
# images. An object library, so the program and the suites link exactly the same objects, resources
# included.
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets)

add_library(tolvane_classroom OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoItem.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoSetting.h
    ${CMAKE_CURRENT_LIST_DIR}/KLClassState.h
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRecorder.h)
target_include_directories(tolvane_classroom PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_classroom PUBLIC tolvane_core StageLink Qt5::Widgets PRIVATE Platform::ScreenRec)
tolvane_target_defaults(tolvane_classroom)

# Each piece lists its own sources.
include(${CMAKE_CURRENT_LIST_DIR}/wall.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/state.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tile.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/chat.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/setting.cmake)
