# The courseware tool bar controller and the previewer of its screenshots and screen recordings. The
# tool bar owns the classroom chat dialog, and records the screen through the screen-recording library.
target_sources(tolvane_courseware PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareToolDelegate.h
    ${CMAKE_CURRENT_LIST_DIR}/KLCoursewareToolDelegate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.h
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLRecordPreviewer.ui)

# An object library hands its objects only to the targets that link it directly, so every user of
# the courseware objects needs the classroom's as well (the tool bar makes the chat dialog). They come
# from an archive of the classroom's own objects (compiled once): a target that links the classroom
# objects itself, as the program does, takes nothing from the archive, so nothing is defined twice.
add_library(tolvane_classroom_archive STATIC)
target_link_libraries(tolvane_classroom_archive PUBLIC tolvane_classroom)
target_link_libraries(tolvane_courseware PUBLIC tolvane_classroom_archive PRIVATE Platform::ScreenRec Platform::QtAV)
