# The device and volume dialog, and the classroom's images.
target_sources(tolvane_classroom PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoSetting.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KLVideoSetting.ui)
