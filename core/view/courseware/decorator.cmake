# The media decorator: overlays of the description file and the teacher's page media.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecorator.h
    ${CMAKE_CURRENT_LIST_DIR}/KLWebDecorator.cpp)
