# The classroom window, which hosts the video wall, the chat and the courseware pane. An object library
# of its own, linked into the program here; a target that links it needs the courseware and classroom
# objects too (object libraries hand their objects only to the targets that link them directly).
add_library(tolvane_classwindow OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/QClassRoomWidget.h
    ${CMAKE_CURRENT_LIST_DIR}/QClassRoomWidget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRoomLayout.h
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRoomLayout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRoomHelpLink.h
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRoomHelpLink.cpp)
target_include_directories(tolvane_classwindow PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_classwindow PUBLIC tolvane_classroom tolvane_courseware Qt5::Widgets)
tolvane_target_defaults(tolvane_classwindow)

target_link_libraries(tolvane PRIVATE tolvane_classwindow tolvane_courseware)
