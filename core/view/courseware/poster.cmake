# Poster frames of courseware videos.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/QTAVFrameManager.h
    ${CMAKE_CURRENT_LIST_DIR}/QTAVFrameManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QTAVFrameCapture.h
    ${CMAKE_CURRENT_LIST_DIR}/QTAVFrameCapture.cpp)
