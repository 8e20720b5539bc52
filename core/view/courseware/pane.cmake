# The courseware pane: page view placement, state and page sync, media sync, and its form's images.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareView.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareView.ui
    ${CMAKE_CURRENT_LIST_DIR}/KLPageScript.h
    ${CMAKE_CURRENT_LIST_DIR}/KLPageScript.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../resources/courseware.qrc)
