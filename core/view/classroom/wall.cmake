# The video wall: its controller and the classroom window's form.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoViewDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoViewDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLClassRoomView.ui)
