# The device and volume dialog, and the classroom's images.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoSetting.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoSetting.ui)
# The images the classroom's forms name; drawn by core/resources/draw_classroom_images.py.
target_sources(tolvane_classroom PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../resources/classroom.qrc)
