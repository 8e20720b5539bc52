# The courseware tool bar controller and the previewer of its screenshots and screen recordings. The
# tool bar owns the classroom chat dialog, and records the screen through the screen-recording library.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareToolDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareToolDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.ui)
target_link_libraries(tolvane_courseware PUBLIC tolvane_classroom PRIVATE Platform::ScreenRec Platform::QtAV)
